// The operations of App that the page may call, by name, and the script that
// gives the page its global object for them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {
class App;
}

namespace launcher::desktop {

// Every operation the page can reach; no other method of App is callable.
inline constexpr std::array<std::string_view, 8> kBoundOperations = {"GetState",    "CheckUpdates",  "InstallClient",
                                                                     "Cancel",      "LaunchClient",  "ChooseInstallDir",
                                                                     "SaveNetwork", "UpdateLauncher"};

// What the page may call beyond those: the extra figures (GetDetails, a JSON object,
// see detailsJSON), the download limit and the repair of the installed client. The
// page looks for them before it offers what needs them, so it also works with a
// window that binds only the operations above.
inline constexpr std::array<std::string_view, 3> kExtraOperations = {"GetDetails", "SetDownloadLimit", "RepairClient"};

// Longest text argument a page call may pass; an address or a mode is far shorter.
inline constexpr std::size_t kMaxArgumentBytes = 64 * 1024;

// Longest page call as JSON text: room for two arguments of the longest kind.
inline constexpr std::size_t kMaxCallBytes = 256 * 1024;
inline constexpr char kCallTooLarge[] = "Der Aufruf der Launcher-Seite ist zu groß (höchstens 256 KiB).";

// A JavaScript function (message, limit) that sizes a message without turning it
// into text: it returns a number no larger than the length in bytes of the
// message's JSON text, and one above `limit` once it has seen that much. A large
// message costs it no more than `limit` steps. The page's object runs it before
// it posts a call; the window, which must not trust the page, counts the same
// way without running script.
extern const char kCallSizeFunction[];

// The outcome of one page call: a JSON value for the page ("" when the call has
// no value), or the error text with which the page's promise is rejected.
struct CallOutcome {
  bool ok = true;
  std::string json;
  std::string error;
};

// Runs one page call given as the JSON text {"op": <name>, "args": [...]}. Size,
// names, argument counts and types are checked before anything runs; a malformed
// call is refused with a German error and changes nothing. Blocks as long as the
// operation does (ChooseInstallDir: until the folder dialog closes), so it must
// run on a worker thread, never on the toolkit's main thread.
CallOutcome callBound(App& app, std::string_view request);

// The name under which the page posts its calls to the window.
inline constexpr char kMessageHandlerName[] = "orvn";

// A script run at the start of every document: defines window.orvn.App with one
// method per bound operation, each returning a promise. A failed call rejects
// with an Error whose message is the launcher's text, so String(err) reads
// "Error: <text>". A call too large to be taken is refused in the page already.
std::string bridgeScript();

}  // namespace launcher::desktop
