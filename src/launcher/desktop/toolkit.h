// What the desktop front end needs of a window toolkit; one backend per toolkit
// implements it (gtk/ on Linux).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace launcher {
class App;
}

namespace launcher::desktop {

// Connects to the display. The error names the terminal mode as the way out.
// Call on the main thread before anything else of the toolkit.
base::Error openDisplay();

// Takes the single-instance lock. In a second launcher it hands over to the
// running one and returns without calling `makeApp`; otherwise it builds the App,
// stores the window's hooks in it, opens the window with the embedded page and
// runs until the window closes. Every call from the page and every hook has ended
// when it returns, so the caller may destroy the App. Main thread only.
base::Error runWindow(const std::function<std::unique_ptr<App>()>& makeApp);

}  // namespace launcher::desktop
