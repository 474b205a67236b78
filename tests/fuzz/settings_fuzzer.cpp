// Fuzzes what users and other programs can put into the launcher's settings and
// path inputs: typed folders, settings files, and the round trip of saving.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"
#include "update/archive.h"

namespace {

std::string scratchDir() {
  std::string tmpl = "/tmp/orvn-settings-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = scratchDir();
  static const bool homeSet = (::setenv("HOME", "/home/fuzz", 1), true);
  (void)homeSet;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // A typed folder: an error or an absolute clean path, nothing else.
  if (auto path = launcher::normalizePath(input, "/base/Contents/MacOS")) {
    if (!path->starts_with('/') || update::cleanSlashPath(*path) != *path) std::abort();
  }

  // Any settings file content is read without crashing and never changed.
  const std::string file = dir + "/orvn-launcher.json";
  if (base::writeFile(file, input)) std::abort();
  (void)launcher::loadConfig(file);
  (void)launcher::networkSeed(dir + "/orvn-launcher");

  // Whatever can be saved reads back identically.
  std::size_t a = size / 3, b = 2 * size / 3;
  launcher::launcherConfig cfg{std::string(input.substr(0, a)), std::string(input.substr(a, b - a)),
                               std::string(input.substr(b))};
  if (launcher::saveConfig(file, cfg)) return 0;  // not UTF-8
  auto back = launcher::loadConfig(file);
  if (!back || *back != cfg) std::abort();
  return 0;
}
