import { describe, expect, test } from 'vitest';
import { defaultState } from '../../src/lib/backend.js';
import {
  controls,
  errorText,
  firstLine,
  formChanged,
  installLabel,
  megabytes,
  percent,
  progressAmount,
  showsProgress,
  stateBadge,
} from '../../src/lib/rules.js';

const state = (fields = {}) => ({ ...defaultState(), ...fields });
const ready = { loaded: true, calling: false, chosenMode: 'internet', lanEntry: '' };

describe('state badge', () => {
  test.each([
    [{ gameRunning: true, busy: 'client', clientUpdate: true, canLaunch: true }, 'Im Flug'],
    [{ busy: 'directory', clientUpdate: true, canLaunch: true }, 'Aktion läuft'],
    [{ clientUpdate: true, canLaunch: true }, 'Update verfügbar'],
    [{ canLaunch: true }, 'Startbereit'],
    [{}, 'Nicht installiert'],
  ])('%o → %s', (fields, badge) => {
    expect(stateBadge(state(fields))).toBe(badge);
  });
});

describe('percent', () => {
  test.each([
    [0, 0, null],
    [5, 0, null],
    [0, 100, 0],
    [1048576, 3145728, 100 / 3],
    [3145728, 3145728, 100],
    [4000, 3000, 100],
  ])('%i of %i → %s', (written, total, expected) => {
    const value = percent(state({ written, total }));
    if (expected === null) expect(value).toBeNull();
    else expect(value).toBeCloseTo(expected, 9);
  });
});

describe('megabytes in German number format', () => {
  test.each([
    [0, '0 MB'],
    [1048576, '1 MB'],
    [1572864, '1,5 MB'],
    [3145728, '3 MB'],
    [1048575, '1 MB'],
    // 1.04 MB is shown without its second decimal, 1.96 MB rounds up to a whole number.
    [Math.round(1.04 * 1048576), '1 MB'],
    [Math.round(1.96 * 1048576), '2 MB'],
    // Nothing above zero reads "0 MB": kilobytes below a megabyte, bytes below a kilobyte.
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 kB'],
    [52428, '51 kB'],
    [104857, '102 kB'],
    [1048063, '1.023 kB'],
    [1048064, '1 MB'],
    [1024 * 1048576, '1.024 MB'],
    [1234567 * 1048576 + 524288, '1.234.567,5 MB'],
  ])('%i bytes → %s', (bytes, text) => {
    expect(megabytes(bytes)).toBe(text);
  });

  test.each([
    [{ written: 1048576, total: 3145728 }, '1 MB / 3 MB'],
    [{ written: 0, total: 3145728 }, 'Bitte warten … / 3 MB'],
    [{ written: 0, total: 0 }, 'Bitte warten …'],
    [{ written: 1572864, total: 0 }, '1,5 MB'],
  ])('progress amount %o → %s', (fields, text) => {
    expect(progressAmount(state(fields))).toBe(text);
  });
});

describe('error text', () => {
  test.each([
    ['', '', ''],
    ['', 'Launcher-Fehler', 'Launcher-Fehler'],
    ['Error: Seitenfehler', 'Launcher-Fehler', 'Error: Seitenfehler'],
    ['Error: Seitenfehler', '', 'Error: Seitenfehler'],
  ])('call error %j, snapshot error %j → %j', (callError, error, text) => {
    expect(errorText(callError, state({ error }))).toBe(text);
  });

  test('the summary is the first line only', () => {
    expect(firstLine('Erste Zeile\nzweite\ndritte')).toBe('Erste Zeile');
    expect(firstLine('Erste Zeile\r\nzweite')).toBe('Erste Zeile');
    expect(firstLine('eine')).toBe('eine');
  });
});

test('the progress section stays hidden while idle and during the folder dialog', () => {
  expect(showsProgress(state({ busy: '' }))).toBe(false);
  expect(showsProgress(state({ busy: 'directory' }))).toBe(false);
  expect(showsProgress(state({ busy: 'client' }))).toBe(true);
  expect(showsProgress(state({ busy: 'launcher' }))).toBe(true);
});

test.each([
  [{ clientVersion: '', networkMode: 'lan', clientSwitch: true }, 'Spiel installieren'],
  [{ clientVersion: '2.0.0', networkMode: 'lan', clientSwitch: true }, 'LAN-Stand installieren'],
  [{ clientVersion: '2.0.0', networkMode: 'internet', clientSwitch: true }, 'Internet-Stand installieren'],
  [{ clientVersion: '2.0.0', networkMode: 'internet' }, 'Spiel aktualisieren'],
])('install button %o reads %s', (fields, label) => {
  expect(installLabel(state(fields))).toBe(label);
});

describe('enable rules', () => {
  // Every control that can be disabled, in the order the result lists them.
  const names = ['retry', 'networkForm', 'chooseDir', 'save', 'install', 'start', 'updateLauncher'];
  const anything = { clientUpdate: true, canLaunch: true, launcherUpdate: true };
  const enabled = (fields, page = {}) => {
    const c = controls(state({ ...anything, ...fields }), { ...ready, chosenMode: 'lan', ...page });
    return names.filter((n) => c[n]);
  };

  test.each([
    ['idle with everything on offer', {}, {}, names],
    ['before the first snapshot', {}, { loaded: false }, []],
    ['while the page calls', {}, { calling: true }, []],
    ['during an operation', { busy: 'client' }, {}, []],
    ['during the folder dialog', { busy: 'directory' }, {}, []],
    ['while the game runs', { gameRunning: true }, {}, ['retry']],
    ['while checking', { checking: true }, {}, ['networkForm', 'chooseDir', 'save', 'start']],
    ['nothing on offer', { clientUpdate: false, canLaunch: false, launcherUpdate: false }, {}, ['retry', 'networkForm', 'chooseDir', 'save']],
    ['a switch alone offers the install', { clientUpdate: false, clientSwitch: true }, {}, names],
    ['unchanged form', { networkMode: 'lan', lanManifestURL: 'http://lan/m.json' }, { lanEntry: 'http://lan/m.json' }, names.filter((n) => n !== 'save')],
  ])('%s', (_, fields, page, expected) => {
    expect(enabled(fields, page)).toEqual(expected);
  });
});

describe('form changed', () => {
  const saved = state({ networkMode: 'lan', lanManifestURL: 'http://lan.example:8088/manifest.json' });
  test.each([
    ['same mode and address', 'lan', 'http://lan.example:8088/manifest.json', false],
    ['blanks around the same address', 'lan', '  http://lan.example:8088/manifest.json \t', false],
    ['another address', 'lan', 'http://other.example:8088/manifest.json', true],
    ['an emptied address', 'lan', '   ', true],
    ['another mode', 'internet', 'http://lan.example:8088/manifest.json', true],
  ])('%s', (_, chosenMode, lanEntry, changed) => {
    expect(formChanged(saved, { chosenMode, lanEntry })).toBe(changed);
  });

  test('in internet mode the address does not count', () => {
    const internet = state({ networkMode: 'internet', lanManifestURL: 'http://a/m.json' });
    expect(formChanged(internet, { chosenMode: 'internet', lanEntry: 'http://b/m.json' })).toBe(false);
  });
});
