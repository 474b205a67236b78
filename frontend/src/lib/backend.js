// The page's link to the launcher: the object the desktop window binds, or, in an ordinary
// browser, a stand-in that shows sample data and refuses every action.

/** Set by the build from the launcher's build setting of the same name. */
export const defaultLANManifestURL = __ORVN_DEFAULT_LAN_MANIFEST_URL__;

/** What the page shows until the launcher's first snapshot arrives. */
export function defaultState() {
  return {
    networkMode: 'internet',
    lanManifestURL: defaultLANManifestURL,
    manifestURL: '',
    launcherVersion: '…',
    launcherAvailable: '',
    clientVersion: '',
    clientAvailable: '',
    installDir: '',
    platform: '',
    launcherUpdate: false,
    clientSwitch: false,
    clientUpdate: false,
    canLaunch: false,
    checking: false,
    online: false,
    busy: '',
    phase: '',
    written: 0,
    total: 0,
    canCancel: false,
    gameRunning: false,
    lastChecked: '',
    message: '',
    error: '',
    launcherError: '',
    clientError: '',
  };
}

export const previewMessage = 'Designvorschau: Aktionen sind nur in der Desktop-App verfügbar.';

export function previewState() {
  return {
    ...defaultState(),
    launcherVersion: '1.2.0',
    launcherAvailable: '1.3.0',
    clientVersion: '2026.1.4',
    clientAvailable: '2026.1.5',
    installDir: '~/Games/Orvane',
    platform: 'Vorschau',
    launcherUpdate: true,
    clientUpdate: true,
    canLaunch: true,
    online: true,
    lastChecked: '14:32',
    message: 'Bereit für den nächsten Flug.',
  };
}

export const operations = [
  'GetState',
  'CheckUpdates',
  'InstallClient',
  'Cancel',
  'LaunchClient',
  'ChooseInstallDir',
  'SaveNetwork',
  'UpdateLauncher',
];

/** What a newer launcher offers beyond the eight; the page shows their parts only then. */
export function extraOperations(api) {
  return {
    details: typeof api.GetDetails === 'function',
    limit: typeof api.SetDownloadLimit === 'function',
    repair: typeof api.RepairClient === 'function',
  };
}

function previewBackend() {
  const api = {};
  for (const op of operations) {
    api[op] = async () => {
      if (op === 'GetState') return previewState();
      throw new Error(previewMessage);
    };
  }
  return api;
}

/**
 * Looks for the window's bound object once, at start. Without it the page runs as a
 * design preview, so the layout can be worked on in any browser.
 */
export function connect(win = globalThis) {
  const bound = win.orvn?.App;
  if (bound && typeof bound.GetState === 'function') return { api: bound, preview: false };
  return { api: previewBackend(), preview: true };
}
