// The demo behind scripts/demo.sh: the local mock signaling service on a throw-away test
// CA, the plug-in's processor in tv_e2e_plugin_host at real-time pace (the 440/660 Hz test
// tone, or a WAV file), and one Chromium listener on the link the plug-in reports. Headless,
// it prints what the listener hears every second; with --window (a display is there) the
// listener page is shown and plays out loud. Ctrl-C stops the stream: the host's processor
// stops streaming and deletes the session at the service, which is confirmed from the
// service's request log.
//
//   node demo.mjs --host PATH --work DIR [--wav FILE] [--window] [--seconds N]

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { sleep, withTimeout, makeBrowserHome, gotoPage, startMockService, CHROMIUM_ARGS } from './harness.mjs';

function parseArgs(argv) {
  const args = { window: false, seconds: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--host') args.host = next();
    else if (a === '--work') args.work = next();
    else if (a === '--wav') args.wav = next();
    else if (a === '--window') args.window = true;
    else if (a === '--seconds') args.seconds = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.host || !args.work) throw new Error('--host and --work are required');
  return args;
}

const say = (...a) => console.log('[demo]', ...a);

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const cleanups = [];
  let stopping = false;
  let wake = () => {};
  const stopped = new Promise((r) => { wake = r; });
  const stop = () => { if (!stopping) { stopping = true; say('stopping...'); wake(); } };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);

  try {
    const mock = await startMockService(args.work, { detached: true });
    cleanups.push(() => mock.stop());
    say('signaling service (local mock) at', mock.base);

    const hostArgs = ['--service', mock.base, '--ca-file', path.join(args.work, 'ca.pem')];
    if (args.wav) hostArgs.push('--wav', path.resolve(args.wav));
    const hostHome = fs.mkdtempSync(path.join(args.work, 'host-home-'));
    // Its own process group: the terminal's Ctrl-C reaches this script, which stops the host in order.
    const host = spawn(args.host, hostArgs, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, HOME: hostHome }, detached: true });
    host.stdin.on('error', () => {});
    host.stderr.pipe(fs.createWriteStream(path.join(args.work, 'host.log')));
    const hostExit = new Promise((r) => host.on('exit', (code, signal) => r({ code, signal })));
    cleanups.unshift(() => { if (host.exitCode === null) host.kill('SIGKILL'); });
    let link = '';
    let linkSeen;
    const linkReady = new Promise((r) => { linkSeen = r; });
    readline.createInterface({ input: host.stdout }).on('line', (line) => {
      if (line.startsWith('link ')) {
        link = line.slice(5);
        if (link) linkSeen(link);
      }
      if (/^(ready|state|link|connected|standby) /.test(line)) say('plug-in:', line);
    });
    await withTimeout(Promise.race([linkReady, hostExit.then((e) => { throw new Error(`host exited ${JSON.stringify(e)}`); })]),
      30000, 'the listen link');
    say('listen link:', link);

    const home = makeBrowserHome(args.work);
    const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
      executablePath: process.env.TV_E2E_CHROMIUM || '/usr/bin/chromium',
      headless: !args.window,
      env: { ...process.env, HOME: home },
      timeout: 30000,
      args: [...(args.window ? [] : ['--headless']), ...CHROMIUM_ARGS],
    });
    cleanups.unshift(() => context.close());
    const page = context.pages()[0] || await context.newPage();
    await gotoPage(page, link);
    say(args.window ? 'listener window open; Ctrl-C ends the demo' : 'headless listener; Ctrl-C ends the demo');

    const started = Date.now();
    while (!stopping) {
      await Promise.race([sleep(1000), stopped]);
      if (stopping) break;
      const line = await page.evaluate(() => (window.tvPage ? (window.tvPage.error ? `error ${window.tvPage.error}`
        : window.tvPage.phase === 'answered' ? window.tvPage.summary() : window.tvPage.phase) : 'loading'))
        .catch((e) => `page: ${e.message}`);
      say(`listener ${(((Date.now() - started) / 1000) | 0).toString().padStart(4)} s:`, line);
      if (args.seconds > 0 && Date.now() - started >= args.seconds * 1000) stop();
    }

    // Quit the host: its processor stops streaming and deletes the session before it exits.
    const mark = (await mock.api.requests(0, 0)).pop()?.seq ?? 0;
    host.stdin.write('quit\n');
    const ended = await withTimeout(hostExit, 15000, 'the host to quit').catch(() => null);
    const sid = link.split('/').pop();
    const del = (await mock.api.requests(mark, 0)).find((e) => e.method === 'DELETE' && e.target === `/session/${sid}`);
    say(`plug-in stopped (${ended ? `exit ${ended.code}` : 'killed'}); session ${del ? 'deleted at the service' : 'NOT deleted'}`);
    return ended && ended.code === 0 && del ? 0 : 1;
  } finally {
    for (const c of cleanups) {
      try { await c(); } catch { /* best effort */ }
    }
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error('[demo] failed:', e.stack || e);
  process.exit(1);
});

