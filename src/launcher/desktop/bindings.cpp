#include "launcher/desktop/bindings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "launcher/core/app.h"

namespace launcher::desktop {
namespace {

using nlohmann::json;

CallOutcome fail(std::string text) {
  return {.ok = false, .json = {}, .error = std::move(text)};
}

CallOutcome fromError(const base::Error& err) {
  if (err) return fail(err.text());
  return {};
}

// How many text arguments each operation takes; all arguments are texts.
std::size_t argumentCount(std::string_view op) {
  return op == "SaveNetwork" ? 2 : 0;
}

}  // namespace

CallOutcome callBound(App& app, std::string_view request) {
  // Depth and size are bounded by the page's own message, which the web engine
  // already holds; the parser only has to refuse what is not a call.
  json call = json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("op") || !call["op"].is_string()) {
    return fail("Ungültiger Aufruf: Name der Operation fehlt");
  }
  const std::string op = call["op"].get<std::string>();
  bool known = false;
  for (auto name : kBoundOperations) known = known || name == op;
  if (!known) return fail(fmt::format("Unbekannte Operation {}", base::quote(op)));

  json args = call.contains("args") ? call["args"] : json::array();
  if (!args.is_array()) return fail(fmt::format("{}: Argumente müssen eine Liste sein", op));
  const std::size_t want = argumentCount(op);
  if (args.size() != want) {
    return fail(fmt::format("{} erwartet {} Argument{}, erhalten: {}", op, want, want == 1 ? "" : "e", args.size()));
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) return fail(fmt::format("{}: Argument {} muss ein Text sein", op, i + 1));
    texts.push_back(args[i].get<std::string>());
    if (texts.back().size() > kMaxArgumentBytes) {
      return fail(fmt::format("{}: Argument {} ist zu lang (höchstens {} Bytes)", op, i + 1, kMaxArgumentBytes));
    }
  }

  if (op == "GetState") return {.ok = true, .json = stateJSON(app.GetState()), .error = {}};
  if (op == "CheckUpdates") return fromError(app.CheckUpdates());
  if (op == "InstallClient") return fromError(app.InstallClient());
  if (op == "Cancel") {
    app.Cancel();
    return {};
  }
  if (op == "LaunchClient") return fromError(app.LaunchClient());
  if (op == "ChooseInstallDir") return fromError(app.ChooseInstallDir());
  if (op == "SaveNetwork") return fromError(app.SaveNetwork(texts[0], texts[1]));
  return fromError(app.UpdateLauncher());
}

std::string bridgeScript() {
  std::string methods;
  for (auto op : kBoundOperations) methods += fmt::format("    {0}: (...args) => call('{0}', args),\n", op);
  return fmt::format(R"JS((() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};
  if (!handler || window.orvn) return;
  const call = (op, args) => handler.postMessage({{ op, args }}).then(
    (reply) => (typeof reply === 'string' && reply !== '' ? JSON.parse(reply) : undefined),
    (err) => {{
      throw new Error(err && typeof err.message === 'string' ? err.message : String(err));
    }});
  const App = Object.freeze({{
{1}  }});
  Object.defineProperty(window, 'orvn', {{ value: Object.freeze({{ App }}), enumerable: true }});
}})();
)JS",
                     kMessageHandlerName, methods);
}

}  // namespace launcher::desktop
