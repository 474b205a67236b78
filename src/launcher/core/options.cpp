/*
 * Turns the command line and download-limit texts into launcher settings. parseOptions defines the
 * flags on a base::FlagSet, handles help and flag errors by returning an exit status with text,
 * then checks flag combinations and parses --max-rate with parseByteRate. Both limit parsers share
 * readDecimal and limitOf: a decimal with point or comma is scaled by its unit, rounded to whole
 * bytes per second and checked against the download limits, with 0 meaning no limit.
 * downloadLimitText goes the other way, showing bytes per second as MB/s with a decimal comma.
 */
#include "launcher/core/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/flags.h"
#include "base/quote.h"
#include "base/text.h"
#include "build_config.h"

namespace launcher {
namespace {

// The megabyte of every size the launcher shows, and of its limits.
constexpr double kMegabyte = 1024.0 * 1024.0;

// Unset and empty both give "", which callers treat as no address.
std::string manifestURLFromEnv() {
  const char* v = std::getenv(kManifestURLEnv);
  return v ? v : "";
}

// A decimal number with at most one decimal mark (point or comma) and no sign;
// nullopt for anything else.
std::optional<double> readDecimal(std::string_view text) {
  // `mark` allows only one decimal mark, so "1,2,3" is refused; `digit` refuses texts like ","
  // that have no digit.
  bool mark = false, digit = false;
  std::string normal;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
      normal += c;
    } else if ((c == '.' || c == ',') && !mark) {
      mark = true;
      normal += '.';
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // A trailing mark is allowed: "5." and "5," read as 5.
  if (normal.back() == '.') normal.pop_back();
  // from_chars, unlike strtod, reads a point whatever the locale (a window sets one).
  double value = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
  return value;
}

// What a limit's readers say when refusing it; "{}" in a text stands for the value as
// typed, quoted.
struct LimitWords {
  const char* negative;
  const char* unreadable;
  const char* outOfRange;
};

// `number` (`typed` without its unit) times `unit`, in whole bytes per second within
// what the launcher accepts; 0 stays none.
base::Result<std::int64_t> limitOf(std::string_view typed, std::string_view number, double unit,
                                   const LimitWords& words) {
  // The typed text is quoted into the message's "{}"; texts without one are shown unchanged.
  const auto refused = [&](std::string_view text) {
    return base::Error(fmt::format(fmt::runtime(text), base::quoteShort(typed)));
  };
  const auto value = readDecimal(number);
  if (!value) {
    // A leading minus is unreadable as a number, but gets its own message.
    if (typed.starts_with('-')) return base::fail(refused(words.negative));
    return base::fail(refused(words.unreadable));
  }
  // Example: "2,5" with a unit of 1048576 gives 2621440 bytes per second.
  const double rounded = std::round(*value * unit);
  // Zero is checked first, so "0" means no limit rather than falling below the lowest limit.
  if (rounded == 0) return std::int64_t{0};
  if (rounded < static_cast<double>(kLowestDownloadLimit) || rounded > static_cast<double>(kHighestDownloadLimit)) {
    return base::fail(refused(words.outOfRange));
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

// Reads a rate such as "5M", "500K" or "2,5M"; without a suffix the number is bytes per second.
// Empty or blank text means no limit.
base::Result<std::int64_t> parseByteRate(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::int64_t{0};
  std::string_view number = trimmed;
  double unit = 1;
  // The suffix is matched in either case; any other last character leaves the unit at 1, and
  // readDecimal then refuses a letter.
  switch (number.back()) {
    case 'k':
    case 'K':
      unit = 1024.0;
      break;
    case 'm':
    case 'M':
      unit = kMegabyte;
      break;
    case 'g':
    case 'G':
      unit = 1024.0 * kMegabyte;
      break;
    default:
      break;
  }
  // Blanks between number and unit are dropped: "500 K" gives 512000.
  if (unit != 1) number = base::trim(number.substr(0, number.size() - 1));
  return limitOf(trimmed, number, unit,
                 {.negative = "Download-Limit {} darf nicht negativ sein",
                  .unreadable = "Download-Limit {} nicht lesbar (Bytes pro Sekunde oder mit K, M, G, z. B. 5M, 500K, "
                                "2,5M; 0: kein Limit)",
                  .outOfRange = "Download-Limit {} muss zwischen 10K und 10G (Bytes pro Sekunde) liegen"});
}

base::Result<std::int64_t> parseMegabytesPerSecond(std::string_view text) {
  // The whole text is a number of megabytes per second: "0,01" becomes 10485.76, rounded to 10486.
  const std::string_view trimmed = base::trim(text, base::kUnicodeSpace);
  if (trimmed.empty()) return std::int64_t{0};
  return limitOf(
      trimmed, trimmed, kMegabyte,
      {.negative = "Das Download-Limit kann nicht negativ sein.",
       .unreadable = "Download-Limit {} ist keine Zahl. Bitte MB/s angeben, z. B. 2,5, oder das Feld leeren für kein "
                     "Limit.",
       .outOfRange = "Das Download-Limit muss zwischen 0,01 und 10.240 MB/s liegen (leeres Feld: kein Limit)."});
}

std::string downloadLimitText(std::int64_t bytesPerSecond) {
  // Two decimals, then trailing zeros and a bare point go: 2621440 gives "2.50", then "2,5 MB/s";
  // 1048576 gives "1 MB/s".
  std::string number = fmt::format("{:.2f}", static_cast<double>(bytesPerSecond) / kMegabyte);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  std::ranges::replace(number, '.', ',');
  return number + " MB/s";
}

base::Result<CommandLine> parseOptions(std::string_view program, std::span<const std::string> args) {
  // The environment's address takes precedence over the built-in default.
  std::string defaultURL = manifestURLFromEnv();
  if (defaultURL.empty()) defaultURL = build::kDefaultManifestURL;

  CommandLine cl;
  options& o = cl.opts;
  base::FlagSet set{std::string(program)};
  set.defineString("network-mode", &o.networkMode, "",
                   "Netzwerkmodus: internet oder lan (überschreibt gespeicherte Auswahl)");
  set.defineString("manifest-url", &o.manifestURL, defaultURL, "URL des Update-Manifests");
  set.defineString("install-dir", &o.installDir, "",
                   "Installationsverzeichnis des Clients (Standard: Ordner \"client\" neben dem Launcher)");
  set.defineBool("choose-install-dir", &o.chooseInstallDir, false, "Installationsverzeichnis erneut abfragen");
  set.defineString("client-executable", &o.clientExecutable, "", "ausführbare Datei relativ zum Client-Verzeichnis");
  set.defineBool("launch", &o.launch, true, "Client nach der Prüfung starten");
  set.defineBool("check-only", &o.checkOnly, false, "nur nach Updates suchen");
  set.defineBool("cli", &o.cli, false, "Terminal-Modus statt grafischer Oberfläche");
  set.defineBool("repair", &o.repair, false,
                 "installierten Client prüfen und fehlende oder beschädigte Dateien neu laden (Terminal-Modus)");
  std::string maxRate;
  set.defineString("max-rate", &maxRate, "",
                   "Download-Limit in Bytes pro Sekunde, auch mit K, M, G (z. B. 5M, 2,5M); 0: keines "
                   "(überschreibt die gespeicherte Einstellung)");
  set.defineBool("verify", &o.verify, false,
                 "installierten Client prüfen, ohne Netzwerk (Terminal-Modus; Status 3: beschädigt)");

  const auto outcome = set.parse(args);
  // Help and flag errors are not failures: the caller gets an exit status (0 for help, 2 for
  // errors) with text to print.
  switch (outcome.kind) {
    case base::FlagSet::Outcome::Kind::help:
      cl.exitStatus = 0;
      cl.diagnostics = set.usage();
      return cl;
    case base::FlagSet::Outcome::Kind::error:
      cl.exitStatus = 2;
      cl.diagnostics = outcome.message + "\n" + set.usage();
      return cl;
    case base::FlagSet::Outcome::Kind::ok:
      break;
  }

  // The environment is read again: only what is set now, or what the command line
  // named in any form, makes the address explicit; a default never does.
  o.manifestExplicit = !manifestURLFromEnv().empty() || set.wasSet("manifest-url");
  // Checked only after parsing, so an invalid mode is an error instead of usage text with status
  // 2.
  if (!o.networkMode.empty() && o.networkMode != "internet" && o.networkMode != "lan") {
    return base::fail(base::Error("--network-mode muss internet oder lan sein"));
  }
  if (o.repair && o.checkOnly) return base::fail(base::Error("-repair und -check-only schließen einander aus"));
  if (o.verify && (o.repair || o.checkOnly)) {
    return base::fail(
        base::Error(fmt::format("-verify und {} schließen einander aus", o.repair ? "-repair" : "-check-only")));
  }
  // Only an explicit --max-rate sets the limit, so the saved setting stays in force otherwise; a
  // refused value is reported with the flag name in front.
  if (set.wasSet("max-rate")) {
    auto rate = parseByteRate(maxRate);
    if (!rate) return base::fail(base::Error::wrap("--max-rate", rate.error()));
    o.maxRate = *rate;
  }
  cl.rest = set.rest();
  return cl;
}

}  // namespace launcher
