// What the window does each time the page has loaded.
#pragma once

namespace launcher {
class App;
}

namespace launcher::desktop {

// With "choose-install-dir" the folder dialog comes first and is waited for, so
// the first update check already uses the chosen folder; then the check starts.
// Results reach the page through the state. Blocks while the dialog is open:
// call it on a worker thread.
void runPageReady(App& app);

}  // namespace launcher::desktop
