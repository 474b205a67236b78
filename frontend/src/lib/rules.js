// What the page shows, derived from a State snapshot and the page's own state.
// Plain functions over plain values, so the rules are tested without a browser.

export const bytesPerMegabyte = 1048576;

/** Percent of the download, capped at 100; null while the size is unknown. */
export function percent(s) {
  if (!(s.total > 0)) return null;
  return Math.min(100, (s.written / s.total) * 100);
}

/** The page's own failed call wins over the launcher's error. */
export function errorText(callError, s) {
  return callError !== '' ? callError : s.error;
}

export function firstLine(text) {
  return text.split(/\r?\n/, 1)[0];
}

export function stateBadge(s) {
  if (s.gameRunning) return 'Im Flug';
  if (s.busy !== '') return 'Aktion läuft';
  if (s.clientUpdate) return 'Update verfügbar';
  if (s.canLaunch) return 'Startbereit';
  return 'Nicht installiert';
}

export const bytesPerKilobyte = 1024;

function grouped(n) {
  return n.toString().replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}

/**
 * Bytes as German megabytes with at most one decimal: 1572864 → "1,5 MB". Below one
 * megabyte whole kilobytes ("512 kB"), below one of those bytes ("300 B"): nothing above
 * zero reads "0 MB".
 */
export function megabytes(bytes) {
  const sign = bytes < 0 ? '-' : '';
  const n = Math.abs(bytes);
  if (n > 0 && n < bytesPerKilobyte) return `${sign}${n} B`;
  const kilobytes = Math.round(n / bytesPerKilobyte);
  if (n > 0 && n < bytesPerMegabyte && kilobytes < bytesPerKilobyte) return `${sign}${grouped(kilobytes)} kB`;
  // Whole tenths first, so the decimal never shows binary rounding noise.
  const tenths = Math.round((n * 10) / bytesPerMegabyte);
  const decimal = tenths % 10 === 0 ? '' : `,${tenths % 10}`;
  return `${tenths > 0 ? sign : ''}${grouped(Math.floor(tenths / 10))}${decimal} MB`;
}

export function connectionText(s) {
  if (s.checking) return 'Verbindung wird geprüft';
  return s.online ? 'Verbindung hergestellt' : 'Offline';
}

export function availableClient(s) {
  if (s.checking) return 'Wird geprüft …';
  return s.clientAvailable !== '' ? s.clientAvailable : 'Unbekannt';
}

export function availableLauncher(s) {
  if (s.checking) return '…';
  return s.launcherAvailable !== '' ? s.launcherAvailable : 'Unbekannt';
}

export function lastCheckedText(s) {
  if (s.checking) return 'Updates werden geprüft …';
  if (s.lastChecked !== '') return `Zuletzt geprüft: ${s.lastChecked}`;
  return 'Noch keine erfolgreiche Update-Prüfung';
}

/** The progress section belongs to downloads and installs, not to the folder dialog. */
export function showsProgress(s) {
  return s.busy !== '' && s.busy !== 'directory';
}

export function progressSubject(s) {
  return s.busy === 'launcher' ? 'Launcher' : 'Orvane';
}

export function progressAmount(s) {
  const done = s.written > 0 ? megabytes(s.written) : 'Bitte warten …';
  return s.total > 0 ? `${done} / ${megabytes(s.total)}` : done;
}

export function installLabel(s) {
  if (s.clientVersion === '') return 'Spiel installieren';
  if (s.networkMode === 'lan') return 'LAN-Stand installieren';
  if (s.clientSwitch) return 'Internet-Stand installieren';
  return 'Spiel aktualisieren';
}

export function startLabel(s) {
  return s.gameRunning ? 'SPIEL LÄUFT' : 'SPIEL STARTEN';
}

/**
 * Enable state of every control. `page` holds loaded, calling, chosenMode and lanEntry.
 * A running game locks the actions but not the update check, which cannot disturb it.
 */
export function controls(s, page) {
  const locked = !page.loaded || page.calling || s.busy !== '' || s.gameRunning;
  return {
    locked,
    retry: !(!page.loaded || page.calling || s.busy !== '' || s.checking),
    networkForm: !locked,
    chooseDir: !locked,
    save: !locked && formChanged(s, page),
    install: !locked && !s.checking && (s.clientUpdate || s.clientSwitch),
    start: !locked && s.canLaunch,
    updateLauncher: !locked && !s.checking && s.launcherUpdate,
  };
}

/** Blanks around an unchanged LAN address are no change; the address is still sent as typed. */
export function formChanged(s, page) {
  if (page.chosenMode !== s.networkMode) return true;
  return page.chosenMode === 'lan' && page.lanEntry.trim() !== s.lanManifestURL;
}

/** What a repair does in its first phase: it reads every installed file back. */
export const checkingPhase = 'Vorbereiten';

/** The progress heading; a repair says what it is doing instead of the install's phase. */
export function progressLabel(s, details) {
  if (details?.repairing && s.busy === 'client') {
    return s.phase === checkingPhase ? 'Dateien werden geprüft' : `Reparatur · ${s.phase}`;
  }
  return s.phase;
}

/** The download an install would start: "Download 1,5 MB", "… (nur geänderte Dateien)"; "" unknown. */
export function downloadSizeText(details) {
  if (!(details?.downloadBytes >= 0)) return '';
  const size = `Download ${megabytes(details.downloadBytes)}`;
  return details.downloadIsDelta ? `${size} (nur geänderte Dateien)` : size;
}

/** Free space where the install folder lies: "12.345,6 MB frei"; "" unknown. */
export function freeSpaceText(details) {
  if (!(details?.freeBytes >= 0)) return '';
  return `${megabytes(details.freeBytes)} frei`;
}

/** The sizes beside the install button, while it offers something. */
export function sizesText(s, details) {
  if (!(s.clientUpdate || s.clientSwitch) || s.checking || s.busy !== '') return '';
  return [downloadSizeText(details), freeSpaceText(details)].filter((t) => t !== '').join(' · ');
}

/** The repair control: only while nothing else runs and the launcher says it can start. */
export function canRepair(ctl, s, details) {
  return !ctl.locked && !s.checking && details?.repairAvailable === true;
}
