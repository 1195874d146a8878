// End-to-end driver: headless Chromium (Debian's, through playwright-core) is the
// listener; the sender is either our native sender program (sender.cpp) or, for
// the harness self-test, a second Chromium page. Runs inside the namespace that
// run_e2e.sh sets up, which also starts coturn and makes the test CA.
//
//   node driver.mjs --scenario NAME --work DIR [--sender PATH] [--ip ADDR]
//                   [--tone-ms N] [--pause-ms N] [--stdio] [--verbose]
//
// Offer and answer travel through the local mock signaling service
// (tests/mock_signaling/mock_service.py, HTTPS with the test CA) when it is there;
// with --stdio, or without the mock, the driver hands them over itself (the
// native sender then speaks a line protocol on its stdin/stdout).
//
// Scenarios: direct, turn-udp, turn-tcp, turn-tls, turn-tls-untrusted (native
// sender) and selftest-direct, selftest-turn-udp, selftest-turn-tcp,
// selftest-turn-tls. Exit status 0 only when every check passed.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import {
  here, sleep, info, debug, setVerbose, withTimeout, TURN, makeBrowserHome, gotoPage, startMockService,
  MOCK_SCRIPT, PYTHON, Checks, rateBetween, turnSessionFor, offerFingerprint,
} from './harness.mjs';

// ---------------------------------------------------------------- arguments
function parseArgs(argv) {
  const args = { toneMs: 3000, pauseMs: 1000, ip: process.env.TV_E2E_ADDR_A || '198.18.0.1', verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--scenario') args.scenario = next();
    else if (a === '--work') args.work = next();
    else if (a === '--sender') args.sender = next();
    else if (a === '--ip') args.ip = next();
    else if (a === '--tone-ms') args.toneMs = Number(next());
    else if (a === '--pause-ms') args.pauseMs = Number(next());
    else if (a === '--verbose') args.verbose = true;
    else if (a === '--stdio') args.stdio = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.scenario || !args.work) throw new Error('--scenario and --work are required');
  return args;
}

const SCENARIOS = {
  'direct': { native: true, transport: null },
  'turn-udp': { native: true, transport: 'udp' },
  'turn-tcp': { native: true, transport: 'tcp' },
  'turn-tls': { native: true, transport: 'tls' },
  // The sender trusts another CA than the one that signed the relay's certificate:
  // it must gather no relayed candidate and allocate nothing.
  'turn-tls-untrusted': { native: true, transport: 'tls', untrusted: true },
  'selftest-direct': { native: false, transport: null },
  'selftest-turn-udp': { native: false, transport: 'udp' },
  'selftest-turn-tcp': { native: false, transport: 'tcp' },
  'selftest-turn-tls': { native: false, transport: 'tls' },
};

function browserIceServers(transport, ip) {
  if (!transport) return [];
  const url = transport === 'tls' ? `turns:${ip}:${TURN.tlsPort}?transport=tcp`
    : `turn:${ip}:${TURN.port}?transport=${transport}`;
  return [{ urls: url, username: TURN.user, credential: TURN.pass }];
}

// The form our sender takes: the same URLs the signaling service hands out.
function senderIceArgs(transport, ip) {
  if (!transport) return ['--ice', `stun:${ip}:${TURN.port}`];
  const url = transport === 'tls' ? `turns:${ip}:${TURN.tlsPort}`
    : transport === 'tcp' ? `turn:${ip}:${TURN.port}?transport=tcp` : `turn:${ip}:${TURN.port}`;
  return ['--ice', url, '--user', TURN.user, '--credential', TURN.pass];
}

function offerSsrc(sdp) {
  const m = /^a=ssrc:(\d+) /m.exec(sdp);
  return m ? Number(m[1]) : null;
}

// Serves the harness pages over HTTPS with the test CA's server certificate.
function startPageServer(work) {
  const allowed = new Map([
    ['/listener.html', 'text/html'], ['/listener.js', 'text/javascript'],
    ['/sender_page.html', 'text/html'], ['/sender_page.js', 'text/javascript'],
  ]);
  const server = https.createServer({
    key: fs.readFileSync(path.join(work, 'server.key')),
    cert: fs.readFileSync(path.join(work, 'server.pem')),
  }, (req, res) => {
    const p = new URL(req.url, 'https://localhost').pathname;
    const type = allowed.get(p);
    if (!type) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    res.end(fs.readFileSync(path.join(here, p.slice(1))));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// ---------------------------------------------------------------- native sender
class NativeSender {
  constructor(exe, args, logPath) {
    this.lines = [];
    this.waiters = [];
    this.phase = 'idle';
    this.phaseTimes = {};
    this.exited = null;
    this.log = fs.createWriteStream(logPath);
    this.proc = spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stderr.pipe(this.log);
    this.proc.on('exit', (code, signal) => {
      this.exited = { code, signal };
      this.wake();
    });
    this.proc.stdin.on('error', () => {});
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      const sp = line.indexOf(' ');
      const key = sp < 0 ? line : line.slice(0, sp);
      const value = sp < 0 ? '' : line.slice(sp + 1);
      if (key === 'phase') {
        this.phase = value;
        this.phaseTimes[value] = Date.now();
        debug('sender phase', value);
      } else if (key !== 'sdp' && key !== 'candidate') {
        debug('sender:', line);
      }
      this.wake();
    });
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    w.forEach((f) => f());
  }

  async waitFor(pred, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
      const v = pred();
      if (v) return v;
      if (this.exited) throw new Error(`sender exited (${JSON.stringify(this.exited)}) while waiting for ${what}`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, Math.min(left, 200)); });
    }
  }

  async offer(ms) {
    await this.waitFor(() => this.lines.includes('offer-end'), ms, 'the offer');
    const sdp = [];
    const candidates = [];
    for (const l of this.lines) {
      if (l === 'offer-end') break;
      if (l.startsWith('sdp ')) sdp.push(l.slice(4));
      else if (l.startsWith('candidate ')) candidates.push(l.slice(10));
    }
    return { sdp: sdp.join('\r\n') + '\r\n', candidates };
  }

  sendAnswer(sdp, candidates) {
    const out = [];
    for (const l of sdp.split(/\r?\n/)) if (l) out.push(`sdp ${l}`);
    for (const c of candidates) out.push(`candidate ${typeof c === 'object' ? c.candidate : c}`);
    out.push('answer-end');
    this.proc.stdin.write(out.join('\n') + '\n');
  }

  stop() {
    if (!this.exited) this.proc.kill('SIGTERM');
  }
}

// ---------------------------------------------------------------- checks
function evaluate(checks, ctx) {
  const { samples, spectra, offerSdp, expectSsrc, transport, phases } = ctx;
  const last = samples[samples.length - 1]?.stats;
  const connectedSample = samples.find((s) => s.stats.connectionState === 'connected');
  const live = samples.filter((s) => s.stats.connectionState === 'connected');
  const lastLive = live[live.length - 1]?.stats;

  checks.add('connectionState connected', !!connectedSample,
    `states seen: ${[...new Set(samples.map((s) => s.stats.connectionState))].join(',')}`);
  if (!lastLive) return;

  checks.add('DTLS connected', lastLive.transport?.dtlsState === 'connected',
    `dtlsState=${lastLive.transport?.dtlsState} role=${lastLive.transport?.dtlsRole} srtp=${lastLive.transport?.srtpCipher}`);

  const fp = offerFingerprint(offerSdp);
  const rc = lastLive.remoteCertificate;
  checks.add('remote certificate fingerprint equals the offer\'s', fp && rc
    && rc.fingerprintAlgorithm?.toLowerCase() === fp.algorithm && rc.fingerprint?.toUpperCase() === fp.value,
  `offer ${fp?.algorithm} ${fp?.value?.slice(0, 23)}... browser ${rc?.fingerprintAlgorithm} ${rc?.fingerprint?.slice(0, 23)}...`);

  const codec = lastLive.codec;
  checks.add('codec opus/48000/2 PT 111', codec && codec.mimeType?.toLowerCase() === 'audio/opus'
    && codec.clockRate === 48000 && codec.channels === 2 && codec.payloadType === 111,
  JSON.stringify(codec));

  const inbound = lastLive.inbound;
  checks.add(`inbound-rtp from SSRC ${expectSsrc}`, inbound && inbound.ssrc === expectSsrc,
    `ssrc=${inbound?.ssrc}`);

  // Packet rate in each tone window, leaving the first half second out.
  for (const [name, start, end] of [['tone1', phases.tone1, phases.pause], ['tone2', phases.tone2, phases.done]]) {
    const r = start && end ? rateBetween(samples, start + 500, end) : null;
    checks.add(`~50 packets/s during ${name}`, r && r.rate >= 45 && r.rate <= 55,
      r ? `${r.rate.toFixed(1)} packets/s over ${r.seconds.toFixed(2)} s` : 'no samples in window');
  }

  // The pause must really be a pause (nothing sent) for the jitter check to mean anything.
  const pr = phases.pause && phases.tone2 ? rateBetween(samples, phases.pause + 300, phases.tone2) : null;
  checks.add('no packets during the pause', pr && pr.packets <= 3,
    pr ? `${pr.packets} packets in ${pr.seconds.toFixed(2)} s` : 'no samples in window');

  checks.add('0 packets lost', inbound && inbound.packetsLost === 0 && last.inbound?.packetsLost === 0,
    `packetsLost=${last.inbound?.packetsLost} of ${last.inbound?.packetsReceived} received`);

  const toneLevels = samples.filter((s) => s.phase === 'tone1' || s.phase === 'tone2')
    .map((s) => s.stats.inbound?.audioLevel ?? 0);
  const maxLevel = Math.max(0, ...toneLevels);
  checks.add('audioLevel above zero while the tone plays', maxLevel > 0.01, `max audioLevel ${maxLevel.toFixed(3)}`);

  const good = spectra.filter((s) => s.available && s.channels.length === 2);
  if (good.length === 0) {
    checks.add('dominant frequencies 440 Hz left / 660 Hz right', false, 'WebAudio analysers gave nothing');
  } else {
    const hit = good.find((s) => Math.abs(s.channels[0].peakHz - 440) < 12 && Math.abs(s.channels[1].peakHz - 660) < 12);
    const show = (hit || good[good.length - 1]);
    checks.add('dominant frequencies 440 Hz left / 660 Hz right', !!hit,
      `left ${show.channels[0].peakHz.toFixed(1)} Hz (${show.channels[0].peakDb.toFixed(1)} dB), right ${show.channels[1].peakHz.toFixed(1)} Hz (${show.channels[1].peakDb.toFixed(1)} dB), ${good.length} spectra`);
  }

  const ro = samples.map((s) => s.stats.remoteOutbound).filter(Boolean).pop();
  checks.add('remote-outbound-rtp present (sender reports arrive)', !!ro && (ro.reportsSent ?? 1) > 0,
    ro ? `packetsSent=${ro.packetsSent} reportsSent=${ro.reportsSent}` : 'absent');

  const after = samples.filter((s) => phases.tone2 && s.at >= phases.tone2 && s.stats.inbound);
  const maxJitter = Math.max(0, ...after.map((s) => s.stats.inbound.jitter ?? 0));
  checks.add('jitter below 30 ms across the pause', after.length > 0 && maxJitter < 0.030,
    `max jitter after the pause ${(maxJitter * 1000).toFixed(1)} ms over ${after.length} samples`);

  const lc = lastLive.localCandidate;
  const rcand = lastLive.remoteCandidate;
  if (transport) {
    checks.add(`selected pair relayed over TURN/${transport.toUpperCase()}`,
      lc?.candidateType === 'relay' && lc?.relayProtocol === transport && rcand?.candidateType === 'relay',
      `local ${lc?.candidateType}/${lc?.relayProtocol ?? '-'} remote ${rcand?.candidateType}`);
  } else {
    checks.add('selected pair direct (no relay)', lc && lc.candidateType !== 'relay' && rcand?.candidateType !== 'relay',
      `local ${lc?.candidateType} ${lc?.address} remote ${rcand?.candidateType} ${rcand?.address}`);
  }
}

// ---------------------------------------------------------------- scenario
let activeSender = null;

// Ends a scenario early once its checks are all made.
class Finished extends Error {}

async function run(args) {
  const scen = SCENARIOS[args.scenario];
  if (!scen) throw new Error(`unknown scenario ${args.scenario}; known: ${Object.keys(SCENARIOS).join(', ')}`);
  if (scen.native && !args.sender) throw new Error('native scenarios need --sender PATH');
  const checks = new Checks();
  const iceServers = browserIceServers(scen.transport, args.ip);
  const relayOnly = !!scen.transport;

  const home = makeBrowserHome(args.work);
  const server = await startPageServer(args.work);
  const cleanups = [() => server.close()];
  let pageBase = `https://localhost:${server.address().port}`;

  // Native scenarios exchange offer and answer through the local mock signaling
  // service when it is there (the listener page is then served by the mock too).
  let mock = null;
  if (!args.stdio && fs.existsSync(MOCK_SCRIPT) && fs.existsSync(PYTHON)) {
    mock = await startMockService(args.work);
    cleanups.push(() => mock.stop());
    pageBase = `${mock.base}/static`;
    info('mock signaling service at', mock.base);
  } else {
    info('offer/answer handed over by the driver');
  }

  let context;
  let sender = null;
  try {
    context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
      executablePath: process.env.TV_E2E_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      env: { ...process.env, HOME: home },
      timeout: 30000,
      args: [
        '--headless', '--no-sandbox', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
    cleanups.unshift(() => context.close());
    const listener = await context.newPage();
    listener.on('console', (m) => debug('listener console:', m.text()));
    listener.on('pageerror', (e) => info('listener page error:', e.message));
    // Loading over HTTPS proves the test CA is trusted through the NSS db.
    await gotoPage(listener, `${pageBase}/listener.html`);
    await listener.waitForFunction(() => !!window.tvListener);

    let offer;
    let given;
    let answer;
    let senderPage = null;
    const phases = {};
    const relayFilter = (list) => list.filter((c) => / typ relay( |$)/.test(String(c)));
    if (scen.native) {
      const caFile = path.join(args.work, scen.untrusted ? 'other-ca.pem' : 'ca.pem');
      const senderArgs = [...senderIceArgs(scen.transport, args.ip), '--ca-file', caFile,
        '--tone-ms', String(args.toneMs), '--pause-ms', String(args.pauseMs)];
      let listenerId = null;
      const sessionId = 'e2e-studio';
      if (mock) {
        listenerId = await listener.evaluate((sid) => window.tvListener.join(sid), sessionId);
        senderArgs.push('--service', mock.base, '--session', sessionId, '--listener', listenerId,
          '--service-ca', path.join(args.work, 'ca.pem'));
      }
      info('starting sender', args.sender, senderArgs.filter((a) => a !== TURN.pass).join(' '));
      sender = new NativeSender(args.sender, senderArgs, path.join(args.work, 'sender.log'));
      activeSender = sender;
      cleanups.unshift(() => sender.stop());
      if (scen.untrusted) {
        if (mock) {
          const o = await listener.evaluate((ids) => window.tvListener.fetchOffer(ids), { sessionId, listenerId, offerWaitMs: 40000 });
          offer = { sdp: o.offer, candidates: o.iceCandidates };
        } else {
          offer = await sender.offer(40000);
        }
        const relays = relayFilter(offer.candidates);
        checks.add('offer made without the untrusted relay', offer.sdp.length > 0,
          `${offer.candidates.length} candidates`);
        checks.add('no relayed candidate from a TURN/TLS server signed by an untrusted CA', relays.length === 0,
          `${relays.length} relay candidates`);
        const log = fs.readFileSync(path.join(args.work, 'turnserver.log'), 'utf8');
        const sessions = log.split('\n').filter((l) => /session \d+: new,/.test(l));
        checks.add('coturn allocated nothing', sessions.length === 0, `${sessions.length} sessions`);
        throw new Finished();
      }
      if (mock) {
        // The offer goes sender -> mock service -> page, the answer page -> mock -> sender.
        const r = await withTimeout(listener.evaluate((o) => window.tvListener.listenViaService(o), {
          sessionId, listenerId, iceServers, relayOnly, relayCandidatesOnly: relayOnly, offerWaitMs: 30000,
        }), 60000, 'offer/answer through the mock service');
        offer = r.offer;
        given = relayOnly ? relayFilter(offer.candidates) : offer.candidates;
        answer = r.answer;
      } else {
        offer = await sender.offer(30000);
        given = relayOnly ? relayFilter(offer.candidates) : offer.candidates;
      }
    } else {
      senderPage = await context.newPage();
      senderPage.on('pageerror', (e) => info('sender page error:', e.message));
      await gotoPage(senderPage, `${pageBase}/sender_page.html`);
      await senderPage.waitForFunction(() => !!window.tvSender);
      if (mock) {
        const sessionId = 'e2e-selftest';
        const listenerId = await listener.evaluate((sid) => window.tvListener.join(sid), sessionId);
        const ids = { sessionId, listenerId };
        const listening = listener.evaluate((o) => window.tvListener.listenViaService(o), {
          ...ids, iceServers, relayOnly, relayCandidatesOnly: relayOnly, offerWaitMs: 30000,
        });
        await withTimeout(senderPage.evaluate((o) => window.tvSender.offerViaService(o), { ...ids, iceServers, relayOnly }),
          30000, 'browser sender offer');
        const r = await withTimeout(listening, 60000, 'offer/answer through the mock service');
        offer = r.offer;
        answer = r.answer;
        await withTimeout(senderPage.evaluate((o) => window.tvSender.answerViaService(o), ids), 35000, 'answer to the sender page');
      } else {
        offer = await withTimeout(senderPage.evaluate((o) => window.tvSender.makeOffer(o), { iceServers, relayOnly }),
          30000, 'browser sender offer');
      }
      given = relayOnly ? relayFilter(offer.candidates) : offer.candidates;
    }
    info(`offer: ${offer.sdp.length} bytes, ${offer.candidates.length} candidates`);
    offer.candidates.forEach((c) => debug('  offer candidate', c));
    checks.add('offer carries a sha-256 fingerprint', !!offerFingerprint(offer.sdp), offerFingerprint(offer.sdp)?.algorithm ?? 'none');
    // With the relay forced, only the sender's relayed candidates are passed on, so
    // the selected pair proves the sender's own TURN allocation too.
    if (relayOnly) {
      checks.add('sender gathered a relay candidate', given.length > 0,
        `${given.length} relay of ${offer.candidates.length} candidates`);
      // coturn serves only the scenario's transport; for TLS also make sure the
      // sender's allocation came over TLS (coturn's TLS port also takes plain TCP
      // when not restricted).
      const port = given.map((c) => / (\d+) typ relay/.exec(String(c))?.[1]).find(Boolean);
      const session = port ? turnSessionFor(args.work, port) : null;
      const tls = !!session && /method=TLS/.test(session);
      checks.add(`sender's relay allocated over ${scen.transport.toUpperCase()}`,
        !!session && (scen.transport === 'tls') === tls,
        session ? session.replace(/^.*?session/, 'session').replace(/username=<[^>]*>/, 'username=<...>') : `no coturn session for relay port ${port}`);
    }

    if (!answer) {
      answer = await withTimeout(listener.evaluate((o) => window.tvListener.answerOffer(o),
        { sdp: offer.sdp, candidates: given, iceServers, relayOnly }), 30000, 'listener answer');
      if (scen.native) sender.sendAnswer(answer.sdp, answer.candidates);
      else await senderPage.evaluate((a) => window.tvSender.applyAnswer(a), { sdp: answer.sdp, candidates: answer.candidates });
    }
    info(`answer: ${answer.sdp.length} bytes, ${answer.candidates.length} candidates, gathering ${answer.gathering}, ${answer.added} remote candidates added`);
    answer.rejected.forEach((r) => info('  remote candidate rejected:', r));
    answer.candidates.forEach((c) => debug('  answer candidate', c.candidate));
    checks.add('answer asks for stereo', /a=fmtp:111 .*stereo=1/.test(answer.sdp), 'stereo=1 in the answer\'s Opus fmtp');

    const connected = await listener.evaluate(() => window.tvListener.waitForState('connected', 20000));
    info('listener connection', connected ? 'connected' : 'NOT connected');

    // Sample the listener while the sender runs its tone / pause / tone programme.
    const samples = [];
    const spectra = [];
    let phase = 'tone1';
    let lastSampleAt = 0;
    const sampleOnce = async () => {
      const started = Date.now();
      if (lastSampleAt && started - lastSampleAt > 1000) info(`slow sampling: ${started - lastSampleAt} ms since the last sample`);
      lastSampleAt = started;
      const stats = await listener.evaluate(() => window.tvListener.snapshot());
      const s = { at: Date.now(), phase: scen.native ? sender.phase : phase, stats };
      samples.push(s);
      if (s.phase === 'tone1' || s.phase === 'tone2') {
        spectra.push(await listener.evaluate(() => window.tvListener.spectrum()));
      }
      debug(`sample ${s.phase} state=${stats.connectionState} pkts=${stats.inbound?.packetsReceived} lost=${stats.inbound?.packetsLost} jitter=${stats.inbound?.jitter} level=${stats.inbound?.audioLevel}`);
    };

    if (connected) {
      if (scen.native) {
        const deadline = Date.now() + args.toneMs * 2 + args.pauseMs + 20000;
        while (!sender.phaseTimes.done && !sender.exited && Date.now() < deadline) {
          await sampleOnce();
          await sleep(200);
        }
        Object.assign(phases, sender.phaseTimes);
      } else {
        const runFor = async (ms) => {
          const end = Date.now() + ms;
          while (Date.now() < end) { await sampleOnce(); await sleep(200); }
        };
        phases.tone1 = Date.now(); phase = 'tone1';
        await runFor(args.toneMs);
        await senderPage.evaluate(() => window.tvSender.setPaused(true));
        phases.pause = Date.now(); phase = 'pause';
        await runFor(args.pauseMs);
        await senderPage.evaluate(() => window.tvSender.setPaused(false));
        phases.tone2 = Date.now(); phase = 'tone2';
        await runFor(args.toneMs);
        phases.done = Date.now(); phase = 'done';
      }
      await sleep(300);
      await sampleOnce();
    } else {
      await sampleOnce();
    }

    evaluate(checks, {
      samples, spectra, offerSdp: offer.sdp, transport: scen.transport, phases,
      expectSsrc: scen.native ? 1 : offerSsrc(offer.sdp),
    });

    if (scen.native) {
      const ended = await sender.waitFor(() => sender.exited, 15000, 'the sender to exit').catch(() => null);
      checks.add('sender finished cleanly', ended && ended.code === 0,
        ended ? `exit ${JSON.stringify(ended)}` : 'still running');
    }
    if (checks.failed) {
      const l = await listener.evaluate(() => window.tvListener.log()).catch(() => []);
      info('listener log:\n  ' + l.join('\n  '));
    }
  } catch (e) {
    if (!(e instanceof Finished)) checks.add('scenario ran to the end', false, e.stack || String(e));
  } finally {
    for (const c of cleanups) {
      try { await c(); } catch { /* best effort */ }
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
  if (checks.failed && scen.native) {
    const logPath = path.join(args.work, 'sender.log');
    if (fs.existsSync(logPath)) {
      const tail = fs.readFileSync(logPath, 'utf8').split('\n').slice(-40).join('\n  ');
      info('sender log (last lines):\n  ' + tail);
    }
  }
  info(`RESULT scenario=${args.scenario} checks_passed=${checks.passed} checks_failed=${checks.failed}`);
  return checks.failed === 0 ? 0 : 1;
}

const args = parseArgs(process.argv.slice(2));
setVerbose(args.verbose);
// Hard bound on the whole scenario.
const hard = setTimeout(() => {
  info(`RESULT scenario=${args.scenario} aborted: overall time limit`);
  if (activeSender) activeSender.stop();
  process.exit(3);
}, 150000);
hard.unref();
run(args).then((code) => process.exit(code), (e) => {
  info('driver error:', e.stack || e);
  if (activeSender) activeSender.stop();
  process.exit(2);
});
