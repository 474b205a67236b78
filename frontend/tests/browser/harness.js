// Runs the built page in Debian's Chromium: a loopback file server for the dist folder, one
// browser per test file with a throw-away profile, and a stand-in for the launcher's binding.

import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(process.env.ORVN_PAGE_DIST ?? path.join(here, '../../dist'));
export const screenshotDir = path.resolve(
  process.env.ORVN_PAGE_SCREENSHOTS ?? path.join(distDir, '../screenshots'),
);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

/** Serves the dist folder on 127.0.0.1 under the policy the window enforces: only own files. */
function serve() {
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(distDir, name === '/' ? 'index.html' : name);
    if (!file.startsWith(distDir + path.sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self'",
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

/** Starts the server and the browser; `close` removes the profile folder again. */
export async function startBrowser() {
  statSync(path.join(distDir, 'index.html')); // a clear failure when the page was not built
  mkdirSync(screenshotDir, { recursive: true });
  const server = await serve();
  const profile = mkdtempSync(path.join(tmpdir(), 'orvn-page-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.ORVN_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1000, height: 760 },
      timeout: 30000,
    });
  } catch (err) {
    server.close();
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    url,
    context,
    async close() {
      await context.close().catch(() => {});
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Every key of a launcher snapshot, as the window sends it. */
export function launcherState(fields = {}) {
  return {
    networkMode: 'internet',
    lanManifestURL: 'http://orvane-lan.test:8088/manifest.json',
    manifestURL: 'https://updates.orvane.test/manifest.json',
    launcherVersion: '0.6.2',
    launcherAvailable: '0.6.2',
    clientVersion: '1.4.0',
    clientAvailable: '1.4.0',
    installDir: '/home/pilot/.config/orvane/client',
    platform: 'linux-amd64',
    launcherUpdate: false,
    clientSwitch: false,
    clientUpdate: false,
    canLaunch: true,
    checking: false,
    online: true,
    busy: '',
    phase: '',
    written: 0,
    total: 0,
    canCancel: false,
    gameRunning: false,
    lastChecked: '09:41',
    message: 'Bereit für den nächsten Flug.',
    error: '',
    launcherError: '',
    clientError: '',
    ...fields,
  };
}

/** The figures a launcher with the extra operations sends beside its state. */
export function launcherDetails(fields = {}) {
  return {
    downloadBytes: -1,
    downloadIsDelta: false,
    archiveBytes: -1,
    freeBytes: -1,
    downloadLimit: 0,
    repairAvailable: false,
    repairing: false,
    ...fields,
  };
}

// Runs in the page before its own script: the bound object the window would provide. Each
// call is recorded; the test steers answers through window.__fake. With `eightOnly` the
// binding is that of a launcher before GetDetails, SetDownloadLimit and RepairClient.
function installFakeLauncher({ initial, details, eightOnly }) {
  const operations = [
    'GetState', 'CheckUpdates', 'InstallClient', 'Cancel',
    'LaunchClient', 'ChooseInstallDir', 'SaveNetwork', 'UpdateLauncher',
  ];
  if (!eightOnly) operations.push('GetDetails', 'SetDownloadLimit', 'RepairClient');
  const fake = {
    state: initial,
    details,
    detailPatches: {}, // operation → fields merged into the details when it answers
    progress: null, // (state) => void: run on the state before each GetState answer
    calls: [],
    open: 0,
    maxOpenPolls: 0,
    failures: {}, // operation → error text
    hold: {}, // operation → true: answers wait for release()
    held: [],
    patches: {}, // operation → fields merged into the state when it answers
    delay: 0,
    release() {
      for (const finish of fake.held.splice(0)) finish();
    },
    answered: () => fake.calls.filter((c) => c.op === 'GetState' && c.end !== null).length,
  };
  const call = (op, args) =>
    new Promise((resolve, reject) => {
      const record = { op, args, start: performance.now(), end: null };
      fake.calls.push(record);
      if (op === 'GetState') fake.maxOpenPolls = Math.max(fake.maxOpenPolls, ++fake.open);
      const finish = () => {
        if (op === 'GetState') fake.open--;
        record.end = performance.now();
        if (fake.failures[op] !== undefined) {
          reject(new Error(fake.failures[op]));
          return;
        }
        Object.assign(fake.state, fake.patches[op] ?? {});
        Object.assign(fake.details, fake.detailPatches[op] ?? {});
        if (op === 'GetState' && fake.progress) fake.progress(fake.state);
        if (op === 'GetState') resolve(structuredClone(fake.state));
        else if (op === 'GetDetails') resolve(structuredClone(fake.details));
        else resolve(undefined);
      };
      if (fake.hold[op]) fake.held.push(finish);
      else setTimeout(finish, op === 'GetState' ? fake.delay : 0);
    });
  window.__fake = fake;
  window.orvn = { App: Object.fromEntries(operations.map((op) => [op, (...args) => call(op, args)])) };
}

/**
 * Opens the page. With `state` a fake launcher answers, with `details` (launcherDetails) as
 * its extra figures, or with the eight operations only when `eightOnly`; with `hold` its
 * first answers wait; with `clock` the page's timers and clocks are fake from the start
 * (page.clock). Without `state` no binding exists and the page shows its design preview.
 */
export async function openPage(browser, { state, details, eightOnly, hold, viewport, clock } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`Skriptfehler: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/favicon/.test(msg.location()?.url ?? '')) problems.push(msg.text());
  });
  if (viewport) await page.setViewportSize(viewport);
  if (clock) await page.clock.install();
  if (state) {
    await page.addInitScript(installFakeLauncher, {
      initial: state,
      details: details ?? launcherDetails(),
      eightOnly: eightOnly === true,
    });
    if (hold) await page.addInitScript(() => (window.__fake.hold.GetState = true));
  }
  await page.goto(browser.url);
  return { page, problems };
}

export const fake = {
  set: (page, fields) => page.evaluate((f) => Object.assign(window.__fake.state, f), fields),
  setDetails: (page, fields) => page.evaluate((f) => Object.assign(window.__fake.details, f), fields),
  calls: (page, op) =>
    page.evaluate((o) => window.__fake.calls.filter((c) => !o || c.op === o), op),
  steer: (page, fn, arg) => page.evaluate(fn, arg),
};

/** Retries an assertion until it holds, for what the page shows after its next poll. */
export async function eventually(check, timeout = 5000) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > until) throw err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}
