// A minimal page for builds without the real launcher page: it shows the state and
// calls every bound operation, so the window can be used and tested on its own.
const app = window.orvn && window.orvn.App;
const $ = (id) => document.getElementById(id);
let snapshot = null;
let calling = false;
let formTouched = false;

function render() {
  const s = snapshot;
  if (!s) return;
  const locked = calling || s.busy !== '' || s.gameRunning;
  $('message').textContent = s.message || s.phase || '';
  $('client-version').textContent = s.clientVersion || '–';
  $('client-available').textContent = s.clientAvailable || '–';
  $('install-dir').textContent = s.installDir;
  $('launcher-version').textContent = s.launcherVersion;
  $('install').textContent =
    (s.clientVersion === '' ? 'Spiel installieren' : s.networkMode === 'lan' ? 'LAN-Stand installieren'
      : s.clientSwitch ? 'Internet-Stand installieren' : 'Spiel aktualisieren') + ' ↓';
  $('install').disabled = locked || s.checking || !(s.clientUpdate || s.clientSwitch);
  $('launch').textContent = (s.gameRunning ? 'SPIEL LÄUFT' : 'SPIEL STARTEN') + ' ↗';
  $('launch').disabled = locked || !s.canLaunch;
  $('choose').disabled = locked;
  $('check').disabled = locked || s.checking;
  $('update-launcher').disabled = locked || s.checking || !s.launcherUpdate;
  $('progress').hidden = s.busy === '';
  $('phase').textContent = s.phase;
  $('bytes').textContent = s.total > 0 ? `${s.written} / ${s.total} Bytes` : '';
  $('bar').value = s.total > 0 ? s.written / s.total : 0;
  $('cancel').hidden = !s.canCancel;
  if (!formTouched) {
    $('mode').value = s.networkMode;
    $('lan').value = s.lanManifestURL;
  }
  $('lan-row').hidden = $('mode').value !== 'lan';
  $('mode').disabled = $('lan').disabled = locked;
  $('save').disabled = locked || !formTouched;
  $('error').textContent = [s.error, s.clientError, s.launcherError].filter(Boolean).join('\n');
}

async function refresh() {
  try {
    snapshot = await app.GetState();
  } catch (err) {
    $('message').textContent = String(err);
  }
  render();
}

async function act(fn) {
  $('call-error').hidden = true;
  calling = true;
  render();
  try {
    await fn();
    await refresh();
  } catch (err) {
    $('call-error').textContent = String(err);
    $('call-error').hidden = false;
  } finally {
    calling = false;
    render();
  }
}

if (!app) {
  $('message').textContent = 'Designvorschau: Aktionen sind nur in der Desktop-App verfügbar.';
} else {
  $('install').addEventListener('click', () => act(() => app.InstallClient()));
  $('launch').addEventListener('click', () => act(() => app.LaunchClient()));
  $('choose').addEventListener('click', () => act(() => app.ChooseInstallDir()));
  $('check').addEventListener('click', () => act(() => app.CheckUpdates()));
  $('update-launcher').addEventListener('click', () => act(() => app.UpdateLauncher()));
  $('cancel').addEventListener('click', () => app.Cancel().then(refresh));
  $('save').addEventListener('click', () =>
    act(async () => {
      await app.SaveNetwork($('mode').value, $('lan').value);
      formTouched = false;
    }));
  for (const id of ['mode', 'lan']) {
    $(id).addEventListener('input', () => {
      formTouched = true;
      render();
    });
  }
  refresh();
  setInterval(refresh, 500);
}
