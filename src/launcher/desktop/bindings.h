// The operations of App that the page may call, by name, and the script that
// gives the page its global object for them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {
class App;
}

namespace launcher::desktop {

// The outcome of one page call: a JSON value for the page ("" when the call has
// no value), or the error text with which the page's promise is rejected.
struct CallOutcome {
  bool ok = true;
  std::string json;
  std::string error;
};

// One operation the page may call: its name, how many text arguments it takes, and
// what runs it with them (exactly `arity` of them, already checked).
struct PageOperation {
  std::string_view name;
  std::size_t arity;
  // Beyond the page's original eight (the extra figures of GetDetails, a JSON object,
  // see detailsJSON; the download limit; the repair): the page looks for these before
  // it offers what needs them, so it also works with a window that binds only the eight.
  bool extra;
  CallOutcome (*run)(App& app, const std::vector<std::string>& args);
};

// Every operation the page can reach, and no other method of App: the dispatcher
// (callBound) and the page's global object (bridgeScript) are both made from it, and
// a test checks the page's sources against it.
std::span<const PageOperation> pageOperations();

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

// Runs one page call given as the JSON text {"op": <name>, "args": [...]}. Size,
// names (only those of pageOperations), argument counts and types are checked before
// anything runs; a malformed call is refused with a German error and changes nothing. Blocks as long as the
// operation does (ChooseInstallDir: until the folder dialog closes), so it must
// run on a worker thread, never on the toolkit's main thread.
CallOutcome callBound(App& app, std::string_view request);

// The name under which the page posts its calls to the window.
inline constexpr char kMessageHandlerName[] = "orvn";

// A script run at the start of every document: defines window.orvn.App with one
// method per operation of pageOperations, each returning a promise. A failed call rejects
// with an Error whose message is the launcher's text, so String(err) reads
// "Error: <text>". A call too large to be taken is refused in the page already.
std::string bridgeScript();

}  // namespace launcher::desktop
