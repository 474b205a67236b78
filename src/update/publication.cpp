/*
 * Implements the replay check for signed manifests. The record file is read leniently into an
 * ordered JSON object, and one source's entry is reduced to a time and a manifest digest.
 * acceptPublication then compares the incoming time and digest against that entry and rewrites the
 * whole record atomically. Every publication time goes through parsePublicationTime, which formats
 * its result back and compares, so only real calendar seconds in the one form pass. A record that
 * is missing, unreadable or not an object counts as empty, and a failed write is ignored.
 */
#include "update/publication.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"

namespace update {
namespace {

// Many sources fit in far less; a larger file is not ours.
constexpr std::size_t kRecordLimit = 1 << 20;

using Record = nlohmann::ordered_json;

// A missing file, one larger than kRecordLimit, unparsable JSON or JSON that is not an object all
// give an empty object. Parsing without exceptions yields a discarded value, which fails
// is_object.
Record readRecord(const std::filesystem::path& path) {
  auto text = base::readFile(path, kRecordLimit);
  if (!text) return Record::object();
  Record doc = Record::parse(*text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : Record::object();
}

// What the record holds for one source; empty members where it holds nothing usable.
struct Accepted {
  std::string published;
  std::string sha256;
};

// An entry may be a bare time string (the older form) or an object. If the time fails
// checkPublicationTime, the entry counts as nothing, even when it holds a digest.
Accepted acceptedIn(const Record& doc, const std::string& source) {
  auto it = doc.find(source);
  if (it == doc.end()) return {};
  Accepted a;
  if (it->is_string()) {
    a.published = it->get<std::string>();
  } else if (it->is_object()) {
    auto published = it->find("published");
    if (published != it->end() && published->is_string()) a.published = published->get<std::string>();
    auto sha256 = it->find("sha256");
    if (sha256 != it->end() && sha256->is_string()) a.sha256 = sha256->get<std::string>();
  }
  if (checkPublicationTime(a.published)) return {};
  return a;
}

// This is the hex SHA-256 of the exact manifest bytes. It is empty when base::sha256 gives no
// digest.
std::string sha256Hex(std::string_view bytes) {
  const auto digest = base::sha256(bytes);
  return digest ? base::encodeHex(*digest) : "";
}

}  // namespace

base::Result<std::int64_t> parsePublicationTime(std::string_view text) {
  auto invalid = [&] {
    return base::fail(base::Error(
        fmt::format("Veröffentlichungszeit {} hat nicht die Form JJJJ-MM-TTThh:mm:ssZ", base::quoteShort(text))));
  };
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return invalid();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' position must hold an ASCII digit and every other position must match exactly, so
    // std::stoi below only ever sees digits.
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
  // The same round trip refuses hour 24: "2026-12-15T24:00:00Z" comes back as
  // "2026-12-16T00:00:00Z".
  if (when == -1 || formatPublicationTime(when) != text) return invalid();
  return static_cast<std::int64_t>(when);
}

base::Error checkPublicationTime(std::string_view text) {
  auto when = parsePublicationTime(text);
  return when ? base::Error() : when.error();
}

std::string formatPublicationTime(std::int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

base::Error acceptPublication(const std::filesystem::path& record, std::string_view source, std::string_view published,
                              std::string_view manifest, std::int64_t now) {
  Record doc = readRecord(record);
  const std::string key(source);
  Accepted newest = acceptedIn(doc, key);
  // No mark written here lies past its writing time plus the tolerance, so one past the
  // clock now came from a launcher that recorded any time, or the clock was set back.
  // It cannot be right, and held to, it would refuse every real release after it.
  const std::int64_t latest = now + kPublicationClockTolerance;
  // acceptedIn kept only times that parse, so the dereference has a value. At now
  // 2026-12-17T12:00:00Z, a stored "2099-01-01T00:00:00Z" is dropped together with its digest.
  if (!newest.published.empty() && *parsePublicationTime(newest.published) > latest) newest = {};
  if (published.empty()) {
    if (newest.published.empty()) return {};
    return base::Error(fmt::format(
        "Manifest ohne Veröffentlichungszeit abgelehnt: diese Quelle hat bereits ein Manifest vom {} geliefert",
        newest.published));
  }
  auto when = parsePublicationTime(published);
  if (!when) return when.error();
  // Because the form is fixed, text order is time order. An empty newest.published sorts before
  // any time, so the first timed manifest passes.
  if (published < newest.published) {
    return base::Error(fmt::format(
        "Veraltetes Manifest abgelehnt: veröffentlicht {}, diese Quelle hat bereits ein Manifest vom {} geliefert",
        published, newest.published));
  }
  const std::string digest = sha256Hex(manifest);
  // At the same time, a matching digest is accepted without a rewrite and a different digest is
  // refused. An entry without a digest is taken, and it gains this digest below.
  if (published == newest.published) {
    if (newest.sha256 == digest) return {};
    if (!newest.sha256.empty()) {
      return base::Error(fmt::format(
          "Veraltetes Manifest abgelehnt: veröffentlicht {}, diese Quelle hat bereits ein anderes Manifest vom {} "
          "geliefert",
          published, newest.published));
    }
  }
  Record entry = Record::object();
  // A later time is held to now plus the tolerance and stored without a digest. For example,
  // "2099-01-01T00:00:00Z" at 12:00:00 is stored as "2026-12-17T12:05:00Z".
  if (*when <= latest) {
    entry["published"] = std::string(published);
    entry["sha256"] = digest;
  } else {
    entry["published"] = formatPublicationTime(latest);
  }
  doc[key] = std::move(entry);
  (void)base::makeFolders(record.parent_path());
  (void)base::writeFileAtomic(record, doc.dump(2) + "\n", 0600);
  return {};
}

}  // namespace update
