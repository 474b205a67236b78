#include "publish/release_files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <memory>

#include "base/context.h"
#include "base/paths.h"
#include "base/quote.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/launcher_bundle.h"

namespace publish {
namespace {

// 2024-01-01 12:00 local time: any fixed time will do, as long as it never changes.
std::time_t fixedTime() {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

base::Error writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  // libzip writes into a temporary file beside `path` and renames it on zip_close.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr)
    return base::Error(fmt::format("Archiv {} anlegen: {}", path.string(), update::zipErrorText(code)));
  auto fail = [&](std::string_view what) {
    std::string text = fmt::format("Archiv {} schreiben: {}: {}", path.string(), what, zip_strerror(za));
    zip_discard(za);
    return base::Error(std::move(text));
  };
  const std::time_t mtime = fixedTime();
  for (const ZipEntry& e : entries) {
    const bool folder = e.name.ends_with('/');
    zip_int64_t index;
    if (folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The buffer must live until zip_close; the entries outlive the archive here.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (src == nullptr) return fail(e.name);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) return fail(e.name);
    const auto i = static_cast<zip_uint64_t>(index);
    const std::uint32_t attributes = ((folder ? S_IFDIR : S_IFREG) | (e.mode & 07777)) << 16;
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_mtime(za, i, mtime, 0) != 0 ||
        (!folder && zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0)) {
      return fail(e.name);
    }
  }
  if (zip_close(za) != 0) return fail("abschließen");
  return {};
}

base::Error checkZip(const std::filesystem::path& path, std::string_view entry) {
  // Exactly the launcher's checks, with its reader: what passes here installs, and
  // what it would refuse is refused here with its words.
  if (auto err = update::CheckZIP(path)) return base::Error::wrap(path.string(), err);
  if (entry.empty()) return {};
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return base::Error::wrap(path.string(), base::Error("ZIP öffnen: " + update::zipErrorText(code)));
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(za, zip_discard);
  // The launcher finds the program at the cleaned path where extraction wrote it.
  const std::string want = base::cleanSlashPath(entry);
  bool file = false, folder = false;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    auto cleaned = update::entryPath(name);
    if (cleaned && *cleaned == want) (name.ends_with('/') ? folder : file) = true;
    // A later entry below it makes it a folder as well.
    if (cleaned && cleaned->starts_with(want + "/")) folder = true;
  }
  if (folder) return base::Error(fmt::format("{} ist ein Ordner im Archiv {}", base::quoteShort(entry), path.string()));
  if (!file) return base::Error(fmt::format("{} fehlt im Archiv {}", base::quoteShort(entry), path.string()));
  return {};
}

base::Error checkLauncherArchive(const std::filesystem::path& path) {
  if (auto err = checkZip(path)) return err;
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Error::wrap(path.string(), base::Error::fromCode(ec, "temporären Ordner bestimmen"));
  auto unpacked = update::UnpackBeside(base::Context::background(), path, tmp, "orvn-publish-bundle-");
  if (!unpacked) return base::Error::wrap(path.string(), unpacked.error());
  if (auto bundle = update::CheckLauncherBundle(unpacked->path()); !bundle) {
    return base::Error::wrap(path.string(), bundle.error());
  }
  return {};
}

}  // namespace publish
