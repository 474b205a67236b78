import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { defaultState, operations } from '../../src/lib/backend.js';
import { limitEntryText, Page } from '../../src/lib/page.svelte.js';

// A launcher stand-in whose answers the test releases one by one.
function scriptedLauncher() {
  const pending = [];
  const calls = [];
  const api = new Proxy(
    {},
    {
      get: (_, op) =>
        (...args) =>
          new Promise((resolve, reject) => {
            calls.push({ op, args });
            pending.push({ op, resolve, reject });
          }),
    },
  );
  const next = (op) => {
    const i = pending.findIndex((p) => p.op === op);
    if (i < 0) throw new Error(`no pending ${op}`);
    return pending.splice(i, 1)[0];
  };
  return {
    api,
    calls,
    pending,
    answer: async (op, value) => {
      next(op).resolve(value);
      await vi.advanceTimersByTimeAsync(0);
    },
    fail: async (op, text) => {
      next(op).reject(new Error(text));
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

const snapshot = (fields = {}) => ({ ...defaultState(), launcherVersion: '0.6.2', ...fields });
const count = (calls, op) => calls.filter((c) => c.op === op).length;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('polling', () => {
  test('asks again 500 ms after each answer, never while a request is open', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start();
    expect(count(l.calls, 'GetState')).toBe(1);

    // A slow answer holds the next request back however long it takes.
    await vi.advanceTimersByTimeAsync(3000);
    expect(count(l.calls, 'GetState')).toBe(1);
    await l.answer('GetState', snapshot());
    await vi.advanceTimersByTimeAsync(499);
    expect(count(l.calls, 'GetState')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count(l.calls, 'GetState')).toBe(2);

    // A failure keeps the same pace.
    await l.fail('GetState', 'kaputt');
    await vi.advanceTimersByTimeAsync(500);
    expect(count(l.calls, 'GetState')).toBe(3);
    page.stop();
  });

  test('stops when torn down, and a late answer changes nothing', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start();
    await l.answer('GetState', snapshot({ message: 'erste' }));
    await vi.advanceTimersByTimeAsync(500);
    page.stop();
    await l.answer('GetState', snapshot({ message: 'zu spät' }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(count(l.calls, 'GetState')).toBe(2);
    expect(page.snapshot.message).toBe('erste');

    // A pending wait is cancelled as well.
    const m = scriptedLauncher();
    const other = new Page(m.api);
    other.start();
    await m.answer('GetState', snapshot());
    other.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count(m.calls, 'GetState')).toBe(1);
  });

  test('the network form is filled from the first snapshot only', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start();
    expect(page.loaded).toBe(false);
    await l.answer('GetState', snapshot({ networkMode: 'lan', lanManifestURL: 'http://lan/a.json' }));
    expect(page.loaded).toBe(true);
    expect([page.chosenMode, page.lanEntry]).toEqual(['lan', 'http://lan/a.json']);

    page.lanEntry = 'http://getippt';
    await vi.advanceTimersByTimeAsync(500);
    await l.answer('GetState', snapshot({ networkMode: 'internet', lanManifestURL: 'http://lan/b.json' }));
    expect([page.chosenMode, page.lanEntry]).toEqual(['lan', 'http://getippt']);
    expect(page.snapshot.networkMode).toBe('internet');
    page.stop();
  });
});

describe('actions', () => {
  test('a failed poll stays visible until the next action clears it', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start();
    await l.fail('GetState', 'Verbindung weg');
    expect(page.callError).toBe('Error: Verbindung weg');
    await vi.advanceTimersByTimeAsync(500);
    await l.answer('GetState', snapshot());
    expect(page.callError).toBe('Error: Verbindung weg');

    const action = page.act('CheckUpdates');
    expect(page.callError).toBe('');
    expect(page.calling).toBe(true);
    await l.answer('CheckUpdates');
    // Success refreshes at once, without waiting for the poll.
    expect(count(l.calls, 'GetState')).toBe(3);
    await l.answer('GetState', snapshot({ checking: true }));
    await action;
    expect(page.calling).toBe(false);
    expect(page.snapshot.checking).toBe(true);
    page.stop();
  });

  test.each([
    ['the operation', async (l) => l.fail('InstallClient', 'Bitte zuerst nach Updates suchen.'), 'Error: Bitte zuerst nach Updates suchen.'],
    ['the refresh after it', async (l) => { await l.answer('InstallClient'); await l.fail('GetState', 'weg'); }, 'Error: weg'],
  ])('a failure of %s becomes the call error and ends calling', async (_, run, text) => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    const action = page.act('InstallClient');
    await run(l);
    await action;
    expect(page.callError).toBe(text);
    expect(page.calling).toBe(false);
  });

  test('saving sends the form exactly as typed and keeps it', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    const first = page.refresh();
    await l.answer('GetState', snapshot());
    await first;
    page.chosenMode = 'lan';
    page.lanEntry = '  http://lan.example:8088/manifest.json ';
    const action = page.saveNetwork();
    expect(l.calls.at(-1)).toEqual({ op: 'SaveNetwork', args: ['lan', '  http://lan.example:8088/manifest.json '] });
    await l.answer('SaveNetwork');
    await l.answer('GetState', snapshot({ networkMode: 'lan', lanManifestURL: 'http://lan.example:8088/manifest.json' }));
    await action;
    expect(page.lanEntry).toBe('  http://lan.example:8088/manifest.json ');
  });

  test.each([
    ['answer', (poll) => poll.resolve(snapshot({ gameRunning: false }))],
    ['failure', (poll) => poll.reject(new Error('alt'))],
  ])('an older poll\'s %s never replaces the answer to the refresh after an action', async (_, settle) => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start(); // this poll stays open
    const action = page.act('LaunchClient');
    await l.answer('LaunchClient');
    // The refresh after the action answers first; the older poll arrives later.
    const [poll, afterAction] = l.pending.filter((p) => p.op === 'GetState');
    afterAction.resolve(snapshot({ gameRunning: true }));
    await vi.advanceTimersByTimeAsync(0);
    await action;
    settle(poll);
    await vi.advanceTimersByTimeAsync(0);
    expect(page.snapshot.gameRunning).toBe(true);
    expect(page.callError).toBe('');
    page.stop();
  });
});

describe('figures beside the state', () => {
  const details = (fields = {}) => ({ downloadBytes: -1, freeBytes: -1, downloadLimit: 0, ...fields });

  test('asked for at start, every fourth poll, when a check ends and after an action, one at a time', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.start();
    expect(count(l.calls, 'GetDetails')).toBe(1);
    await l.answer('GetState', snapshot());
    // Still open: the next polls do not ask again.
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(500);
      await l.answer('GetState', snapshot());
    }
    expect(count(l.calls, 'GetDetails')).toBe(1);
    await l.answer('GetDetails', details({ downloadLimit: 2621440 }));
    expect(page.details.downloadLimit).toBe(2621440);
    expect(page.limitEntry).toBe('2,5');

    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(500);
      await l.answer('GetState', snapshot());
    }
    expect(count(l.calls, 'GetDetails')).toBe(2);
    await l.answer('GetDetails', details({ downloadLimit: 1000000 }));
    // What the user may have typed is not overwritten by later answers.
    expect(page.limitEntry).toBe('2,5');

    await vi.advanceTimersByTimeAsync(500);
    await l.answer('GetState', snapshot({ checking: true }));
    expect(count(l.calls, 'GetDetails')).toBe(3);
    await l.answer('GetDetails', details());
    await vi.advanceTimersByTimeAsync(500);
    await l.answer('GetState', snapshot({ checking: false }));
    expect(count(l.calls, 'GetDetails')).toBe(4);
    await l.fail('GetDetails', 'weg');
    // A failed request keeps the figures and shows no error.
    expect(page.details).toEqual(details());
    expect(page.callError).toBe('');

    const action = page.act('CheckUpdates');
    await l.answer('CheckUpdates');
    await l.answer('GetState', snapshot());
    await action;
    expect(count(l.calls, 'GetDetails')).toBe(5);
    page.stop();
  });

  test('a binding of the eight is never asked for them', async () => {
    const l = scriptedLauncher();
    const eight = Object.fromEntries(operations.map((op) => [op, (...args) => l.api[op](...args)]));
    const page = new Page(eight);
    expect(page.extras).toEqual({ details: false, limit: false, repair: false });
    page.start();
    await l.answer('GetState', snapshot({ checking: true }));
    await vi.advanceTimersByTimeAsync(500);
    await l.answer('GetState', snapshot({ busy: 'client' }));
    const action = page.act('Cancel');
    await l.answer('Cancel');
    await l.answer('GetState', snapshot());
    await action;
    expect(l.calls.map((c) => c.op)).not.toContain('GetDetails');
    expect(page.details).toBe(null);
    page.stop();
  });

  test('a saved limit refills the form from the launcher; a refused one keeps what was typed', async () => {
    const l = scriptedLauncher();
    const page = new Page(l.api);
    page.limitEntry = ' 2,50 ';
    let saving = page.saveLimit();
    expect(l.calls.at(-1)).toEqual({ op: 'SetDownloadLimit', args: ['2,50'] });
    await l.answer('SetDownloadLimit');
    await l.answer('GetState', snapshot());
    await l.answer('GetDetails', details({ downloadLimit: 2621440 }));
    await saving;
    expect(page.limitEntry).toBe('2,5');

    page.limitEntry = '-1';
    saving = page.saveLimit();
    await l.fail('SetDownloadLimit', 'Ungültiges Download-Limit');
    await saving;
    expect(page.callError).toBe('Error: Ungültiges Download-Limit');
    expect(page.limitEntry).toBe('-1');
  });

  test.each([
    [0, ''],
    [-1, ''],
    [5242880, '5'],
    [2621440, '2,5'],
    [1294467, '1,23'],
  ])('a limit of %d B/s reads "%s" in the form', (limit, entry) => {
    expect(limitEntryText(limit)).toBe(entry);
  });
});
