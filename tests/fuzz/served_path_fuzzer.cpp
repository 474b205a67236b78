// Request paths come from any client of `orvn-publish serve`: whatever the path, a
// file that opens lies inside the served folder, and nothing else is served.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "publish/opened_path.h"
#include "publish/served_file.h"

namespace {

namespace fs = std::filesystem;

// A release folder with a file, a subfolder, a link inside and links leading out.
struct Tree {
  fs::path top;
  publish::ServedRoot root;

  Tree() {
    char tmpl[] = "/tmp/orvn-served-fuzz-XXXXXX";
    top = ::mkdtemp(tmpl);
    fs::create_directories(top / "release/files");
    std::ofstream(top / "release/manifest.json") << "{}";
    std::ofstream(top / "release/files/client.zip") << "zip";
    std::ofstream(top / "secret.txt") << "secret";
    fs::create_symlink("manifest.json", top / "release/inside-link");
    fs::create_symlink("../secret.txt", top / "release/outside-link");
    fs::create_symlink("/etc", top / "release/etc");
    root = std::move(*publish::openServedRoot(top / "release"));
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto file = publish::openServedFile(tree.root, path);
  if (!file) {
    const int status = publish::servedStatus(file.error());
    if ((status != 403 && status != 404) || file.error().text().size() > 1024) __builtin_trap();
    return 0;
  }
  auto opened = publish::openedPath(file->fd.get());
  if (!opened) __builtin_trap();
  const std::string inside = tree.root.path.string() + "/";
  if (!opened->string().starts_with(inside)) __builtin_trap();
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) __builtin_trap();
  return 0;
}
