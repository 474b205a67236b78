#include "launcher/core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/app_folder.h"
#include "base/atomic_file.h"
#include "base/files.h"
#include "update/json_error.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Our settings are a few short texts; anything near this size is not ours.
constexpr std::size_t kConfigReadLimit = 1u << 20;

// Key names match without regard to letter case, with the two non-ASCII
// letters that fold onto ASCII ones (long s, Kelvin sign) folded as well, so
// that a hand-edited file is read as generously as it always was.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 's';
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  return out;
}

std::string* fieldFor(launcherConfig& cfg, std::string_view key) {
  std::string folded = foldKey(key);
  if (folded == "install_dir") return &cfg.InstallDir;
  if (folded == "network_mode") return &cfg.NetworkMode;
  if (folded == "lan_manifest_url") return &cfg.LANManifestURL;
  if (folded == "max_rate") return &cfg.MaxRate;
  return nullptr;
}

// Decodes like a lenient struct decoder: `null` and unknown keys change
// nothing, a known key with a non-text value is an error (reported after the
// other keys are taken, so that `strict == false` can keep them).
base::Error decodeConfig(std::string_view text, launcherConfig& cfg) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return base::Error(update::jsonErrorText(e.what()));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Error(fmt::format("JSON-Wert vom Typ {} ist kein Objekt", doc.type_name()));
  base::Error first;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = fieldFor(cfg, key);
    if (field == nullptr || value.is_null()) continue;
    if (value.is_string()) {
      *field = value.get<std::string>();
    } else if (field == &cfg.MaxRate && value.is_number_unsigned()) {
      // Bytes per second written as a number by hand mean what the text would.
      *field = std::to_string(value.get<std::uint64_t>());
    } else if (!first) {
      first = base::Error(fmt::format("Wert von \"{}\" ist {} statt Text", key, value.type_name()));
    }
  }
  return first;
}

}  // namespace

base::Result<launcherConfig> loadConfig(const fs::path& path) {
  auto text = base::readFileText(path, {kConfigReadLimit});
  if (!text) {
    if (base::isNotExist(text.error())) return launcherConfig{};
    return base::fail(base::Error::wrap(fmt::format("Konfiguration {} lesen", path.string()), text.error()));
  }
  launcherConfig cfg;
  if (auto err = decodeConfig(text->data, cfg)) {
    return base::fail(base::Error::wrap(
        fmt::format("Konfiguration {} ist ungültig (Datei löschen, um neu zu wählen)", path.string()), err));
  }
  return cfg;
}

std::string escapeJSONText(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && dumped.substr(i + 1, 1) == "\x80" &&
               (dumped.substr(i + 2, 1) == "\xA8" || dumped.substr(i + 2, 1) == "\xA9")) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> encodeConfig(const launcherConfig& cfg) {
  std::string out = "{\n";
  auto add = [&](std::string_view key, const std::string& value, bool always) -> base::Error {
    if (value.empty() && !always) return {};
    std::string quoted;
    try {
      // Strict UTF-8: a path silently changed to U+FFFD would name another folder.
      quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      return base::Error(fmt::format("Konfiguration kodieren: \"{}\" ist kein gültiges UTF-8", key));
    }
    if (out.size() > 2) out += ",\n";
    out += fmt::format("  \"{}\": {}", key, escapeJSONText(quoted));
    return {};
  };
  if (auto err = add("install_dir", cfg.InstallDir, true)) return base::fail(err);
  if (auto err = add("network_mode", cfg.NetworkMode, false)) return base::fail(err);
  if (auto err = add("lan_manifest_url", cfg.LANManifestURL, false)) return base::fail(err);
  if (auto err = add("max_rate", cfg.MaxRate, false)) return base::fail(err);
  out += "\n}\n";
  return out;
}

base::Error saveConfig(const fs::path& path, const launcherConfig& cfg, const std::function<void()>& beforeRename) {
  auto text = encodeConfig(cfg);
  if (!text) return text.error();
  return base::writeFileAtomic(path, *text, 0644, beforeRename);
}

launcherConfig networkSeed(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (base::app_folder::inProgramFolder(executable)) {
    folder = fs::path(base::app_folder::folderOfProgram(executable.string())).parent_path();
  }
  launcherConfig seed;
  auto text = base::readFileText(folder / kNetworkSeedFileName, {kConfigReadLimit});
  if (!text) return seed;
  // A broken seed must not stop the launcher; what could be read is used.
  (void)decodeConfig(text->data, seed);
  return seed;
}

int sweepTemporarySettings(const fs::path& path, std::chrono::seconds minAge) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Appended piece by piece: GCC 12 warns wrongly about `"." + string` at -O3.
  std::string prefix(1, '.');
  prefix += path.filename().string();
  prefix += ".tmp-";
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(prefix)) continue;
    base::UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - modified < minAge) continue;
    // A writer holds the lock from creation to rename; one that was killed holds nothing.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace launcher
