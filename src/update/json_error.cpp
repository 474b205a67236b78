#include "update/json_error.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace update {
namespace {

// How much of what the reader last read a message shows.
constexpr std::size_t kShownToken = 40;

// The reader's reasons, most specific first; the first one found in its message wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReasons{{
    {"unexpected end of input", "die Daten enden vorzeitig"},
    {"missing closing quote", "Text ohne schließendes Anführungszeichen"},
    {"forbidden character after backslash", "unzulässiges Zeichen nach einem Backslash"},
    {"control character", "Steuerzeichen ohne Maskierung in einem Text"},
    {"ill-formed UTF-8", "ungültiges UTF-8"},
    {"\\u", "ungültige \\u-Folge in einem Text"},
    {"invalid number", "ungültige Zahl"},
    {"number overflow", "Zahl außerhalb des darstellbaren Bereichs"},
    {"invalid literal", "ungültiger Wert"},
    {"unexpected", "unerwartetes Element"},
}};

std::string_view reasonFor(std::string_view message) {
  for (const auto& [english, german] : kReasons) {
    if (message.find(english) != std::string_view::npos) return german;
  }
  return "ungültiges JSON";
}

// "at line L, column C" as the reader counts; empty when the message names no position.
std::string positionIn(std::string_view message) {
  const std::size_t at = message.find("at line ");
  if (at == std::string_view::npos) return {};
  unsigned long long line = 0, column = 0;
  const std::string tail(message.substr(at, 64));
  if (std::sscanf(tail.c_str(), "at line %llu, column %llu", &line, &column) != 2) return {};
  return fmt::format(" in Zeile {}, Spalte {}", line, column);
}

// The text between the quotes after "last read: " (or "parsing " for a number out of
// range), which may itself hold quotes.
std::optional<std::string_view> lastRead(std::string_view message) {
  for (std::string_view marker : {"last read: '", "parsing '"}) {
    const std::size_t at = message.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = message.substr(at + marker.size());
    const std::size_t expected = rest.rfind("'; expected");
    const std::size_t end = expected != std::string_view::npos ? expected : rest.rfind('\'');
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

std::string jsonErrorText(std::string_view readerMessage) {
  std::string text = fmt::format("JSON-Fehler{}: {}", positionIn(readerMessage), reasonFor(readerMessage));
  if (auto token = lastRead(readerMessage); token && !token->empty()) {
    text += fmt::format(" (zuletzt gelesen: {})", base::quoteShort(*token, kShownToken));
  }
  return text;
}

}  // namespace update
