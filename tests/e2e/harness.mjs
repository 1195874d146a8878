// Helpers shared by the end-to-end drivers (driver.mjs: our rtc layer's sender;
// plugin_driver.mjs: the processor in its host program; demo_listener.mjs): logging,
// time-outs, Chromium's NSS database, the local mock signaling service and its control
// API, and the check list.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const t0 = Date.now();
const stamp = () => ((Date.now() - t0) / 1000).toFixed(2).padStart(6);
let verboseOn = false;
export const setVerbose = (v) => { verboseOn = v; };
export const info = (...a) => console.log(`[e2e ${stamp()}]`, ...a);
export const debug = (...a) => { if (verboseOn) info(...a); };

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms); }),
  ]);
}

export const TURN = {
  user: process.env.TV_TURN_USER || 'tvtest',
  pass: process.env.TV_TURN_PASS || 'tvtest-secret',
  port: Number(process.env.TV_TURN_PORT || 3478),
  tlsPort: Number(process.env.TV_TURNS_PORT || 5349),
};

// Chromium needs the test CA in an NSS database under its HOME to trust the
// page server (and, for TURN/TLS, the relay).
export function makeBrowserHome(work) {
  const home = fs.mkdtempSync(path.join(work, 'chromium-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  const run = (args) => {
    const r = spawnSync('certutil', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`certutil ${args.join(' ')} failed: ${r.stderr}`);
  };
  run(['-N', '-d', `sql:${db}`, '--empty-password']);
  run(['-A', '-d', `sql:${db}`, '-n', 'Torvel Vey Test CA', '-t', 'C,,', '-i', path.join(work, 'ca.pem')]);
  return home;
}

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// A network change reported right after start-up (interfaces settling in the fresh
// namespace) aborts a navigation; a couple of retries cover it.
export async function gotoPage(page, url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(url);
    } catch (e) {
      if (attempt >= 3 || !/ERR_NETWORK_CHANGED/.test(String(e))) throw e;
      info(`navigation interrupted (${attempt}), retrying`);
      await sleep(500);
    }
  }
}

// ---------------------------------------------------------------- mock signaling service
export const MOCK_SCRIPT = path.join(here, '..', 'mock_signaling', 'mock_service.py');
export const PYTHON = '/usr/bin/python3';
const PAGE_FILES = ['listener.html', 'listener.js', 'sender_page.html', 'sender_page.js', 'listen.html', 'listen_page.js'];

// Starts mock_service.py over HTTPS with WORK's server certificate; its static folder holds
// the harness pages, so /listen/{studioId} is the listener page. `detached` keeps it out of
// the terminal's process group (it still ends with our stdin).
export async function startMockService(work, { host = '127.0.0.1', port = 0, detached = false } = {}) {
  const pages = path.join(work, 'pages');
  fs.mkdirSync(pages, { recursive: true });
  for (const f of PAGE_FILES) fs.copyFileSync(path.join(here, f), path.join(pages, f));
  const proc = spawn(PYTHON, [MOCK_SCRIPT, '--cert', path.join(work, 'server.pem'), '--key', path.join(work, 'server.key'),
    '--host', host, '--port', String(port), '--static-dir', pages, '--watch-stdin'], { stdio: ['pipe', 'pipe', 'pipe'], detached });
  proc.stderr.pipe(fs.createWriteStream(path.join(work, 'mock.log')));
  const boundPort = await withTimeout(new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1])); else reject(new Error(`mock said ${line}`));
    });
    proc.once('exit', (code) => reject(new Error(`mock service exited with ${code}`)));
  }), 30000, 'mock service start');
  // The certificate names 127.0.0.1, so the page's origin is verified as well.
  const base = `https://${host}:${boundPort}`;
  return {
    base,
    api: new MockApi(base, fs.readFileSync(path.join(work, 'ca.pem'))),
    stop: () => { proc.stdin.end(); proc.kill('SIGTERM'); },
  };
}

// The mock's control routes (/__mock/...) and plain GETs, over HTTPS against the test CA.
export class MockApi {
  constructor(base, ca) { this.base = base; this.ca = ca; }

  request(method, p, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
      const req = https.request(`${this.base}${p}`, {
        method, ca: this.ca, headers: data ? { 'content-type': 'application/json', 'content-length': data.length } : {},
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json = null;
          try { json = JSON.parse(text); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, json, text });
        });
      });
      req.on('error', reject);
      req.setTimeout(70000, () => req.destroy(new Error(`${method} ${p}: no reply`)));
      if (data) req.write(data);
      req.end();
    });
  }

  async ok(method, p, body) {
    const r = await this.request(method, p, body);
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  }

  requests(since = 0, waitMs = 0) { return this.ok('GET', `/__mock/requests?since=${since}&waitMs=${waitMs}`); }
  rules(list) { return this.ok('POST', '/__mock/rules', list); }
  clearRules() { return this.ok('DELETE', '/__mock/rules'); }
  async session(sid) {
    const r = await this.request('GET', `/__mock/session/${encodeURIComponent(sid)}`);
    return r.status === 200 ? r.json : null;
  }
  join(sid) { return this.ok('POST', `/__mock/session/${encodeURIComponent(sid)}/join`, {}).then((j) => j.listenerId); }
}

// ---------------------------------------------------------------- checks
export class Checks {
  constructor() { this.results = []; }
  add(name, ok, detail) {
    this.results.push({ name, ok: !!ok, detail });
    info(`${ok ? 'PASS' : 'FAIL'} ${name}: ${detail}`);
    return !!ok;
  }
  get failed() { return this.results.filter((r) => !r.ok).length; }
  get passed() { return this.results.filter((r) => r.ok).length; }
}

// Packets per second between two times, from listener snapshots ({at, stats}).
export function rateBetween(samples, fromMs, toMs) {
  const inWindow = samples.filter((s) => s.at >= fromMs && s.at <= toMs && s.stats.inbound);
  if (inWindow.length < 2) return null;
  const a = inWindow[0].stats.inbound;
  const b = inWindow[inWindow.length - 1].stats.inbound;
  const dt = (b.timestamp - a.timestamp) / 1000;
  if (dt <= 0) return null;
  return { rate: (b.packetsReceived - a.packetsReceived) / dt, seconds: dt, packets: b.packetsReceived - a.packetsReceived };
}

// The coturn session that allocated a relayed address (port on 127.0.0.1): its
// "new" line, which names the TLS method for TLS clients.
export function turnSessionFor(work, relayPort) {
  let lines;
  try { lines = fs.readFileSync(path.join(work, 'turnserver.log'), 'utf8').split('\n'); } catch { return null; }
  const at = lines.findIndex((l) => l.includes(`Local relay addr: 127.0.0.1:${relayPort}`));
  if (at < 0) return null;
  return lines.slice(at + 1, at + 12).find((l) => /session \d+: new,/.test(l)) ?? null;
}

export function offerFingerprint(sdp) {
  const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)/m.exec(sdp);
  return m ? { algorithm: m[1].toLowerCase(), value: m[2].toUpperCase() } : null;
}
