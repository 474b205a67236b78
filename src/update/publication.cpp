#include "update/publication.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/quote.h"

namespace update {
namespace {

// Many sources fit in far less; a larger file is not ours.
constexpr std::size_t kRecordLimit = 1 << 20;

using Record = nlohmann::ordered_json;

Record readRecord(const std::filesystem::path& path) {
  auto text = base::readFile(path, kRecordLimit);
  if (!text) return Record::object();
  Record doc = Record::parse(*text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : Record::object();
}

}  // namespace

base::Error checkPublicationTime(std::string_view text) {
  auto invalid = [&] {
    return base::Error(
        fmt::format("Veröffentlichungszeit {} hat nicht die Form JJJJ-MM-TTThh:mm:ssZ", base::quoteShort(text)));
  };
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return invalid();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return invalid();
  }
  std::tm tm{};
  auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // timegm normalises "02-30" to March; a real date comes back unchanged.
  const std::time_t when = ::timegm(&tm);
  if (when == -1 || formatPublicationTime(when) != text) return invalid();
  return {};
}

std::string formatPublicationTime(std::int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

base::Error acceptPublication(const std::filesystem::path& record, std::string_view source,
                              std::string_view published) {
  Record doc = readRecord(record);
  const std::string key(source);
  std::string newest;
  if (auto it = doc.find(key); it != doc.end() && it->is_string() && !checkPublicationTime(it->get<std::string>())) {
    newest = it->get<std::string>();
  }
  if (published.empty()) {
    if (newest.empty()) return {};
    return base::Error(fmt::format(
        "Manifest ohne Veröffentlichungszeit abgelehnt: diese Quelle hat bereits ein Manifest vom {} geliefert",
        newest));
  }
  if (auto err = checkPublicationTime(published)) return err;
  if (published < newest) {
    return base::Error(fmt::format(
        "Veraltetes Manifest abgelehnt: veröffentlicht {}, diese Quelle hat bereits ein Manifest vom {} geliefert",
        published, newest));
  }
  if (published == newest) return {};
  doc[key] = std::string(published);
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  (void)base::writeFileAtomic(record, doc.dump(2) + "\n", 0600);
  return {};
}

}  // namespace update
