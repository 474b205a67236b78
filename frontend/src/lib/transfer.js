// Speed and time left of a running download, worked out from successive snapshots: the
// launcher reports only bytes written and bytes to write, so the page times them itself.
// Speeds use the megabytes the progress shows.

import { bytesPerKilobyte, bytesPerMegabyte } from './rules.js';

/** The phase in which bytes arrive over the network. */
export const downloadPhase = 'Herunterladen und Prüfen';

// How quickly the figure follows a change of speed: the weight of older samples halves
// about every two seconds, so a single slow poll does not make the figure jump.
const smoothingSeconds = 3;
// Until the download has run this long the figure would be a guess from one or two polls.
const settleMs = 1500;
// Samples closer together than this say more about the poll's timing than the speed.
const minSampleMs = 200;
// Beyond this the remaining time is no help to anyone.
const longestLeftSeconds = 100 * 3600;

/**
 * Follows one download at a time. `observe` takes every snapshot with the time it arrived
 * (milliseconds of a monotonic clock); a new operation, phase or size, or fewer bytes than
 * before, start the measurement afresh.
 */
export class TransferRate {
  #key = null;
  #startedAt = 0;
  #last = null; // { at, written }
  #rate = null; // smoothed bytes per second
  #written = 0;
  #total = 0;

  observe(s, at) {
    const key = s.busy !== '' && s.phase === downloadPhase ? `${s.busy}\n${s.total}` : null;
    if (key === null) {
      this.#reset(null);
      return;
    }
    if (key !== this.#key || (this.#last !== null && s.written < this.#last.written)) {
      this.#reset(key);
      this.#startedAt = at;
      this.#last = { at, written: s.written };
    }
    this.#written = s.written;
    this.#total = s.total;
    const elapsed = at - this.#last.at;
    if (elapsed < minSampleMs) return;
    const instant = ((s.written - this.#last.written) * 1000) / elapsed;
    if (this.#rate === null) {
      this.#rate = instant;
    } else {
      const keep = Math.exp(-elapsed / 1000 / smoothingSeconds);
      this.#rate = keep * this.#rate + (1 - keep) * instant;
    }
    this.#last = { at, written: s.written };
  }

  #reset(key) {
    this.#key = key;
    this.#last = null;
    this.#rate = null;
    this.#written = 0;
    this.#total = 0;
  }

  /** Smoothed bytes per second; null until the download has run long enough to tell. */
  bytesPerSecond(at) {
    if (this.#rate === null || at - this.#startedAt < settleMs) return null;
    return this.#rate;
  }

  /** Seconds until the download is done at the current speed; null when that cannot be told. */
  secondsLeft(at) {
    const rate = this.bytesPerSecond(at);
    if (rate === null || !(this.#total > 0) || rate < 1) return null;
    const seconds = Math.max(0, this.#total - this.#written) / rate;
    return seconds > longestLeftSeconds ? null : seconds;
  }

  /** "12,4 MB/s · noch 1:32 min", or "" while nothing meaningful can be said. */
  text(at) {
    const rate = this.bytesPerSecond(at);
    if (rate === null) return '';
    const left = this.secondsLeft(at);
    return left === null ? speedText(rate) : `${speedText(rate)} · ${timeLeftText(left)}`;
  }
}

function decimal(value) {
  return value.toFixed(1).replace('.', ',');
}

/** Bytes per second, in the megabytes the progress uses: "12,4 MB/s"; below one of them "850 kB/s". */
export function speedText(bytesPerSecond) {
  const rate = Math.max(0, bytesPerSecond);
  if (rate < bytesPerMegabyte * 0.95) return `${Math.round(rate / bytesPerKilobyte)} kB/s`;
  return `${decimal(rate / bytesPerMegabyte)} MB/s`;
}

/** "noch 45 s", "noch 1:32 min", "noch 2:05 h" (rounded up: "noch 0 s" would be untrue). */
export function timeLeftText(seconds) {
  const whole = Math.max(1, Math.ceil(seconds));
  if (whole < 60) return `noch ${whole} s`;
  const pad = (n) => String(n).padStart(2, '0');
  if (whole < 3600) return `noch ${Math.floor(whole / 60)}:${pad(whole % 60)} min`;
  const minutes = Math.ceil(whole / 60);
  return `noch ${Math.floor(minutes / 60)}:${pad(minutes % 60)} h`;
}
