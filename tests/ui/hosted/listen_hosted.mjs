// Listener of the hosted-editor test: headless Chromium (the tests/e2e harness's playwright-core and
// listener page, served by the mock service) opens the plug-in's listen link, answers the plug-in's
// offer through the service, and checks that it hears 440 Hz on the left and 660 Hz on the right.
//
//   node listen_hosted.mjs WORK DONE_FILE
// Waits for DONE_FILE.url (written by the test once the Copy click gave it the link), writes "ok" or
// the reason of the failure into DONE_FILE.
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../e2e/package.json'));
const { chromium } = require('playwright-core');

const [work, doneFile] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const finish = (text) => {
  fs.writeFileSync(doneFile + '.tmp', text + '\n');
  fs.renameSync(doneFile + '.tmp', doneFile);
};

async function main() {
  let link = '';
  for (let i = 0; i < 600 && !link; i++) {
    if (fs.existsSync(doneFile + '.url')) link = fs.readFileSync(doneFile + '.url', 'utf8').trim();
    else await sleep(100);
  }
  if (!link) throw new Error('no listen link from the test');

  // Chromium trusts the test CA through an NSS database in its own HOME.
  const home = fs.mkdtempSync(path.join(work, 'chromium-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  for (const args of [['-N', '-d', `sql:${db}`, '--empty-password'],
    ['-A', '-d', `sql:${db}`, '-n', 'Torvel hosted test CA', '-t', 'C,,', '-i', path.join(work, 'ca.pem')]]) {
    const r = spawnSync('certutil', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`certutil failed: ${r.stderr}`);
  }

  // Playwright starts Chromium in a session of its own, and on a busy machine the kernel can keep a
  // new session's processes waiting seconds for each start: beside four spinning processes on two
  // cores its launch took from 47 s to over two minutes. Hence minutes, not seconds, for its steps.
  const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: process.env.TV_E2E_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    timeout: 120000,
    args: ['--headless', '--no-sandbox', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await context.newPage();
    await page.goto(link, { timeout: 60000 });
    // The page behind the link joins, waits for the offer and answers by itself.
    await page.waitForFunction(() => window.tvPage && (window.tvPage.result || window.tvPage.error), null,
      { timeout: 120000 });
    const error = await page.evaluate(() => window.tvPage.error);
    if (error) throw new Error(error);
    await page.evaluate(() => window.tvListener.waitForState('connected', 60000));

    let last = null;
    for (let i = 0; i < 120; i++) {
      await sleep(250);
      const s = await page.evaluate(() => window.tvListener.spectrum());
      if (s.available && s.channels.length === 2) {
        last = s;
        if (Math.abs(s.channels[0].peakHz - 440) < 12 && Math.abs(s.channels[1].peakHz - 660) < 12) return 'ok';
      }
    }
    return last ? `heard ${last.channels[0].peakHz.toFixed(1)} Hz / ${last.channels[1].peakHz.toFixed(1)} Hz`
      : 'no audio analysed';
  } finally {
    await context.close();
  }
}

main().then(finish, (e) => finish('listener failed: ' + (e.stack || e)));
