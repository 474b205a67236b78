// The page's own state: the last snapshot, the network form and the outcome of the calls the
// page makes. Everything else on screen is derived from these (rules.js).

import { defaultState, extraOperations } from './backend.js';
import { bytesPerMegabyte } from './rules.js';
import { TransferRate } from './transfer.js';

export const pollInterval = 500;
// The figures beside the state change rarely: every fourth poll, and at once when a check
// or an operation ends.
export const detailsEvery = 4;

const monotonic = () => performance.now();

export class Page {
  // Replaced whole with every answer, never changed in place.
  snapshot = $state.raw(defaultState());
  callError = $state('');
  calling = $state(false);
  loaded = $state(false);
  detailsOpen = $state(false);
  chosenMode = $state('internet');
  lanEntry = $state('');
  formFilled = false;
  live = true;
  // The figures beside the state; null until the launcher has answered, and for a binding
  // without them.
  details = $state.raw(null);
  // "12,4 MB/s · noch 1:32 min" while a download runs, once it can be told.
  transferText = $state('');
  limitEntry = $state('');
  limitFilled = false;
  // Which operations beyond the eight the binding offers (see backend.extraOperations).
  extras;

  #api;
  #now;
  #rate = new TransferRate();
  #timer = null;
  #polls = 0;
  #detailsOpen = false;
  // Refreshes are numbered as they start. A poll and the refresh after an action may overlap;
  // an answer to an older request never replaces what a newer one has already shown.
  #started = 0;
  #shown = 0;
  #clearedAt = 0;

  constructor(api, { now = monotonic } = {}) {
    this.#api = api;
    this.#now = now;
    this.extras = extraOperations(api);
  }

  /** Refreshes now and then again 500 ms after each answer, so requests never overlap. */
  start() {
    const poll = async () => {
      const refreshing = this.refresh();
      if (this.#polls++ % detailsEvery === 0) this.refreshDetails();
      await refreshing;
      if (this.live) this.#timer = setTimeout(poll, pollInterval);
    };
    poll();
  }

  stop() {
    this.live = false;
    clearTimeout(this.#timer);
  }

  async refresh() {
    const request = ++this.#started;
    try {
      const snapshot = await this.#api.GetState();
      if (!this.live || request < this.#shown) return;
      this.#shown = request;
      const before = this.snapshot;
      this.snapshot = snapshot;
      this.loaded = true;
      const at = this.#now();
      this.#rate.observe(snapshot, at);
      this.transferText = this.#rate.text(at);
      // A check or an operation that ends may change every figure.
      if (this.extras.details && (before.checking !== snapshot.checking || before.busy !== snapshot.busy)) {
        this.refreshDetails();
      }
      // The form takes the saved settings once; afterwards it holds what the user chose.
      if (!this.formFilled) {
        this.chosenMode = snapshot.networkMode;
        this.lanEntry = snapshot.lanManifestURL;
        this.formFilled = true;
      }
    } catch (err) {
      // A failure that began before the latest action belongs to what that action cleared.
      if (!this.live || request < this.#shown || request <= this.#clearedAt) return;
      this.#shown = request;
      this.callError = String(err);
    }
  }

  /** Runs one operation for a button: clears the last error, refreshes at once on success. */
  async act(operation, ...args) {
    this.callError = '';
    this.calling = true;
    this.#clearedAt = this.#started;
    try {
      await this.#api[operation](...args);
    } catch (err) {
      if (this.live) this.callError = String(err);
      this.calling = false;
      return;
    }
    await this.refresh();
    this.calling = false;
    this.refreshDetails();
  }

  /** Asks for the figures beside the state; one request at a time, failures keep the last. */
  async refreshDetails() {
    if (!this.extras.details || this.#detailsOpen) return;
    this.#detailsOpen = true;
    try {
      const details = await this.#api.GetDetails();
      if (!this.live) return;
      this.details = details;
      // The limit form takes the saved limit until the user types; again after a save.
      if (!this.limitFilled) {
        this.limitEntry = limitEntryText(details.downloadLimit);
        this.limitFilled = true;
      }
    } catch {
      // Only figures: the state and its errors go on as before.
    } finally {
      this.#detailsOpen = false;
    }
  }

  saveNetwork() {
    return this.act('SaveNetwork', this.chosenMode, this.lanEntry);
  }

  /** Stores the download limit as typed; a refusal shows as every failed call does. */
  async saveLimit() {
    await this.act('SetDownloadLimit', this.limitEntry.trim());
    if (this.callError === '') {
      this.limitFilled = false;
      await this.refreshDetails();
    }
  }
}

// The launcher counts its limit in bytes per second and the player types megabytes per
// second in the unit every size on the page uses, German style: 2621440 → "2,5"; no limit: empty.
export const limitUnit = bytesPerMegabyte;

export function limitEntryText(bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return '';
  const value = Math.round((bytesPerSecond / limitUnit) * 100) / 100;
  return String(value).replace('.', ',');
}
