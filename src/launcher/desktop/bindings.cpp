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

CallOutcome value(std::string json) {
  return {.ok = true, .json = std::move(json), .error = {}};
}

using Args = const std::vector<std::string>&;

// The page's original eight first, in the order the page has always listed them.
constexpr PageOperation kPageOperations[] = {
    {"GetState", 0, false, [](App& app, Args) { return value(stateJSON(app.GetState())); }},
    {"CheckUpdates", 0, false, [](App& app, Args) { return fromError(app.CheckUpdates()); }},
    {"InstallClient", 0, false, [](App& app, Args) { return fromError(app.InstallClient()); }},
    {"Cancel", 0, false,
     [](App& app, Args) {
       app.Cancel();
       return CallOutcome{};
     }},
    {"LaunchClient", 0, false, [](App& app, Args) { return fromError(app.LaunchClient()); }},
    {"ChooseInstallDir", 0, false, [](App& app, Args) { return fromError(app.ChooseInstallDir()); }},
    {"SaveNetwork", 2, false, [](App& app, Args a) { return fromError(app.SaveNetwork(a[0], a[1])); }},
    {"UpdateLauncher", 0, false, [](App& app, Args) { return fromError(app.UpdateLauncher()); }},
    {"GetDetails", 0, true, [](App& app, Args) { return value(detailsJSON(app.GetDetails())); }},
    {"SetDownloadLimit", 1, true, [](App& app, Args a) { return fromError(app.SetDownloadLimit(a[0])); }},
    {"RepairClient", 0, true, [](App& app, Args) { return fromError(app.RepairClient()); }},
};

const PageOperation* findOperation(std::string_view name) {
  for (const auto& op : kPageOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

}  // namespace

std::span<const PageOperation> pageOperations() {
  return kPageOperations;
}

// Strings count their UTF-16 units (each is at least one byte of UTF-8) and two
// quotes; every value counts one byte, objects their keys with quotes and colon.
// Members that JSON leaves out (undefined) are skipped, so the count stays a lower
// bound; values still waiting count one byte each, so the list of them never
// grows past the limit either.
const char kCallSizeFunction[] = R"JS((message, limit) => {
  let size = 0;
  const pending = [message];
  const isText = (v) => typeof v === 'string' || Object.prototype.toString.call(v) === '[object String]';
  while (pending.length > 0 && size + pending.length <= limit) {
    const v = pending.pop();
    size += 1;
    if (isText(v)) {
      size += String(v).length + 1;
    } else if (Array.isArray(v) || ArrayBuffer.isView(v)) {
      size += 1;
      for (let i = 0; i < v.length && size + pending.length <= limit; i++) pending.push(v[i]);
    } else if (v !== null && typeof v === 'object') {
      size += 1;
      for (const key in v) {
        if (size + pending.length > limit) break;
        if (v[key] === undefined) continue;
        size += key.length + 3;
        pending.push(v[key]);
      }
    }
  }
  return size + pending.length;
})JS";

CallOutcome callBound(App& app, std::string_view request) {
  // The window sized the message before it became this text; the exact length is
  // checked here all the same, and bounds what the parser has to take in.
  if (request.size() > kMaxCallBytes) return fail(kCallTooLarge);
  json call = json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("op") || !call["op"].is_string()) {
    return fail("Ungültiger Aufruf: Name der Operation fehlt");
  }
  const std::string op = call["op"].get<std::string>();
  const PageOperation* bound = findOperation(op);
  if (bound == nullptr) return fail(fmt::format("Unbekannte Operation {}", base::quote(op)));

  json args = call.contains("args") ? call["args"] : json::array();
  if (!args.is_array()) return fail(fmt::format("{}: Argumente müssen eine Liste sein", op));
  const std::size_t want = bound->arity;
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

  return bound->run(app, texts);
}

std::string bridgeScript() {
  std::string methods;
  for (const auto& op : kPageOperations) methods += fmt::format("    {0}: (...args) => call('{0}', args),\n", op.name);
  return fmt::format(R"JS((() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};
  if (!handler || window.orvn) return;
  const sizeOf = {2};
  const call = (op, args) => (sizeOf({{ op, args }}, {3}) > {3}
    ? Promise.reject(new Error({4}))
    : handler.postMessage({{ op, args }})).then(
    (reply) => (typeof reply === 'string' && reply !== '' ? JSON.parse(reply) : undefined),
    (err) => {{
      throw new Error(err && typeof err.message === 'string' ? err.message : String(err));
    }});
  const App = Object.freeze({{
{1}  }});
  Object.defineProperty(window, 'orvn', {{ value: Object.freeze({{ App }}), enumerable: true }});
}})();
)JS",
                     kMessageHandlerName, methods, kCallSizeFunction, kMaxCallBytes, json(kCallTooLarge).dump());
}

}  // namespace launcher::desktop
