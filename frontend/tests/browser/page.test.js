// The built page in a real browser, against a stand-in launcher that records every call.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, fake, launcherDetails, launcherState, openPage, screenshot, startBrowser } from './harness.js';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page for one test and checks, when the test ends, that the page ran without a
// script error or a blocked file.
async function withPage(t, options, body) {
  const { page, problems } = await openPage(browser, options);
  t.after(() => page.close());
  await body(page);
  assert.deepEqual(problems, []);
}

// Waits until the page has received `count` more snapshots.
async function polls(page, count) {
  const target = (await page.evaluate(() => window.__fake.answered())) + count;
  await page.waitForFunction((n) => window.__fake.answered() >= n, target);
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const text = (page, selector) => page.locator(selector).innerText();
const isDisabled = (locator) => locator.isDisabled();
const actionButtons = (page) => [
  button(page, 'Übernehmen & prüfen'),
  page.getByRole('button', { name: /installieren|aktualisieren/i }).first(),
  page.getByRole('button', { name: /^SPIEL/ }),
  button(page, 'Ordner wählen'),
  button(page, 'Aktualisieren & neu starten'),
];

const nothingEnabled = {
  save: false, install: false, start: false, chooseDir: false, updateLauncher: false,
  mode: false, retry: false,
};

async function assertEnabled(page, expected) {
  const names = ['save', 'install', 'start', 'chooseDir', 'updateLauncher'];
  const buttons = actionButtons(page);
  const actual = {};
  for (const [i, name] of names.entries()) actual[name] = !(await isDisabled(buttons[i]));
  actual.mode = !(await page.getByRole('combobox', { name: 'Netzwerkmodus' }).isDisabled());
  actual.retry = !(await button(page, 'Erneut prüfen').isDisabled());
  assert.deepEqual(actual, expected);
}

test('before the first snapshot the page shows its start state with every control disabled', async (t) => {
  await withPage(t, { state: launcherState(), hold: true }, async (page) => {
    await page.getByText('Dein nächster Einsatz wartet.').waitFor();
    assert.equal(await text(page, '.launcher-versions'), 'Installiert … / Verfügbar Unbekannt');
    assert.equal(await text(page, '.badge'), 'Nicht installiert');
    assert.match(await text(page, '.versions'), /INSTALLIERT\s+Nicht installiert[\s\S]*VERFÜGBAR\s+Unbekannt/);
    assert.equal(await text(page, '.install-dir-path'), 'Wird ermittelt …');
    assert.equal(await text(page, '.connection'), 'Offline');
    assert.equal(await text(page, '.last-checked'), 'Noch keine erfolgreiche Update-Prüfung');
    assert.equal(await page.locator('.preview-banner').count(), 0);
    await assertEnabled(page, nothingEnabled);
    await screenshot(page, 'start');

    await fake.steer(page, () => {
      window.__fake.hold.GetState = false;
      window.__fake.release();
    });
    await eventually(async () => assert.equal(await text(page, '.badge'), 'Startbereit'));
    assert.equal(await text(page, '.connection'), 'Verbindung hergestellt');
  });
});

test('polls 500 ms after each answer, one request at a time', async (t) => {
  await withPage(t, { state: launcherState() }, async (page) => {
    // Slow answers: a fixed timer would start the next request before this one ended.
    await fake.steer(page, () => (window.__fake.delay = 300));
    await page.waitForFunction(() => window.__fake.calls.length >= 5, null, { timeout: 15000 });
    const calls = await fake.calls(page, 'GetState');
    assert.equal(await page.evaluate(() => window.__fake.maxOpenPolls), 1);
    for (let i = 1; i < calls.length; i++) {
      if (calls[i - 1].end === null) break;
      assert.ok(calls[i].start - calls[i - 1].end >= 495, `Abstand ${calls[i].start - calls[i - 1].end} ms`);
    }
  });
});

test('a download shows its progress and can be cancelled', async (t) => {
  const downloading = launcherState({
    busy: 'client',
    phase: 'Client wird heruntergeladen',
    written: 0,
    total: 0,
    canCancel: true,
    clientUpdate: true,
    clientAvailable: '1.5.0',
  });
  await withPage(t, { state: downloading }, async (page) => {
    const bar = page.getByRole('progressbar', { name: 'Client wird heruntergeladen' });
    await bar.waitFor();
    // Size unknown: no value, no percent, and a waiting text.
    assert.equal(await bar.getAttribute('value'), null);
    assert.equal(await page.locator('.progress-percent').count(), 0);
    assert.match(await text(page, '.progress'), /Orvane · Client wird heruntergeladen\s+Bitte warten …\s+Abbrechen/);

    await fake.set(page, { written: 1048576, total: 3145728 });
    await eventually(async () => assert.equal(await text(page, '.progress-percent'), '33 %'));
    assert.equal(Math.floor(await bar.evaluate((e) => e.value)), 33);
    assert.match(await text(page, '.progress'), /1 MB \/ 3 MB/);
    assert.equal(await page.getByRole('region', { name: 'Fortschritt' }).count(), 1);
    assert.equal(await text(page, '.badge'), 'Aktion läuft');
    await assertEnabled(page, nothingEnabled);
    await screenshot(page, 'download');

    await fake.steer(page, () => {
      window.__fake.patches.Cancel = { busy: '', phase: '', written: 0, total: 0, canCancel: false, message: 'Download abgebrochen.' };
    });
    await button(page, 'Abbrechen').click();
    await eventually(async () => assert.equal(await page.locator('.progress').count(), 0));
    assert.deepEqual((await fake.calls(page, 'Cancel')).map((c) => c.args), [[]]);
    assert.equal(await text(page, '.status'), '◇ Download abgebrochen.');
  });
});

test('screen readers get names and no decorative glyphs', async (t) => {
  const state = launcherState({ busy: 'client', phase: 'Client wird entpackt', canCancel: false, clientUpdate: true });
  await withPage(t, { state }, async (page) => {
    await page.locator('.progress').waitFor();
    const tree = await page.locator('body').ariaSnapshot();
    assert.match(tree, /banner: OVANTIS FLIGHT OPERATIONS/);
    for (const glyph of ['→', '↓', '↗', '↻', '◇']) assert.ok(!tree.includes(glyph), `${glyph} im Baum:\n${tree}`);
    assert.match(tree, /region "Fortschritt"/);
    assert.match(tree, /progressbar "Client wird entpackt"/);
    assert.match(tree, /combobox "Netzwerkmodus"/);
    assert.match(tree, /button "Spiel aktualisieren" \[disabled\]/);

    await fake.set(page, { busy: '', phase: '', message: 'Client wurde aktualisiert.' });
    await eventually(async () => assert.match(await page.locator('body').ariaSnapshot(), /status: Client wurde aktualisiert\./));
  });
});

test('the launcher update and the folder dialog are shown differently', async (t) => {
  await withPage(t, { state: launcherState({ busy: 'launcher', phase: 'Launcher wird installiert' }) }, async (page) => {
    await page.locator('.progress').waitFor();
    assert.match(await text(page, '.progress'), /^Launcher · Launcher wird installiert/);
    assert.equal(await page.locator('.progress button').count(), 0);

    await fake.set(page, { busy: 'directory', phase: '' });
    await eventually(async () => assert.equal(await page.locator('.progress').count(), 0));
    await assertEnabled(page, nothingEnabled);
  });
});

test('an error of several lines shows its first line until the details are opened', async (t) => {
  const error = 'Client konnte nicht installiert werden.\nZIP-Eintrag "bin/orvane": CRC falsch\nDetails im Protokoll';
  await withPage(t, { state: launcherState({ error }) }, async (page) => {
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal(await text(page, '.alert-summary'), 'Client konnte nicht installiert werden.');
    assert.equal(await page.locator('.alert-details').count(), 0);
    assert.equal(await page.locator('.status').count(), 0);

    // With the keyboard: the toggle is reachable and shows where the focus is.
    const toggle = button(page, 'Details anzeigen');
    await toggle.focus();
    await page.keyboard.press('Enter');
    await button(page, 'Details schließen').waitFor();
    assert.equal(await page.locator('.alert-details').innerText(), error);
    assert.equal(await button(page, 'Details schließen').getAttribute('aria-expanded'), 'true');
    await screenshot(page, 'error-details');

    await button(page, 'Details schließen').click();
    await button(page, 'Details anzeigen').waitFor();
    assert.equal(await page.locator('.alert-details').count(), 0);
  });
});

test('keyboard focus is outlined', async (t) => {
  await withPage(t, { state: launcherState() }, async (page) => {
    await eventually(async () => assert.equal(await button(page, 'Erneut prüfen').isDisabled(), false));
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement?.textContent?.includes('Erneut prüfen'))) break;
    }
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [document.activeElement.textContent.trim(), style.outlineStyle, style.outlineWidth, style.outlineColor];
    });
    assert.deepEqual(outline, ['↻ Erneut prüfen', 'solid', '2px', 'rgb(241, 211, 161)']);
  });
});

test('a failed poll stays visible until the next action', async (t) => {
  await withPage(t, { state: launcherState() }, async (page) => {
    await page.locator('.status').waitFor();
    await fake.steer(page, () => (window.__fake.failures.GetState = 'Verbindung zum Launcher verloren'));
    await eventually(async () => assert.equal(await text(page, '.alert-summary'), 'Error: Verbindung zum Launcher verloren'));

    await fake.steer(page, () => delete window.__fake.failures.GetState);
    await fake.set(page, { message: 'Wieder da.' });
    await polls(page, 2);
    assert.equal(await text(page, '.alert-summary'), 'Error: Verbindung zum Launcher verloren');

    await button(page, 'Erneut prüfen').click();
    await page.locator('.status').waitFor();
    assert.equal(await text(page, '.status'), '◇ Wieder da.');
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.equal((await fake.calls(page, 'CheckUpdates')).length, 1);
  });
});

test('a failed action shows the launcher\'s text', async (t) => {
  await withPage(t, { state: launcherState({ clientUpdate: true, clientAvailable: '1.5.0' }) }, async (page) => {
    await fake.steer(page, () => (window.__fake.failures.InstallClient = 'Bitte zuerst nach Updates suchen.'));
    await button(page, 'Spiel aktualisieren').click();
    await eventually(async () => assert.equal(await text(page, '.alert-summary'), 'Error: Bitte zuerst nach Updates suchen.'));
    assert.equal((await fake.calls(page, 'InstallClient')).length, 1);
  });
});

test('the LAN form: field while choosing, hint once saved, blanks sent as typed', async (t) => {
  const lanURL = 'http://orvane-lan.test:8088/manifest.json';
  await withPage(t, { state: launcherState({ lanManifestURL: lanURL }) }, async (page) => {
    const mode = page.getByRole('combobox', { name: 'Netzwerkmodus' });
    const save = button(page, 'Übernehmen & prüfen');
    const hint = page.getByText('Downloads nur vom LAN-Server.', { exact: false });
    await eventually(async () => assert.equal(await mode.isDisabled(), false));
    assert.equal(await page.getByLabel('LAN-Manifest').count(), 0);
    assert.equal(await save.isDisabled(), true);

    await mode.selectOption('lan');
    const field = page.getByLabel('LAN-Manifest');
    assert.equal(await field.inputValue(), lanURL);
    assert.equal(await field.getAttribute('placeholder'), 'http://orvane-update.local:8088/manifest.json');
    assert.equal(await hint.count(), 0);
    assert.equal(await save.isDisabled(), false);

    // The mode is the change; the address goes out with the blanks the user typed.
    await field.fill(`  ${lanURL} `);
    await fake.steer(page, (url) => {
      window.__fake.patches.SaveNetwork = { networkMode: 'lan', lanManifestURL: url, manifestURL: url };
    }, lanURL);
    await save.click();
    await hint.waitFor();
    assert.deepEqual((await fake.calls(page, 'SaveNetwork')).map((c) => c.args), [['lan', `  ${lanURL} `]]);
    assert.equal(await field.inputValue(), `  ${lanURL} `);
    await eventually(async () => assert.equal(await save.isDisabled(), true));
    await page.getByText('Update-Quelle').click();
    assert.equal(await text(page, '.source-url'), lanURL);
    await screenshot(page, 'lan-form');

    // Blanks around the saved address are no change; a new address is.
    await field.fill(`${lanURL}   `);
    assert.equal(await save.isDisabled(), true);
    await field.fill('http://192.168.1.20:8088/manifest.json');
    assert.equal(await save.isDisabled(), false);

    // Later snapshots never overwrite what the user typed.
    await fake.set(page, { lanManifestURL: 'http://anders.test/manifest.json' });
    await polls(page, 2);
    assert.equal(await field.inputValue(), 'http://192.168.1.20:8088/manifest.json');
  });
});

test('while the game runs only "Erneut prüfen" stays usable', async (t) => {
  const running = launcherState({
    gameRunning: true,
    clientUpdate: true,
    clientAvailable: '1.5.0',
    launcherUpdate: true,
    launcherAvailable: '0.7.0',
    message: 'Orvane läuft.',
  });
  await withPage(t, { state: running }, async (page) => {
    const start = button(page, 'SPIEL LÄUFT');
    await start.waitFor();
    assert.equal(await text(page, '.badge'), 'Im Flug');
    await assertEnabled(page, { ...nothingEnabled, retry: true });
    await screenshot(page, 'game-running');
    await button(page, 'Erneut prüfen').click();
    await eventually(async () => assert.equal((await fake.calls(page, 'CheckUpdates')).length, 1));
  });
});

test('an update check in progress and the launcher\'s reasons are shown', async (t) => {
  const checking = launcherState({
    checking: true,
    clientSwitch: true,
    clientUpdate: true,
    launcherUpdate: true,
    clientError: 'Kein Client für linux-amd64 im Manifest.',
    launcherError: 'Kein grafischer Launcher für linux-amd64 veröffentlicht.',
  });
  await withPage(t, { state: checking }, async (page) => {
    await eventually(async () => assert.equal(await text(page, '.connection'), 'Verbindung wird geprüft'));
    assert.match(await text(page, '.versions'), /VERFÜGBAR\s+Wird geprüft …/);
    assert.equal(await text(page, '.launcher-versions'), 'Installiert 0.6.2 / Verfügbar …');
    assert.equal(await text(page, '.last-checked'), 'Updates werden geprüft …');
    assert.equal(await text(page, '.inline-error'), 'Kein Client für linux-amd64 im Manifest.');
    await page.getByText('Der Stand dieser Quelle ersetzt die vorhandene Installation.').waitFor();
    await page.getByText('Kein grafischer Launcher für linux-amd64 veröffentlicht.').waitFor();
    // A check in progress holds back what depends on its outcome.
    await assertEnabled(page, { ...nothingEnabled, start: true, chooseDir: true, mode: true });
    assert.equal(await button(page, 'Internet-Stand installieren').count(), 1);
    await screenshot(page, 'checking');

    await fake.set(page, { checking: false, lastChecked: '10:05' });
    await eventually(async () => assert.equal(await text(page, '.last-checked'), 'Zuletzt geprüft: 10:05'));
    await assertEnabled(page, { ...nothingEnabled, install: true, start: true, chooseDir: true, updateLauncher: true, mode: true, retry: true });
  });
});

test('every enabled control calls its operation', async (t) => {
  const offers = launcherState({
    clientUpdate: true,
    clientAvailable: '1.5.0',
    launcherUpdate: true,
    launcherAvailable: '0.7.0',
  });
  await withPage(t, { state: offers }, async (page) => {
    await page.locator('.badge', { hasText: 'Update verfügbar' }).waitFor();
    await screenshot(page, 'ready');
    for (const [name, op] of [
      ['Spiel aktualisieren', 'InstallClient'],
      ['SPIEL STARTEN', 'LaunchClient'],
      ['Ordner wählen', 'ChooseInstallDir'],
      ['Aktualisieren & neu starten', 'UpdateLauncher'],
    ]) {
      await eventually(async () => assert.equal(await button(page, name).isDisabled(), false));
      await button(page, name).click();
      await eventually(async () => assert.deepEqual((await fake.calls(page, op)).map((c) => c.args), [[]]));
    }
  });
});

test('the design preview shows sample data and refuses every action', async (t) => {
  await withPage(t, {}, async (page) => {
    await page.getByText('DESIGNVORSCHAU · Beispieldaten · Keine Installation oder Downloads').waitFor();
    await eventually(async () => assert.equal(await text(page, '.platform'), 'Vorschau'));
    assert.equal(await text(page, '.launcher-versions'), 'Installiert 1.2.0 / Verfügbar 1.3.0');
    assert.equal(await text(page, '.status'), '◇ Bereit für den nächsten Flug.');
    await screenshot(page, 'preview');

    const refusal = 'Error: Designvorschau: Aktionen sind nur in der Desktop-App verfügbar.';
    for (const name of ['Erneut prüfen', 'Spiel aktualisieren', 'SPIEL STARTEN', 'Ordner wählen', 'Aktualisieren & neu starten']) {
      // Each action first clears the alert, then shows the refusal again.
      await button(page, name).click();
      await eventually(async () => assert.equal(await text(page, '.alert-summary'), refusal));
    }
    await page.getByRole('combobox', { name: 'Netzwerkmodus' }).selectOption('lan');
    await button(page, 'Übernehmen & prüfen').click();
    await eventually(async () => assert.equal(await text(page, '.alert-summary'), refusal));
    await screenshot(page, 'preview-refused');
  });
});

describe('narrow windows', () => {
  test('at 570 px the indicator, radar and platform are hidden and the controls stack', async (t) => {
    const longPath = `/home/pilot/${'Sehr-langer-Ordnername/'.repeat(6)}Orvane`;
    const state = launcherState({ clientUpdate: true, installDir: longPath });
    await withPage(t, { state, viewport: { width: 560, height: 900 } }, async (page) => {
      await eventually(async () => assert.equal(await button(page, 'Spiel aktualisieren').isDisabled(), false));
      for (const selector of ['.connection', '.radar', '.platform']) {
        assert.equal(await page.locator(selector).isVisible(), false, selector);
      }
      const install = await button(page, 'Spiel aktualisieren').boundingBox();
      const start = await button(page, 'SPIEL STARTEN').boundingBox();
      assert.ok(start.y >= install.y + install.height, 'Startknopf unter dem Installationsknopf');
      const path = await page.locator('.install-dir-path').boundingBox();
      const choose = await button(page, 'Ordner wählen').boundingBox();
      assert.ok(choose.y >= path.y + path.height, 'Ordnerknopf unter dem Pfad');
      // A long folder is cut on one line; the whole path is in the tooltip.
      assert.equal(await page.locator('.install-dir-path').getAttribute('title'), longPath);
      assert.ok(path.height < 30, 'Pfad auf einer Zeile');
      const line = await page.locator('.launcher-versions').boundingBox();
      const update = await button(page, 'Aktualisieren & neu starten').boundingBox();
      assert.ok(update.y >= line.y + line.height, 'Launcherknopf unter dem Text');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
      await screenshot(page, 'narrow-560');
    });
  });

  // The window's smallest size and a common large one: a started install shows its
  // progress and cancel button without the player scrolling.
  for (const viewport of [{ width: 760, height: 640 }, { width: 1280, height: 900 }]) {
    test(`at ${viewport.width}×${viewport.height} a started install's progress and cancel are in view`, async (t) => {
      const state = launcherState({
        clientUpdate: true,
        clientAvailable: '1.5.0',
        error: 'Die letzte Prüfung schlug fehl.',
        launcherAvailable: '',
        launcherError: 'Noch kein grafisches Launcher-Release veröffentlicht.',
      });
      await withPage(t, { state, viewport }, async (page) => {
        const install = button(page, 'Spiel aktualisieren');
        await eventually(async () => assert.equal(await install.isDisabled(), false));
        await fake.steer(page, () => {
          window.__fake.patches.InstallClient = {
            busy: 'client', phase: 'Client wird heruntergeladen', written: 1048576, total: 3145728, canCancel: true,
            error: '',
          };
        });
        await install.click();
        const bar = page.getByRole('progressbar', { name: 'Client wird heruntergeladen' });
        await bar.waitFor();
        const inView = (locator) =>
          locator.evaluate((e) => {
            const r = e.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
          });
        await eventually(async () => {
          assert.equal(await inView(bar), true, 'Fortschrittsbalken im Fenster');
          assert.equal(await inView(button(page, 'Abbrechen')), true, 'Abbrechen im Fenster');
        });
        await screenshot(page, `install-${viewport.width}x${viewport.height}`);

        // Scrolled back up, and the window made lower while it runs: still in view.
        await page.evaluate(() => scrollTo(0, 0));
        await page.setViewportSize({ width: viewport.width, height: 480 });
        await eventually(async () => {
          assert.equal(await inView(bar), true, 'Fortschrittsbalken im niedrigeren Fenster');
          assert.equal(await inView(button(page, 'Abbrechen')), true, 'Abbrechen im niedrigeren Fenster');
        });
      });
    });
  }

  test('at the window minimum of 760 px everything is shown side by side', async (t) => {
    await withPage(t, { state: launcherState(), viewport: { width: 760, height: 640 } }, async (page) => {
      await page.locator('.status').waitFor();
      for (const selector of ['.connection', '.radar', '.platform']) {
        assert.equal(await page.locator(selector).isVisible(), true, selector);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
      await screenshot(page, 'window-760');
    });
  });
});

describe('figures beside the state', () => {
  const MB = 1048576;

  test('a download shows its speed and time left once they can be told', async (t) => {
    const offer = launcherState({ clientUpdate: true, clientAvailable: '1.5.0' });
    await withPage(t, { state: offer, clock: true }, async (page) => {
      await page.clock.runFor(1000);
      // From now on 4 MB every second of the page's clock, whenever the page asks.
      await fake.steer(page, (rate) => {
        const since = performance.now();
        window.__fake.progress = (s) => {
          s.written = Math.min(s.total, Math.floor(((performance.now() - since) * rate) / 1000));
        };
      }, 4 * MB);
      await fake.set(page, { busy: 'client', phase: 'Herunterladen und Prüfen', total: 400 * MB, canCancel: true });
      await page.clock.runFor(1000);
      await page.locator('.progress').waitFor();
      assert.equal(await page.locator('.progress-rate').count(), 0);

      await page.clock.runFor(2000);
      await eventually(async () => assert.match(await text(page, '.progress-rate'), /^· 4,0 MB\/s · noch 1:3\d min$/));
      assert.match(await text(page, '.progress'), /\d+ MB \/ 400 MB · 4,0 MB\/s · noch 1:3\d min\s+Abbrechen/);
      await screenshot(page, 'download-speed');

      // Half the speed for a while: the figure follows, and so does the time left.
      await fake.steer(page, (rate) => {
        let last = performance.now();
        let written = window.__fake.state.written;
        window.__fake.progress = (s) => {
          const now = performance.now();
          written += Math.floor(((now - last) * rate) / 1000);
          last = now;
          s.written = Math.min(s.total, written);
        };
      }, 2 * MB);
      await page.clock.runFor(20000);
      await eventually(async () => assert.match(await text(page, '.progress-rate'), /^· 2,0 MB\/s · noch 2:\d\d min$/));

      await fake.set(page, { phase: 'Installieren', canCancel: false });
      await page.clock.runFor(1000);
      await eventually(async () => assert.equal(await page.locator('.progress-rate').count(), 0));
    });
  });

  test('the install button tells the download size and the free space', async (t) => {
    const offer = launcherState({ clientUpdate: true, clientAvailable: '1.5.0' });
    const details = launcherDetails({
      downloadBytes: 3.5 * MB,
      downloadIsDelta: true,
      archiveBytes: 300 * MB,
      freeBytes: 12345.6 * MB,
    });
    await withPage(t, { state: offer, details, viewport: { width: 760, height: 640 } }, async (page) => {
      await eventually(async () =>
        assert.equal(await text(page, '.game-sizes'), 'Download 3,5 MB (nur geänderte Dateien) · 12.345,6 MB frei'),
      );
      await screenshot(page, 'sizes-delta');

      // Whatever a check finds is shown once it ends.
      await fake.set(page, { checking: true });
      await eventually(async () => assert.equal(await text(page, '.game-sizes'), ''));
      await fake.setDetails(page, { downloadBytes: 300 * MB, downloadIsDelta: false, freeBytes: 104.9 * MB });
      await fake.set(page, { checking: false });
      await eventually(async () => assert.equal(await text(page, '.game-sizes'), 'Download 300 MB · 104,9 MB frei'));

      // Unknown figures stay out; nothing offered, no sizes.
      await fake.setDetails(page, { downloadBytes: -1, freeBytes: 2048 * MB });
      await button(page, 'Erneut prüfen').click();
      await eventually(async () => assert.equal(await text(page, '.game-sizes'), '2.048 MB frei'));
      await fake.set(page, { clientUpdate: false });
      await eventually(async () => assert.equal(await text(page, '.game-sizes'), ''));
    });
  });

  test('the download limit: prefilled, sent as typed, refusals shown like other errors', async (t) => {
    const downloading = launcherState({ busy: 'client', phase: 'Herunterladen und Prüfen', canCancel: true });
    await withPage(t, { state: downloading, details: launcherDetails({ downloadLimit: 2621440 }) }, async (page) => {
      const field = page.getByLabel('Download-Limit in MB/s');
      const save = button(page, 'Limit übernehmen');
      await eventually(async () => assert.equal(await field.inputValue(), '2,5'));
      // A running download follows a new limit, so the form stays usable during one.
      assert.equal(await save.isDisabled(), false);

      await fake.steer(page, () => (window.__fake.failures.SetDownloadLimit = 'Ungültiges Download-Limit: „schnell“'));
      await field.fill('schnell');
      await save.click();
      await eventually(async () =>
        assert.equal(await text(page, '.alert-summary'), 'Error: Ungültiges Download-Limit: „schnell“'),
      );
      assert.equal(await field.inputValue(), 'schnell');
      await screenshot(page, 'limit-refused');

      await fake.steer(page, () => {
        delete window.__fake.failures.SetDownloadLimit;
        window.__fake.detailPatches.SetDownloadLimit = { downloadLimit: 5242880 };
      });
      await field.fill(' 5 ');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal(await page.getByRole('alert').count(), 0));
      await eventually(async () => assert.equal(await field.inputValue(), '5'));

      await fake.steer(page, () => (window.__fake.detailPatches.SetDownloadLimit = { downloadLimit: 0 }));
      await field.fill('');
      await save.click();
      await eventually(async () =>
        assert.deepEqual((await fake.calls(page, 'SetDownloadLimit')).map((c) => c.args), [['schnell'], ['5'], ['']]),
      );
      await eventually(async () => assert.equal(await field.getAttribute('placeholder'), 'kein Limit'));
      assert.equal(await field.inputValue(), '');
    });
  });

  test('the repair control: offered when the launcher can, and its progress says what it does', async (t) => {
    await withPage(t, { state: launcherState(), details: launcherDetails() }, async (page) => {
      const repair = button(page, 'Dateien prüfen');
      await repair.waitFor();
      await polls(page, 1);
      assert.equal(await repair.isDisabled(), true);

      await fake.setDetails(page, { repairAvailable: true });
      await eventually(async () => assert.equal(await repair.isDisabled(), false), 8000);
      await fake.steer(page, () => {
        window.__fake.patches.RepairClient = { busy: 'client', phase: 'Vorbereiten', written: 100 * 1048576, total: 300 * 1048576 };
        window.__fake.detailPatches.RepairClient = { repairing: true, repairAvailable: false };
      });
      await repair.click();
      await eventually(async () => assert.match(await text(page, '.progress'), /^Orvane · Dateien werden geprüft\s+33 %\s+100 MB \/ 300 MB/));
      assert.equal(await page.getByRole('progressbar', { name: 'Dateien werden geprüft' }).count(), 1);
      assert.equal(await repair.isDisabled(), true);
      assert.deepEqual((await fake.calls(page, 'RepairClient')).map((c) => c.args), [[]]);
      await screenshot(page, 'repair-checking');

      await fake.set(page, { phase: 'Herunterladen und Prüfen', written: 0, total: 2 * 1048576 });
      await eventually(async () =>
        assert.match(await text(page, '.progress'), /^Orvane · Reparatur · Herunterladen und Prüfen/),
      );
    });
  });

  test('with a binding of the eight operations the page works without the extra parts', async (t) => {
    const offer = launcherState({ clientUpdate: true, clientAvailable: '1.5.0' });
    await withPage(t, { state: offer, eightOnly: true }, async (page) => {
      await page.locator('.badge', { hasText: 'Update verfügbar' }).waitFor();
      await polls(page, 2);
      assert.equal(await page.getByLabel('Download-Limit in MB/s').count(), 0);
      assert.equal(await button(page, 'Dateien prüfen').count(), 0);
      assert.equal(await page.locator('.game-sizes').count(), 0);
      await button(page, 'Spiel aktualisieren').click();
      await eventually(async () => assert.equal((await fake.calls(page, 'InstallClient')).length, 1));
      const used = new Set((await fake.calls(page)).map((c) => c.op));
      assert.deepEqual([...used].sort(), ['GetState', 'InstallClient']);
      await screenshot(page, 'eight-operations');
    });
  });
});
