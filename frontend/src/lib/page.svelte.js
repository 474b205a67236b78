// The page's own state: the last snapshot, the network form and the outcome of the calls the
// page makes. Everything else on screen is derived from these (rules.js).

import { defaultState } from './backend.js';

export const pollInterval = 500;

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

  #api;
  #timer = null;
  // Refreshes are numbered as they start. A poll and the refresh after an action may overlap;
  // an answer to an older request never replaces what a newer one has already shown.
  #started = 0;
  #shown = 0;
  #clearedAt = 0;

  constructor(api) {
    this.#api = api;
  }

  /** Refreshes now and then again 500 ms after each answer, so requests never overlap. */
  start() {
    const poll = async () => {
      await this.refresh();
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
      this.snapshot = snapshot;
      this.loaded = true;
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
  }

  saveNetwork() {
    return this.act('SaveNetwork', this.chosenMode, this.lanEntry);
  }
}
