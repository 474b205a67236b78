import { describe, expect, test } from 'vitest';
import { downloadPhase, speedText, timeLeftText, TransferRate } from '../../src/lib/transfer.js';

const MB = 1048576;
const downloading = (written, total = 100 * MB, fields = {}) => ({
  busy: 'client',
  phase: downloadPhase,
  written,
  total,
  ...fields,
});

// Feeds snapshots at the given times (ms) with the given byte counts.
function feed(rate, samples, fields) {
  for (const [at, written, total] of samples) rate.observe(downloading(written, total, fields), at);
}

describe('speed and time left', () => {
  test('says nothing until the download has run long enough, then the steady speed', () => {
    const rate = new TransferRate();
    feed(rate, [
      [0, 0],
      [500, 2 * MB],
      [1000, 4 * MB],
    ]);
    expect(rate.text(1000)).toBe('');
    // 4 MB/s for 20 s: 84 MB left takes 21 s.
    for (let t = 1500; t <= 20000; t += 500) rate.observe(downloading((t / 500) * 2 * MB), t);
    expect(rate.bytesPerSecond(20000)).toBeCloseTo(4 * MB, -3);
    expect(rate.text(20000)).toBe('4,0 MB/s · noch 5 s');
  });

  test('a single slow poll moves the figure only a little, a lasting change moves it all the way', () => {
    const rate = new TransferRate();
    let written = 0;
    let at = 0;
    const step = (ms, bytes) => {
      at += ms;
      written += bytes;
      rate.observe(downloading(written, 1000 * MB), at);
    };
    rate.observe(downloading(0, 1000 * MB), 0);
    for (let i = 0; i < 40; i++) step(500, 5 * MB);
    expect(rate.bytesPerSecond(at) / MB).toBeCloseTo(10, 1);
    // One answer a whole second late, with nothing new: no drop to zero.
    step(1000, 0);
    expect(rate.bytesPerSecond(at) / MB).toBeGreaterThan(6);
    for (let i = 0; i < 40; i++) step(500, 1 * MB);
    expect(rate.bytesPerSecond(at) / MB).toBeCloseTo(2, 1);
  });

  test('starts afresh for a new download, a restart from fewer bytes, or another phase', () => {
    const cases = [
      { name: 'other operation', next: { busy: 'launcher' } },
      { name: 'other size', next: { total: 50 * MB } },
      { name: 'fewer bytes', next: { written: 0 } },
      { name: 'unpacking', next: { phase: 'Installieren' } },
      { name: 'ended', next: { busy: '', phase: '' } },
    ];
    for (const { name, next } of cases) {
      const rate = new TransferRate();
      feed(rate, [
        [0, 0],
        [1000, 10 * MB],
        [2000, 20 * MB],
      ]);
      expect(rate.text(2000), name).not.toBe('');
      rate.observe({ ...downloading(20 * MB), ...next }, 2500);
      expect(rate.text(2500), name).toBe('');
    }
  });

  test('without a known size only the speed, and a stalled download has no time left', () => {
    const unsized = new TransferRate();
    feed(unsized, [
      [0, 0, 0],
      [1000, 3 * MB, 0],
      [2000, 6 * MB, 0],
    ]);
    expect(unsized.text(2000)).toBe('3,0 MB/s');

    const stalled = new TransferRate();
    feed(stalled, [
      [0, 0],
      [1000, 0],
      [2000, 0],
    ]);
    expect(stalled.text(2000)).toBe('0 kB/s');
  });
});

describe('formatting', () => {
  test.each([
    [12.4 * MB, '12,4 MB/s'],
    [1 * MB, '1,0 MB/s'],
    [1234.56 * MB, '1234,6 MB/s'],
    [512 * 1024, '512 kB/s'],
    [0, '0 kB/s'],
  ])('speed %d B/s reads %s', (rate, text) => {
    expect(speedText(rate)).toBe(text);
  });

  test.each([
    [0.2, 'noch 1 s'],
    [45, 'noch 45 s'],
    [59.5, 'noch 1:00 min'],
    [92, 'noch 1:32 min'],
    [3599, 'noch 59:59 min'],
    [3600, 'noch 1:00 h'],
    [7500, 'noch 2:05 h'],
  ])('%d s left reads %s', (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});
