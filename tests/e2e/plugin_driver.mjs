// End-to-end driver for the processor itself: tv_e2e_plugin_host (plugin_host.cpp) makes
// the real processor, points it at the local mock signaling service and plays a 440/660 Hz
// stereo tone through processBlock at real-time pace; headless Chromium pages open the
// listen link the processor reported (the mock serves listen.html there, which joins the
// session, answers the offer and plays it). Runs inside the namespace of run_e2e.sh.
//
//   node plugin_driver.mjs --scenario NAME --work DIR --host PATH [--ip ADDR] [--verbose]
//
// Scenarios:
//   plugin-direct, plugin-turn-udp, plugin-turn-tcp, plugin-turn-tls
//       one run: Start (WaitingForListeners, then Live), one listener, a second, eight at
//       once, six leave, silence into standby and back, Stop. In the turn-* ones the mock's
//       /turn-credentials hands out only the scenario's relay and every listener relays.
//   plugin-restart
//       Stop then Start at once; Start while a listener is being set up (with the TURN list
//       held back, and again with it at hand): each new session works and no stale task
//       deletes it at the service.
// Exit status 0 only when every check passed.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  sleep, info, debug, setVerbose, withTimeout, TURN, makeBrowserHome, gotoPage, startMockService,
  Checks, rateBetween, turnSessionFor, offerFingerprint, CHROMIUM_ARGS,
} from './harness.mjs';

function parseArgs(argv) {
  const args = { ip: process.env.TV_E2E_ADDR_A || '198.18.0.1', verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--scenario') args.scenario = next();
    else if (a === '--work') args.work = next();
    else if (a === '--host') args.host = next();
    else if (a === '--ip') args.ip = next();
    else if (a === '--verbose') args.verbose = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.scenario || !args.work || !args.host) throw new Error('--scenario, --work and --host are required');
  return args;
}

const SCENARIOS = {
  'plugin-direct': { run: fullRun, transport: null },
  'plugin-turn-udp': { run: fullRun, transport: 'udp' },
  'plugin-turn-tcp': { run: fullRun, transport: 'tcp' },
  'plugin-turn-tls': { run: fullRun, transport: 'tls' },
  'plugin-restart': { run: restartRun, transport: null },
};

// What the mock's /turn-credentials returns: the forms the real service hands out.
function turnList(transport, ip) {
  if (!transport) return [{ urls: `stun:${ip}:${TURN.port}` }];
  const url = transport === 'tls' ? `turns:${ip}:${TURN.tlsPort}`
    : transport === 'tcp' ? `turn:${ip}:${TURN.port}?transport=tcp` : `turn:${ip}:${TURN.port}`;
  return [{ urls: url, username: TURN.user, credential: TURN.pass }];
}

// ---------------------------------------------------------------- the host program
class PluginHost {
  constructor(exe, args, env, logPath) {
    this.lines = [];
    this.states = [];       // { state, at, index }
    this.links = [];        // { link, at, index }
    this.counts = { connected: [], registered: [], answered: [] };
    this.standby = [];      // { on, at }
    this.threadReports = [];
    this.fedWaiters = [];   // "fed" commands awaiting their answer, in the order sent; the host answers in order
    this.fedReadings = [];  // every "fed" answer, in the order taken
    this.waiters = [];
    this.exited = null;
    this.log = fs.createWriteStream(logPath);
    this.proc = spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.proc.stderr.pipe(this.log);
    this.proc.stdin.on('error', () => {});
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; this.wake(); });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    const at = Date.now();
    const index = this.lines.length;
    this.lines.push(line);
    debug('host:', line);
    const sp = line.indexOf(' ');
    const key = sp < 0 ? line : line.slice(0, sp);
    const value = sp < 0 ? '' : line.slice(sp + 1);
    if (key === 'ready') {
      this.studio = /studio=(\S+)/.exec(value)?.[1];
      this.rate = Number(/rate=(\d+)/.exec(value)?.[1] || 48000);
    }
    else if (key === 'fed') {
      const [samples, stalls, skippedMs, unixMs] = value.split(' ').map(Number);
      const reading = { samples, stalls, skippedMs, unixMs };
      this.fedReadings.push(reading);
      const slot = this.fedWaiters.shift();
      if (slot) slot.reading = reading;
    }
    else if (key === 'realtime') info('host audio thread:', line);
    else if (key === 'state') this.states.push({ state: value, at, index });
    else if (key === 'link') this.links.push({ link: value, at, index });
    else if (key in this.counts) this.counts[key].push({ n: Number(value), at, index });
    else if (key === 'standby') this.standby.push({ on: value === 'on', at });
    else if (key === 'threads') this.threadReports.push(parseThreads(value));
    else if (key !== 'bye') info('host says:', line);
    this.wake();
  }

  last(key) { const l = this.counts[key]; return l.length ? l[l.length - 1].n : 0; }
  get link() { return this.links.length ? this.links[this.links.length - 1].link : ''; }
  get state() { return this.states.length ? this.states[this.states.length - 1].state : ''; }
  get inStandby() { return this.standby.length ? this.standby[this.standby.length - 1].on : false; }

  wake() { const w = this.waiters; this.waiters = []; w.forEach((f) => f()); }

  async waitFor(pred, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
      const v = pred();
      if (v) return v;
      if (this.exited) throw new Error(`host exited (${JSON.stringify(this.exited)}) while waiting for ${what}`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, Math.min(left, 200)); });
    }
  }

  send(command) { debug('host <-', command); this.proc.stdin.write(`${command}\n`); }

  async threads() {
    const n = this.threadReports.length;
    this.send('threads');
    await this.waitFor(() => this.threadReports.length > n, 30000, 'the thread report');
    return this.threadReports[this.threadReports.length - 1];
  }

  // What the host has handed to processBlock so far: { samples, stalls, skippedMs, unixMs }.
  // Fails at once when the host has exited.
  async fed() {
    const slot = {};
    this.fedWaiters.push(slot);
    this.send('fed');
    return this.waitFor(() => slot.reading, 30000, 'the host\'s fed count');
  }

  kill() { if (!this.exited) this.proc.kill('SIGKILL'); }

  // The log file is complete once the process's stderr has ended.
  flushed() {
    return withTimeout(new Promise((r) => { if (this.log.writableFinished) r(); else this.log.once('finish', r); }), 3000, 'host log')
      .catch(() => {});
  }
}

function parseThreads(value) {
  const [total, list = ''] = value.split(' ');
  const names = {};
  for (const item of list.split(',').filter(Boolean)) {
    const eq = item.lastIndexOf('=');
    names[item.slice(0, eq)] = Number(item.slice(eq + 1));
  }
  return { total: Number(total), names, text: value };
}

// GLib's process-wide worker ("gmain") starts on the library's first use and lives as long as
// the process by GLib's design; it is no thread of ours.
const LIBRARY_SINGLETONS = new Set(['gmain']);

// Threads in `now` beyond those in `base` (a thread that names itself a moment late moves
// between names, so the totals are compared; the names are shown for the diagnosis).
function extraThreads(base, now) {
  const ours = (r) => r.total - Object.entries(r.names).filter(([n]) => LIBRARY_SINGLETONS.has(n)).reduce((a, [, c]) => a + c, 0);
  return ours(now) - ours(base);
}

// ---------------------------------------------------------------- listener pages
class ListenerPage {
  constructor(context, label) { this.context = context; this.label = label; this.samples = []; this.spectra = []; }

  async open(url) {
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => info(`${this.label} page error:`, e.message));
    this.page.on('console', (m) => debug(`${this.label} console:`, m.text()));
    await gotoPage(this.page, url);
    await this.page.waitForFunction(() => !!(window.tvPage && window.tvListener));
  }

  // Until the page has answered the offer and its peer connection is connected.
  async connect(ms = 45000) {
    const end = Date.now() + ms;
    await this.page.waitForFunction(() => window.tvPage.phase === 'answered' || !!window.tvPage.error, null,
      { timeout: ms, polling: 100 });
    const page = await this.page.evaluate(() => ({ error: window.tvPage.error, listenerId: window.tvPage.listenerId,
      result: window.tvPage.result }));
    if (page.error) throw new Error(`${this.label}: ${page.error}`);
    this.listenerId = page.listenerId;
    this.offer = page.result.offer;
    this.answer = page.result.answer;
    const left = Math.max(1000, end - Date.now());
    this.connected = await this.page.evaluate((t) => window.tvListener.waitForState('connected', t), left);
    return this.connected;
  }

  // `wall` is when the page read its stats, in ms since the epoch (the host's "fed" clock).
  async sample() {
    const { stats, origin } = await this.page.evaluate(async () => ({ stats: await window.tvListener.snapshot(),
      origin: performance.timeOrigin }));
    // Chromium stamps its stats with the time it gathered them, in ms since the epoch; the
    // time the call began stands in should a build stamp them otherwise.
    const began = origin + stats.now;
    const stamped = stats.inbound?.timestamp;
    const wall = stamped && Math.abs(stamped - began) < 2000 ? stamped : began;
    const s = { at: Date.now(), wall, stats };
    this.samples.push(s);
    return s;
  }

  async spectrum() {
    const sp = await this.page.evaluate(() => window.tvListener.spectrum());
    const s = { at: Date.now(), ...sp };
    this.spectra.push(s);
    return s;
  }

  // Leaves as a browser tab that is closed: the peer connection first, then the page.
  async leave() {
    await this.page.evaluate(() => window.tvListener.close()).catch(() => {});
    await this.page.close().catch(() => {});
    this.page = null;
  }
}

// Samples pages every `everyMs` until stopped (spectra too, for the tone windows), and what the
// host has fed, so that a page's reading can be set against the host's count at any time. A page
// is sampled only once connected: Chromium keeps the certificate stats of its first getStats()
// call, so a call before the DTLS handshake would hide the remote certificate for good.
function startSampler(pages, host, everyMs = 250) {
  let on = true;
  const done = (async () => {
    while (on) {
      await host.fed().catch((e) => debug(`fed reading failed: ${e}`));
      for (const p of pages()) {
        if (!p.page || !p.connected) continue;
        try {
          await p.sample();
          await p.spectrum();
        } catch (e) { debug(`${p.label} sample failed: ${e}`); }
      }
      await sleep(everyMs);
    }
  })();
  return async () => { on = false; await done; };
}

const TONE_TOLERANCE_HZ = 12;
function toneHit(sp) {
  return sp && sp.available && sp.channels?.length === 2
    && Math.abs(sp.channels[0].peakHz - 440) < TONE_TOLERANCE_HZ && Math.abs(sp.channels[1].peakHz - 660) < TONE_TOLERANCE_HZ
    && sp.channels[0].rms > 0.01 && sp.channels[1].rms > 0.01;
}
function describeSpectrum(sp) {
  if (!sp || !sp.available || sp.channels?.length !== 2) return 'no spectrum';
  return `left ${sp.channels[0].peakHz.toFixed(1)} Hz rms ${sp.channels[0].rms.toFixed(3)}, `
    + `right ${sp.channels[1].peakHz.toFixed(1)} Hz rms ${sp.channels[1].rms.toFixed(3)}`;
}

// The edge of a window a rate is checked in: every connected listener's stats, read in
// parallel, between two readings of what the host has fed. A page that did not answer has no
// sample at that edge.
async function windowEdge(host, pages) {
  const live = pages.filter((p) => p.page && p.connected);
  const before = await host.fed();
  const got = await Promise.all(live.map((p) => p.sample().catch((e) => { info(`${p.label} did not answer at a window's edge: ${e}`); return null; })));
  const after = await host.fed();
  return { at: Date.now(), before, after, samples: new Map(live.map((p, i) => [p, got[i]])) };
}

// Samples the host had fed at `wall` (ms since the epoch), between the readings either side of it.
// The host's audio thread feeds a block every 10 ms, so between two readings the count grows in
// proportion to time unless the host stalled (which it counts).
function fedAt(host, wall) {
  const r = host.fedReadings;
  let i = 0;
  while (i < r.length && r[i].unixMs <= wall) i++;
  if (i === 0) return r[0].samples;
  if (i === r.length) return r[r.length - 1].samples;
  const a = r[i - 1];
  const b = r[i];
  return a.samples + ((wall - a.unixMs) / (b.unixMs - a.unixMs)) * (b.samples - a.samples);
}

// When the page's count last grew: Chromium's time of the last packet it read. A browser whose
// network thread the machine held up has packets waiting in its socket that its count does not
// hold yet; the count is of the packets read by then, not by the time the stats were gathered.
function heardAt(sample) {
  const inb = sample.stats.inbound;
  const last = inb.lastPacketReceivedTimestamp;
  return last && last <= sample.wall + 1 && last >= sample.wall - 10000 ? last : sample.wall;
}

// Packets received over 20 ms frames fed, each count taken when the page last read a packet.
// packetsReceived counts packets as the browser reads them (before the jitter buffer), so what
// separates the two counts is what is in flight between processBlock and the browser's read at
// each edge (the encoder encodes within processBlock; the send thread and loopback take a few ms,
// under load tens) and the error of placing the page's time among the host's readings (one 10 ms
// block when the host ran steadily). Over the shortest window (about 2.7 s, 135 frames) that is a
// few frames; the bound leaves room for that while a plug-in that turns one frame in eight into
// nothing (0.875) is outside. A page that read nothing in the last second of its window fails:
// otherwise a plug-in that stopped sending would be measured only up to where it stopped.
const DELIVERY_RATIO = { min: 0.9, max: 1.1 };
const MAX_READ_LAG_MS = 1000;

// Datagrams the kernel dropped in this network namespace because a UDP socket's receive buffer
// was full (a browser whose network thread the machine kept from reading loses packets there).
function udpReceiveBufferDrops() {
  try {
    const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp: '));
    const names = lines[0].split(/\s+/);
    const values = lines[1].split(/\s+/);
    return Number(values[names.indexOf('RcvbufErrors')]);
  } catch { return NaN; }
}

// The listener hears the tone between two edges: one packet for each 20 ms frame the host fed
// the plug-in in that window, none lost, 440 Hz left and 660 Hz right.
function checkHearing(checks, host, p, from, to, what) {
  const a = from.samples.get(p);
  const b = to.samples.get(p);
  let ok = false;
  let detail;
  if (!a?.stats.inbound || !b?.stats.inbound) {
    detail = `no samples in window: the page did not answer (${a?.stats.inbound ? 'end' : 'start'} edge)`;
  } else {
    const received = b.stats.inbound.packetsReceived - a.stats.inbound.packetsReceived;
    const [ha, hb] = [heardAt(a), heardAt(b)];
    const frames = (fedAt(host, hb) - fedAt(host, ha)) / (host.rate * 0.02);
    const ratio = received / frames;
    const seconds = (b.wall - a.wall) / 1000;
    const stalls = to.after.stalls - from.before.stalls;
    const skipped = to.after.skippedMs - from.before.skippedMs;
    const lagB = b.wall - hb;
    ok = frames > 0 && ratio >= DELIVERY_RATIO.min && ratio <= DELIVERY_RATIO.max && lagB <= MAX_READ_LAG_MS;
    detail = `${received} packets for ${frames.toFixed(1)} frames fed (${ratio.toFixed(3)}, bound ${DELIVERY_RATIO.min}..${DELIVERY_RATIO.max}); `
      + `wall clock ${(received / seconds).toFixed(1)} packets/s over ${seconds.toFixed(2)} s; `
      + `host stalls ${stalls} (${skipped.toFixed(0)} ms of audio not fed); `
      + `last packet read ${(a.wall - ha).toFixed(0)}/${lagB.toFixed(0)} ms before the stats (at most ${MAX_READ_LAG_MS} at the end); `
      + `edges read in ${(from.after.unixMs - from.before.unixMs).toFixed(0)}/${(to.after.unixMs - to.before.unixMs).toFixed(0)} ms`;
  }
  checks.add(`${p.label} ~50 packets/s ${what}`, ok, detail);
  const lastIn = p.samples.filter((s) => s.at <= to.at && s.stats.inbound).pop()?.stats.inbound;
  checks.add(`${p.label} 0 packets lost ${what}`, lastIn && lastIn.packetsLost === 0,
    lastIn ? `packetsLost=${lastIn.packetsLost} of ${lastIn.packetsReceived}; UDP receive-buffer drops in the namespace so far: ${udpReceiveBufferDrops()}`
      : 'no inbound-rtp');
  const spectra = p.spectra.filter((s) => s.at >= from.at && s.at <= to.at);
  const hit = spectra.find(toneHit);
  checks.add(`${p.label} hears 440 Hz left / 660 Hz right ${what}`, !!hit,
    `${describeSpectrum(hit || spectra[spectra.length - 1])} (${spectra.length} spectra)`);
}

// What one listener's connection is made of (first listener of a run).
function checkConnection(checks, p, transport, work) {
  const live = p.samples.filter((s) => s.stats.connectionState === 'connected').pop()?.stats;
  if (!checks.add(`${p.label} connectionState connected`, !!live, `pc ${p.samples[p.samples.length - 1]?.stats.connectionState}`)) return;
  checks.add(`${p.label} DTLS connected`, live.transport?.dtlsState === 'connected',
    `dtlsState=${live.transport?.dtlsState} srtp=${live.transport?.srtpCipher}`);
  const fp = offerFingerprint(p.offer.sdp);
  const rc = live.remoteCertificate;
  checks.add(`${p.label} remote certificate fingerprint equals the offer's`, fp && rc
    && rc.fingerprintAlgorithm?.toLowerCase() === fp.algorithm && rc.fingerprint?.toUpperCase() === fp.value,
  `offer ${fp?.algorithm} ${fp?.value?.slice(0, 23)}... browser ${rc?.fingerprintAlgorithm} ${rc?.fingerprint?.slice(0, 23)}...`);
  const codec = live.codec;
  checks.add(`${p.label} codec opus/48000/2 PT 111`, codec && codec.mimeType?.toLowerCase() === 'audio/opus'
    && codec.clockRate === 48000 && codec.channels === 2 && codec.payloadType === 111, JSON.stringify(codec));
  checks.add(`${p.label} answer asks for stereo`, /a=fmtp:111 .*stereo=1/.test(p.answer.sdp), 'stereo=1 in the answer');
  checks.add(`${p.label} inbound-rtp from SSRC 1`, live.inbound?.ssrc === 1, `ssrc=${live.inbound?.ssrc}`);
  const ro = p.samples.map((s) => s.stats.remoteOutbound).filter(Boolean).pop();
  checks.add(`${p.label} sender reports arrive`, !!ro, ro ? `packetsSent=${ro.packetsSent}` : 'no remote-outbound-rtp');
  const lc = live.localCandidate;
  const rcand = live.remoteCandidate;
  if (transport) {
    checks.add(`${p.label} selected pair relayed over TURN/${transport.toUpperCase()}`,
      lc?.candidateType === 'relay' && lc?.relayProtocol === transport && rcand?.candidateType === 'relay',
      `local ${lc?.candidateType}/${lc?.relayProtocol ?? '-'} remote ${rcand?.candidateType}`);
    const relays = p.offer.candidates.filter((c) => / typ relay( |$)/.test(String(c)));
    const port = relays.map((c) => / (\d+) typ relay/.exec(String(c))?.[1]).find(Boolean);
    const session = port ? turnSessionFor(work, port) : null;
    checks.add(`plug-in's relay allocated over ${transport.toUpperCase()}`,
      !!session && (transport === 'tls') === /method=TLS/.test(session),
      session ? session.replace(/^.*?session/, 'session').replace(/username=<[^>]*>/, 'username=<...>')
        : `no coturn session for relay port ${port} (${relays.length} relay candidates)`);
  } else {
    checks.add(`${p.label} selected pair direct`, lc && lc.candidateType !== 'relay' && rcand?.candidateType !== 'relay',
      `local ${lc?.candidateType} remote ${rcand?.candidateType} ${rcand?.address}`);
  }
}

// ---------------------------------------------------------------- the mock's journal
const journalPath = (e) => e.target.split('?')[0];
function sessionPath(sid) { return `/session/${encodeURIComponent(sid)}`; }

async function waitJournal(api, pred, ms, since = 0) {
  const end = Date.now() + ms;
  for (;;) {
    const all = await api.requests(since, 0);
    const hit = all.find(pred);
    if (hit) return hit;
    const left = end - Date.now();
    if (left <= 0) return null;
    await api.requests(all.length ? all[all.length - 1].seq : since, Math.min(left, 1000));
  }
}

// ---------------------------------------------------------------- scenario: one full run
async function fullRun(ctx) {
  const { checks, host, api, context, transport, work } = ctx;
  const pageUrl = (link) => (transport ? `${link}?relay=1` : link);
  const pages = [];
  const stopSampler = startSampler(() => pages, host);
  ctx.cleanups.unshift(stopSampler);

  await host.waitFor(() => host.studio, 30000, 'the host to be ready');
  // The baseline once the process has settled: two reports in a row alike.
  let baseline = await host.threads();
  for (let i = 0; i < 10; i++) {
    await sleep(300);
    const again = await host.threads();
    if (again.text === baseline.text) break;
    baseline = again;
  }
  info('threads before Start:', baseline.text);

  host.send('start');
  await host.waitFor(() => host.link, 30000, 'the listen link');
  const sid = host.studio;
  const link = host.link;
  checks.add('listen link is the service base, /listen/ and the studio id', link === `${ctx.mockBase}/listen/${sid}`, link);
  checks.add('state WaitingForListeners after Start', host.states[0]?.state === 'WaitingForListeners',
    host.states.map((s) => s.state).join(' -> '));

  // ---- first listener
  const l1 = new ListenerPage(context, 'L1');
  pages.push(l1);
  await l1.open(pageUrl(link));
  const c1 = await l1.connect();
  info('L1', c1 ? 'connected' : 'NOT connected', l1.listenerId);
  await host.waitFor(() => host.state === 'Live' && host.last('connected') === 1, 30000, 'Live with 1 connected')
    .catch((e) => info(String(e)));
  const seen = host.states.map((s) => s.state).filter((st, i, all) => i === 0 || all[i - 1] !== st);
  checks.add('state WaitingForListeners then Live', seen.join(',') === 'WaitingForListeners,Live', seen.join(' -> '));
  checks.add('connected count 1', host.last('connected') === 1, `connected ${host.last('connected')}`);
  await sleep(500);
  const eFirst = await windowEdge(host, pages);
  await sleep(3000);
  const eFirstEnd = await windowEdge(host, pages);
  checkConnection(checks, l1, transport, work);
  checkHearing(checks, host, l1, eFirst, eFirstEnd, 'alone');

  // ---- a second listener, then six more: eight at once
  const eJoin = eFirstEnd;
  const l2 = new ListenerPage(context, 'L2');
  pages.push(l2);
  await l2.open(pageUrl(link));
  await l2.connect();
  await host.waitFor(() => host.last('connected') === 2, 30000, '2 connected').catch((e) => info(String(e)));
  checks.add('connected count 2 with the second listener', host.last('connected') === 2, `connected ${host.last('connected')}`);

  const more = [];
  for (let i = 3; i <= 8; i++) more.push(new ListenerPage(context, `L${i}`));
  pages.push(...more);
  await Promise.all(more.map(async (p) => { await p.open(pageUrl(link)); await p.connect(); }));
  await host.waitFor(() => host.last('connected') === 8, 30000, '8 connected').catch((e) => info(String(e)));
  checks.add('connected count 8 with eight listeners at once', host.last('connected') === 8, `connected ${host.last('connected')}`);
  const atService = await api.session(sid);
  const answered = (atService?.listeners || []).filter((l) => l.hasAnswer).length;
  checks.add('the service lists 8 answered listeners', atService?.listeners?.length === 8 && answered === 8,
    `${atService?.listeners?.length} listeners, ${answered} answered`);
  await sleep(300);
  const eAll = await windowEdge(host, pages);
  await sleep(2700);
  const eAllEnd = await windowEdge(host, pages);
  for (const p of pages) checkHearing(checks, host, p, eAll, eAllEnd, 'with 8 listeners');
  checkHearing(checks, host, l1, eJoin, eAllEnd, 'while the others joined');

  // ---- six listeners leave
  const leaving = pages.slice(2);
  const journalMark = (await api.requests(0, 0)).pop()?.seq ?? 0;
  for (const p of leaving) await p.leave();
  await host.waitFor(() => host.last('connected') === 2, 20000, '2 connected after six left').catch((e) => info(String(e)));
  checks.add('connected count drops to 2 when six listeners leave', host.last('connected') === 2, `connected ${host.last('connected')}`);
  const deletes = [];
  for (const p of leaving) {
    const want = `${sessionPath(sid)}/listener/${encodeURIComponent(p.listenerId)}`;
    deletes.push(await waitJournal(api, (e) => e.method === 'DELETE' && journalPath(e) === want, 30000, journalMark));
  }
  checks.add('each leaving listener is deleted at the service', deletes.every(Boolean),
    `${deletes.filter(Boolean).length} of ${leaving.length} DELETE .../listener/{id}`);
  const remaining = ((await api.session(sid))?.listeners || []).map((l) => l.id).sort();
  checks.add('the service lists only the two who stayed', JSON.stringify(remaining) === JSON.stringify([l1.listenerId, l2.listenerId].sort()),
    remaining.join(', '));
  pages.splice(2);

  // ---- silence into standby and back
  const tSilence = Date.now();
  host.send('silence on');
  await host.waitFor(() => host.inStandby, 20000, 'standby').catch((e) => info(String(e)));
  const tStandby = Date.now();
  checks.add('silence leads to standby', host.inStandby, `after ${((tStandby - tSilence) / 1000).toFixed(1)} s of silence (shortened)`);
  const pause = await waitJournal(api, (e) => e.method === 'POST' && journalPath(e) === `${sessionPath(sid)}/pause`, 30000, journalMark);
  checks.add('standby pauses the session at the service', !!pause && (await api.session(sid))?.paused === true,
    pause ? `POST ${pause.target}` : 'no pause request');
  await sleep(3000);
  const tWake = Date.now();
  const paused = rateBetween(l1.samples, tStandby + 600, tWake);
  checks.add('nothing is sent in standby', paused && paused.packets <= 3,
    paused ? `${paused.packets} packets in ${paused.seconds.toFixed(2)} s` : 'no samples');
  host.send('silence off');
  await host.waitFor(() => !host.inStandby, 30000, 'standby to end').catch((e) => info(String(e)));
  const resume = await waitJournal(api, (e) => e.method === 'POST' && journalPath(e) === `${sessionPath(sid)}/resume`, 30000, journalMark);
  checks.add('audio ends standby and resumes the session at the service', !host.inStandby && !!resume
    && (await api.session(sid))?.paused === false, resume ? `POST ${resume.target}` : 'no resume request');
  await sleep(Math.max(0, tWake + 800 - Date.now()));
  const eWake = await windowEdge(host, pages);
  await sleep(2700);
  const eAfter = await windowEdge(host, pages);
  for (const p of pages) {
    checkHearing(checks, host, p, eWake, eAfter, 'after standby');
    const after = p.samples.filter((s) => s.at >= tWake && s.stats.inbound);
    const maxJitter = Math.max(0, ...after.map((s) => s.stats.inbound.jitter ?? 0));
    checks.add(`${p.label} jitter under 30 ms after standby (timestamps kept pace)`, after.length > 0 && maxJitter < 0.030,
      `max jitter ${(maxJitter * 1000).toFixed(1)} ms over ${after.length} samples`);
  }

  // ---- Stop
  const stopMark = (await api.requests(0, 0)).pop()?.seq ?? 0;
  const statesBefore = host.states.length;
  host.send('stop');
  await host.waitFor(() => host.states.length > statesBefore && host.state === 'Disconnected' && host.link === '',
    30000, 'Disconnected and an empty link').catch((e) => info(String(e)));
  checks.add('Stop: state Disconnected and an empty link', host.state === 'Disconnected' && host.link === '',
    `state ${host.state}, link '${host.link}'`);
  const del = await waitJournal(api, (e) => e.method === 'DELETE' && journalPath(e) === sessionPath(sid), 30000, stopMark);
  checks.add('Stop deletes the session at the service', !!del && (await api.session(sid)) === null,
    del ? `DELETE ${del.target}` : 'no DELETE of the session');
  await stopSampler();
  // The plug-in closes each connection with a DTLS close_notify, which the browser reports at
  // once as a closed DTLS transport; ICE alone would only notice seconds later.
  const closed = await Promise.all(pages.map((p) => p.page.evaluate(async () => {
    const t0 = performance.now();
    for (;;) {
      const s = await window.tvListener.snapshot();
      const ms = Math.round(performance.now() - t0);
      if (s.transport?.dtlsState === 'closed' || s.connectionState !== 'connected' || ms > 5000) {
        return { dtls: s.transport?.dtlsState, pc: s.connectionState, ms };
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  })));
  checks.add('every listener\'s peer connection is closed by the plug-in', closed.every((c) => c.dtls === 'closed'),
    closed.map((c) => `dtls ${c.dtls}, pc ${c.pc} after ${c.ms} ms`).join('; '));
  const flow = await Promise.all(pages.map(async (p) => {
    const a = (await p.sample()).stats.inbound?.packetsReceived;
    await sleep(1000);
    return (await p.sample()).stats.inbound?.packetsReceived - a;
  }));
  checks.add('no packet after Stop', flow.every((n) => n === 0 || Number.isNaN(n)), `packets in 1 s: ${flow.join(', ')}`);

  // Everything the processor asked of the service is part of the service's wire contract (the
  // browsers' requests carry a Chrome user agent and are left out).
  const contract = [
    ['POST', /^\/session\/control-token$/], ['POST', /^\/session\/update$/], ['GET', /^\/session\/[^/]+$/],
    ['DELETE', /^\/session\/[^/]+$/], ['POST', /^\/session\/[^/]+\/(pause|resume)$/],
    ['POST', /^\/session\/[^/]+\/listener\/[^/]+\/offer$/], ['GET', /^\/session\/[^/]+\/listener\/[^/]+\/answer$/],
    ['DELETE', /^\/session\/[^/]+\/listener\/[^/]+$/], ['GET', /^\/turn-credentials$/], ['GET', /^\/version$/],
  ];
  const fromPlugin = (await api.requests(0, 0)).filter((e) => !e.headers.some(([k, v]) => /^user-agent$/i.test(k) && /Chrome/.test(v)));
  const outside = fromPlugin.filter((e) => !contract.some(([m, re]) => m === e.method && re.test(journalPath(e))));
  checks.add('the processor used only the service\'s own routes', fromPlugin.length > 0 && outside.length === 0,
    outside.length ? outside.map((e) => `${e.method} ${e.target}`).slice(0, 5).join(', ') : `${fromPlugin.length} requests`);

  let now = await host.threads();
  for (let i = 0; i < 30 && extraThreads(baseline, now) > 0; i++) {
    await sleep(200);
    now = await host.threads();
  }
  checks.add('no thread of ours remains after Stop', extraThreads(baseline, now) <= 0,
    `before Start: ${baseline.text}; after Stop: ${now.text}`);
}

// ---------------------------------------------------------------- scenario: restarts
async function restartRun(ctx) {
  const { checks, host, api, context } = ctx;
  const pages = [];
  const stopSampler = startSampler(() => pages, host);
  ctx.cleanups.unshift(stopSampler);

  host.send('start');
  await host.waitFor(() => host.link, 30000, 'the listen link');
  const sid = host.studio;
  const link = host.link;
  const controlToken = (e) => e.method === 'POST' && journalPath(e) === '/session/control-token';
  const sessionDeletes = (since) => api.requests(since, 0)
    .then((all) => all.filter((e) => e.method === 'DELETE' && journalPath(e) === sessionPath(sid)));

  // Each new session works: a fresh listener connects and hears the tone.
  const proveSession = async (label) => {
    const p = new ListenerPage(context, label);
    pages.push(p);
    await p.open(link);
    const ok = await p.connect();
    await host.waitFor(() => host.state === 'Live' && host.last('connected') >= 1, 30000, 'Live').catch((e) => info(String(e)));
    await sleep(300);
    const from = await windowEdge(host, [p]);
    await sleep(2700);
    const to = await windowEdge(host, [p]);
    checks.add(`${label} connects to the new session`, ok && host.state === 'Live', `pc ${ok ? 'connected' : 'not connected'}, state ${host.state}`);
    checkHearing(checks, host, p, from, to, 'in the new session');
  };

  // Sends a command that starts a new session; waits for its link and its control-token request.
  const newSession = async (command, since) => {
    const links = host.links.length;
    host.send(command);
    await host.waitFor(() => host.links.length >= links + 2 && host.link === link, 30000, `the link again after ${command}`);
    return waitJournal(api, controlToken, 30000, since);
  };

  await proveSession('L1');

  // ---- Stop then Start at once. The service holds the old session's DELETE for 500 ms, so a
  // start that does not wait for it would see its new session deleted under it.
  await api.rules({ method: 'DELETE', path: sessionPath(sid), delayMs: 500, times: 1 });
  let mark = (await api.requests(0, 0)).pop()?.seq ?? 0;
  const token1 = await newSession('restart', mark);
  await sleep(4000); // room for a stale teardown to strike
  const stale1 = token1 ? await sessionDeletes(token1.seq) : [{ target: '(no control-token request seen)' }];
  checks.add('Stop then Start at once: no DELETE of the new session', stale1.length === 0,
    stale1.length ? stale1.map((e) => `${e.method} ${e.target} #${e.seq}`).join(', ') : `none after control-token #${token1.seq}`);
  const s1 = await api.session(sid);
  checks.add('Stop then Start at once: the new session is still open at the service', !!s1 && !!s1.token,
    s1 ? 'present, with its token' : 'gone: a DELETE sent before the new control-token took effect after it');
  for (const p of pages) await p.leave();
  pages.length = 0;
  await proveSession('L2');

  // ---- Start while a listener is being set up, the TURN list held back (stage 1 in flight)
  for (const [what, holdTurn] of [['TURN fetch pending', true], ['connection being built', false]]) {
    for (const p of pages) await p.leave();
    pages.length = 0;
    if (holdTurn) {
      // The next two TURN list requests are answered 2.5 s late (rules match in the order added).
      await api.clearRules();
      await api.rules([{ ...ctx.turnRule, delayMs: 2500, times: 2 }, ctx.turnRule]);
      mark = (await api.requests(0, 0)).pop()?.seq ?? 0;
      await newSession('start', mark);
    }
    const ghost = await api.join(sid);
    mark = (await api.requests(0, 0)).pop()?.seq ?? 0;
    // With the TURN list held back, the listener's own TURN fetch shows the processor in its first
    // set-up stage (that fetch now waits 2.5 s); otherwise, 150 ms after the poll that lists it,
    // its connection is being built and its candidates gathered.
    const seen = holdTurn
      ? await waitJournal(api, (e) => e.method === 'GET' && journalPath(e) === '/turn-credentials', 30000, mark)
      : await waitJournal(api, (e) => e.method === 'GET' && journalPath(e) === sessionPath(sid), 30000, mark);
    checks.add(`the processor began setting up the listener (${what})`, !!seen, seen ? `${seen.method} ${seen.target}` : 'no request seen');
    if (!holdTurn) await sleep(150);
    const token = await newSession('start', seen?.seq ?? mark);
    await sleep(6000); // stale stage 2, offers and watchdogs would act by now
    const stale = token ? await sessionDeletes(token.seq) : [{ target: '(no control-token request seen)' }];
    checks.add(`Start while a listener is mid-set-up (${what}): no DELETE of the new session`, stale.length === 0,
      stale.length ? stale.map((e) => `${e.method} ${e.target} #${e.seq}`).join(', ') : `none after control-token #${token.seq}`);
    const offers = token ? (await api.requests(token.seq, 0)).filter((e) => e.method === 'POST'
      && journalPath(e) === `${sessionPath(sid)}/listener/${encodeURIComponent(ghost)}/offer`) : [];
    checks.add(`Start while a listener is mid-set-up (${what}): at most one offer for it in the new session`,
      offers.length <= 1, `${offers.length} offers after the new control-token`);
    const open = await api.session(sid);
    checks.add(`Start while a listener is mid-set-up (${what}): the new session is still open at the service`,
      !!open && !!open.token, open ? 'present, with its token' : 'gone');
    await proveSession(holdTurn ? 'L3' : 'L4');
  }

  await stopSampler();
  mark = (await api.requests(0, 0)).pop()?.seq ?? 0;
  host.send('stop');
  const del = await waitJournal(api, (e) => e.method === 'DELETE' && journalPath(e) === sessionPath(sid), 30000, mark);
  checks.add('Stop deletes the session at the service', !!del && (await api.session(sid)) === null,
    del ? `DELETE ${del.target}` : 'no DELETE of the session');
}

// ---------------------------------------------------------------- main
async function run(args) {
  const scen = SCENARIOS[args.scenario];
  if (!scen) throw new Error(`unknown scenario ${args.scenario}; known: ${Object.keys(SCENARIOS).join(', ')}`);
  const checks = new Checks();
  const cleanups = [];
  const home = makeBrowserHome(args.work);
  const hostHome = fs.mkdtempSync(path.join(args.work, 'host-home-'));
  let host = null;
  try {
    const mock = await startMockService(args.work);
    cleanups.push(() => mock.stop());
    info('mock signaling service at', mock.base);
    const turnRule = { method: 'GET', path: '/turn-credentials', status: 200, times: -1,
      body: JSON.stringify(turnList(scen.transport, args.ip)) };
    await mock.api.rules(turnRule);

    const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
      executablePath: process.env.TV_E2E_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      env: { ...process.env, HOME: home },
      timeout: 30000,
      args: ['--headless', ...CHROMIUM_ARGS],
    });
    cleanups.unshift(() => context.close());

    host = new PluginHost(args.host, ['--service', mock.base, '--ca-file', path.join(args.work, 'ca.pem'),
      '--standby-after-ms', '1500', '--no-start'], { ...process.env, HOME: hostHome }, path.join(args.work, 'host.log'));
    activeHost = host;
    cleanups.unshift(async () => { host.kill(); await host.flushed(); });

    await scen.run({ checks, host, api: mock.api, context, transport: scen.transport, work: args.work, mockBase: mock.base, cleanups, turnRule });

    host.send('quit');
    const ended = await host.waitFor(() => host.exited, 20000, 'the host to quit').catch(() => null);
    checks.add('host quits cleanly', ended && ended.code === 0, ended ? `exit ${JSON.stringify(ended)}` : 'still running');
  } catch (e) {
    checks.add('scenario ran to the end', false, e.stack || String(e));
  } finally {
    for (const c of cleanups) {
      try { await c(); } catch { /* best effort */ }
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
  if (checks.failed) {
    const logPath = path.join(args.work, 'host.log');
    if (fs.existsSync(logPath)) {
      const tail = fs.readFileSync(logPath, 'utf8').split('\n').slice(-60).join('\n  ');
      info('host log (last lines):\n  ' + tail);
    }
  }
  info(`RESULT scenario=${args.scenario} checks_passed=${checks.passed} checks_failed=${checks.failed}`);
  return checks.failed === 0 ? 0 : 1;
}

let activeHost = null;
const args = parseArgs(process.argv.slice(2));
setVerbose(args.verbose);
const hard = setTimeout(() => {
  info(`RESULT scenario=${args.scenario} aborted: overall time limit`);
  if (activeHost) activeHost.kill();
  process.exit(3);
}, 280000);
hard.unref();
withTimeout(run(args), 285000, 'scenario').then((code) => process.exit(code), (e) => {
  info('driver error:', e.stack || e);
  if (activeHost) activeHost.kill();
  process.exit(2);
});
