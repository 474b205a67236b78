/*
 * Tests the file index in two halves. The first half covers the text form: the writer's exact
 * output, the reader taking that output back, and the reader's refusals, each made by breaking one
 * thing in a valid JSON document. The second half covers BuildFileIndex on archives made by
 * ZipBuilder, by external zip and bsdtar runs, and by rawZip. Each built index is checked against
 * the archive's own bytes: every file entry is unpacked at its recorded offsets and compared with
 * the content that went in. The error texts are compared in full, so any change to a message must
 * be made in both places.
 */
#include "update/file_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/files.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/archive.h"

namespace update {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// All 32 bytes get the same value, so digestOf(0xbb) equals what the reader makes of 64 'b' or 'B'
// digits.
Sha256Digest digestOf(unsigned char fill) {
  Sha256Digest d;
  d.fill(fill);
  return d;
}

// A digest of 32 equal bytes, as the writer spells it.
std::string hexOf(const std::string& byte) {
  // The argument is two hex digits repeated 32 times, so hexOf("ab") gives "abab…ab" with 64
  // characters.
  std::string s;
  for (int i = 0; i < 32; ++i) s += byte;
  return s;
}

// The sample covers a folder, a deflated file and a stored file whose path needs JSON escaping.
FileIndex sampleIndex() {
  FileIndex index;
  index.archiveSize = 4096;
  index.archiveSha256 = digestOf(0xab);
  // dataOffset 38 matches a 30-byte fixed local header plus the 8-byte name "bin/game".
  IndexEntry game{.path = "bin/game",
                  .kind = IndexEntryKind::file,
                  .mode = 0755,
                  .size = 10,
                  .sha256 = digestOf(0x01),
                  .crc32 = 0x1a2b3c4d,
                  .method = kMethodDeflate,
                  .compressedSize = 8,
                  .headerOffset = 0,
                  .dataOffset = 38};
  // A folder leaves every file-only field at zero, as IndexEntry requires.
  IndexEntry bin{.path = "bin", .kind = IndexEntryKind::folder, .mode = 0755};
  // The quotes and the tab must be escaped in the JSON text, while the umlaut and ß are written
  // unescaped, as the expected text shows.
  IndexEntry odd{.path = "daten/\"Grüße\"\t.txt",
                 .kind = IndexEntryKind::file,
                 .mode = 0444,
                 .size = 3,
                 .sha256 = digestOf(0xfe),
                 .crc32 = 0x0000abcd,
                 .method = kMethodStored,
                 .compressedSize = 3,
                 .headerOffset = 46,
                 .dataOffset = 100};
  index.entries = {game, odd, bin};  // not sorted: the writer sorts
  return index;
}

// The expected text spells out the fixed format: mode as a four-digit octal string, crc32 as eight
// lowercase hex digits with leading zeros, and method by name.
TEST(FileIndexTextTest, WritesOneSortedEntryPerLineAndReadsItBack) {
  const FileIndex index = sampleIndex();
  const std::string text = formatFileIndex(index);
  EXPECT_EQ(text,
            "{\"format\": 1,\n"
            " \"archive\": {\"size\": 4096, \"sha256\": \"" +
                hexOf("ab") +
                "\"},\n"
                " \"entries\": [\n"
                "  {\"path\": \"bin\", \"kind\": \"folder\", \"mode\": \"0755\"},\n"
                "  {\"path\": \"bin/game\", \"kind\": \"file\", \"size\": 10, \"mode\": \"0755\", \"sha256\": \"" +
                hexOf("01") +
                "\", \"crc32\": \"1a2b3c4d\", \"method\": \"deflate\", \"compressedSize\": 8, \"headerOffset\": 0, "
                "\"dataOffset\": 38},\n"
                "  {\"path\": \"daten/\\\"Grüße\\\"\\t.txt\", \"kind\": \"file\", \"size\": 3, \"mode\": \"0444\", "
                "\"sha256\": \"" +
                hexOf("fe") +
                "\", \"crc32\": \"0000abcd\", \"method\": \"stored\", \"compressedSize\": 3, \"headerOffset\": 46, "
                "\"dataOffset\": 100}\n"
                " ]}\n");

  // Reading the text back must return every field, with entries in the sorted order the writer
  // used.
  auto parsed = parseFileIndex(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->archiveSize, 4096u);
  EXPECT_EQ(parsed->archiveSha256, index.archiveSha256);
  ASSERT_EQ(parsed->entries.size(), 3u);
  EXPECT_EQ(parsed->entries[0].path, "bin");
  EXPECT_EQ(parsed->entries[0].kind, IndexEntryKind::folder);
  const IndexEntry& game = parsed->entries[1];
  EXPECT_EQ(game.path, "bin/game");
  EXPECT_EQ(game.mode, 0755u);
  EXPECT_EQ(game.size, 10u);
  EXPECT_EQ(game.sha256, digestOf(0x01));
  EXPECT_EQ(game.crc32, 0x1a2b3c4du);
  EXPECT_EQ(game.method, kMethodDeflate);
  EXPECT_EQ(game.compressedSize, 8u);
  EXPECT_EQ(game.headerOffset, 0u);
  EXPECT_EQ(game.dataOffset, 38u);
  EXPECT_EQ(parsed->entries[2].path, "daten/\"Grüße\"\t.txt");
  // "0000abcd" reads back as 0xabcd, so the leading zeros exist only in the text.
  EXPECT_EQ(parsed->entries[2].crc32, 0xabcdu);
  // Formatting the parsed index again must give the same bytes, so nothing is lost or reordered on
  // the round trip.
  EXPECT_EQ(formatFileIndex(*parsed), text);
}

// An index with no entries must still write an empty list that the reader accepts.
TEST(FileIndexTextTest, AnEmptyIndexRoundTrips) {
  FileIndex empty;
  // 22 bytes is the size of an empty ZIP, which holds only the end-of-central-directory record.
  empty.archiveSize = 22;
  auto parsed = parseFileIndex(formatFileIndex(empty));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->entries.empty());
  EXPECT_EQ(formatFileIndex(*parsed), formatFileIndex(empty));
}

// A valid index as JSON, for the cases below to break one thing at a time.
nlohmann::json validDocument() {
  // The file's dataOffset of 133 is headerOffset 100 plus 30 fixed header bytes plus the 3-byte
  // name "a/b". Its compressedSize of 8 ends at byte 141, well inside the archive of 1000. The
  // cases below depend on these numbers.
  return nlohmann::json::parse(R"({"format": 1,
    "archive": {"size": 1000, "sha256": ")" +
                               std::string(64, 'a') + R"("},
    "entries": [
      {"path": "a", "kind": "folder", "mode": "0755"},
      {"path": "a/b", "kind": "file", "size": 10, "mode": "0644", "sha256": ")" +
                               std::string(64, 'b') + R"(", "crc32": "0badf00d",
       "method": "deflate", "compressedSize": 8, "headerOffset": 100, "dataOffset": 133}
    ]})");
}

// Each change here is one the reader must tolerate, so the whole document must still parse.
TEST(FileIndexTextTest, ReaderAcceptsWhatItNeedNotRefuse) {
  auto doc = validDocument();
  doc["entries"][1]["sha256"] = std::string(64, 'B');  // either letter case
  doc["entries"][1]["future"] = {1, 2, 3};             // unknown members are left alone
  // A copy of the file entry is placed first, and the next line renames it, so the array order
  // becomes "c", "a", "a/b". The reader must return them sorted.
  doc["entries"].insert(doc["entries"].begin(), doc["entries"][1]);
  doc["entries"][0]["path"] = "c";
  auto parsed = parseFileIndex(doc.dump());
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->entries.size(), 3u);
  EXPECT_EQ(parsed->entries[0].path, "a");  // sorted by path
  EXPECT_EQ(parsed->entries[2].path, "c");
  // The digest given as 64 uppercase 'B' reads as bytes of 0xbb.
  EXPECT_EQ(parsed->entries[1].sha256, digestOf(0xbb));
}

// Each case breaks the valid document in one way and expects the full error text. The index shown
// in the message counts from 1, so entries[1] is "Eintrag Nr. 2".
TEST(FileIndexTextTest, ReaderRefusals) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;
  };
  // Worked numbers for the offset cases. Data at 129 falls within the 30 fixed header bytes that
  // start at 100. Data at 0 lies before the header. A compressedSize of 868 from byte 133 ends at
  // 1001, one byte past the archive; 867 would end exactly at 1000.
  const Case cases[] = {
      {"format", [](Json& d) { d["format"] = 2; }, "Dateiindex: nicht unterstütztes Format 2"},
      {"format as text", [](Json& d) { d["format"] = "1"; }, "Dateiindex: Kopf: \"format\" ist keine Ganzzahl ab 0"},
      {"no archive", [](Json& d) { d.erase("archive"); }, "Dateiindex: \"archive\" fehlt oder ist kein Objekt"},
      {"archive digest", [](Json& d) { d["archive"]["sha256"] = "abc"; },
       "Dateiindex: \"archive\": \"sha256\" ist keine SHA-256-Prüfsumme aus 64 Hexadezimalziffern"},
      {"entries", [](Json& d) { d["entries"] = Json::object(); }, "Dateiindex: \"entries\" fehlt oder ist keine Liste"},
      {"entry type", [](Json& d) { d["entries"][1] = "a/b"; }, "Dateiindex: Eintrag Nr. 2 ist kein Objekt"},
      {"no path", [](Json& d) { d["entries"][1].erase("path"); }, "Dateiindex: Eintrag Nr. 2: \"path\" fehlt"},
      {"kind", [](Json& d) { d["entries"][1]["kind"] = "link"; },
       "Dateiindex: Eintrag \"a/b\": unbekannte Art \"link\""},
      {"method", [](Json& d) { d["entries"][1]["method"] = "bzip2"; },
       "Dateiindex: Eintrag \"a/b\": unbekannte Kompressionsmethode \"bzip2\""},
      {"size as text", [](Json& d) { d["entries"][1]["size"] = "10"; },
       "Dateiindex: Eintrag \"a/b\": \"size\" ist keine Ganzzahl ab 0"},
      {"negative size", [](Json& d) { d["entries"][1]["size"] = -1; },
       "Dateiindex: Eintrag \"a/b\": \"size\" ist keine Ganzzahl ab 0"},
      {"fractional offset", [](Json& d) { d["entries"][1]["dataOffset"] = 133.5; },
       "Dateiindex: Eintrag \"a/b\": \"dataOffset\" ist keine Ganzzahl ab 0"},
      {"huge size", [](Json& d) { d["entries"][1]["compressedSize"] = UINT64_MAX; },
       "Dateiindex: Eintrag \"a/b\": \"compressedSize\" ist zu groß"},
      {"missing digest", [](Json& d) { d["entries"][1].erase("sha256"); },
       "Dateiindex: Eintrag \"a/b\": \"sha256\" fehlt"},
      {"digest not hex", [](Json& d) { d["entries"][1]["sha256"] = std::string(63, 'b') + "g"; },
       "Dateiindex: Eintrag \"a/b\": \"sha256\" ist keine SHA-256-Prüfsumme aus 64 Hexadezimalziffern"},
      {"short crc", [](Json& d) { d["entries"][1]["crc32"] = "badf00d"; },
       "Dateiindex: Eintrag \"a/b\": \"crc32\" ist keine CRC-32 aus 8 Hexadezimalziffern"},
      {"mode of three digits", [](Json& d) { d["entries"][1]["mode"] = "755"; },
       "Dateiindex: Eintrag \"a/b\": Modus \"755\" ist nicht vierstellig oktal bis 0777"},
      {"mode with set-ID", [](Json& d) { d["entries"][1]["mode"] = "4755"; },
       "Dateiindex: Eintrag \"a/b\": Modus \"4755\" ist nicht vierstellig oktal bis 0777"},
      {"mode not octal", [](Json& d) { d["entries"][0]["mode"] = "0855"; },
       "Dateiindex: Eintrag \"a\": Modus \"0855\" ist nicht vierstellig oktal bis 0777"},
      {"stored but packed", [](Json& d) { d["entries"][1]["method"] = "stored"; },
       "Dateiindex: Eintrag \"a/b\": gespeichert, aber gepackte Größe 8 statt 10 Bytes"},
      {"data inside the header", [](Json& d) { d["entries"][1]["dataOffset"] = 129; },
       "Dateiindex: Eintrag \"a/b\": Daten bei Byte 129 liegen nicht hinter dem Kopf bei Byte 100"},
      {"data before the archive", [](Json& d) { d["entries"][1]["dataOffset"] = 0; },
       "Dateiindex: Eintrag \"a/b\": Daten bei Byte 0 liegen nicht hinter dem Kopf bei Byte 100"},
      {"data past the end", [](Json& d) { d["entries"][1]["compressedSize"] = 868; },
       "Dateiindex: Eintrag \"a/b\": Daten bei Byte 133 mit 868 Bytes reichen über das Archiv von 1000 Bytes "
       "hinaus"},
      {"duplicate", [](Json& d) { d["entries"].push_back(d["entries"][1]); },
       "Dateiindex: Eintrag \"a/b\" kommt mehrfach vor"},
      {"file and folder of one name", [](Json& d) { d["entries"][0]["path"] = "a/b"; },
       "Dateiindex: Eintrag \"a/b\" kommt mehrfach vor"},
      {"entry below a file",
       [](Json& d) {
         // A copy of the folder "a" is renamed to a path below the file "a/b". No folders "a/b/c"
         // are listed, and the refusal names the file.
         d["entries"].push_back(d["entries"][0]);
         d["entries"][2]["path"] = "a/b/c/d";
       },
       "Dateiindex: Eintrag \"a/b/c/d\" liegt unter der Datei \"a/b\""},
      {"the launcher's marker", [](Json& d) { d["entries"][1]["path"] = ".orvn-version"; },
       "Dateiindex: Eintrag \".orvn-version\": Pfad ist dem Launcher vorbehalten"},
      {"the launcher's record", [](Json& d) { d["entries"][1]["path"] = ".orvn-index.json"; },
       "Dateiindex: Eintrag \".orvn-index.json\": Pfad ist dem Launcher vorbehalten"},
  };
  // Every case starts again from a fresh copy of validDocument, so changes never add up across
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = validDocument();
    c.change(doc);
    auto parsed = parseFileIndex(doc.dump());
    // ASSERT_FALSE ends the whole test at the first case the reader accepts, and SCOPED_TRACE
    // names that case.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(FileIndexTextTest, PathsMustAlreadyBeAsExtractionPlacesThem) {
  // A NUL byte would cut the path short at every system call ("bin/game" here), and a
  // path beyond the length limits could be installed but never updated.
  const std::string cut("bin/game\0.pak", 13);
  // The path is 3101 characters long. Each element is shorter than the 256-character one on the
  // next line, so only the total length is at stake.
  const std::string tooLong = std::string(3000, 'a') + "/" + std::string(100, 'b');
  // A single 256-character element, with no separator at all.
  const std::string longElement(256, 'a');
  for (const std::string& path : std::initializer_list<std::string>{
           "", ".", "..", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "./a", "a/.", cut, tooLong, longElement}) {
    // The trace is cut to 40 characters so that the long paths do not flood the output.
    SCOPED_TRACE(path.substr(0, 40));
    auto doc = validDocument();
    doc["entries"][1]["path"] = path;
    auto parsed = parseFileIndex(doc.dump());
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().text(), StartsWith("Dateiindex: Eintrag \""));
    EXPECT_THAT(parsed.error().text(), HasSubstr("Pfad ist nicht in bereinigter, sicherer Form"));
  }
}

// Each input here must come back as an error value, never as an exception or a crash.
TEST(FileIndexTextTest, BrokenOrDeepJsonIsRefusedWithoutCrashing) {
  auto broken = parseFileIndex("{\"format\": 1,");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), StartsWith("Dateiindex: JSON-Fehler in Zeile 1"));

  // 100000 nested brackets must be refused at depth 8, before any deep recursion.
  auto deep = parseFileIndex(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "Dateiindex: JSON ist tiefer als 8 Ebenen verschachtelt");

  // Padding the front of a valid index with spaces keeps the JSON valid. The text is then exactly
  // one byte over 67108864 (64 << 20), so the size limit is the only reason for the refusal.
  std::string huge = formatFileIndex(FileIndex{});
  huge.insert(0, kFileIndexLimit + 1 - huge.size(), ' ');
  auto tooLarge = parseFileIndex(huge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "Dateiindex: größer als 67108864 Bytes");

  auto notObject = parseFileIndex("[1]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().text(), "Dateiindex: kein JSON-Objekt");
}

// Computes SHA-256 through OpenSSL, independently of base::Sha256Digest's own code, so the index's
// digests are checked against a second implementation.
Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the archive's bytes at the entry's data offset unpack to.
std::string unpackAt(const std::string& archive, const IndexEntry& e) {
  // Only the bytes between dataOffset and dataOffset + compressedSize are taken, so a wrong offset
  // or size shows up as wrong content.
  std::string packed = archive.substr(e.dataOffset, e.compressedSize);
  if (e.method == kMethodStored) return packed;
  // The output buffer is exactly the recorded size. If size is wrong, the single Z_FINISH call
  // cannot end with Z_STREAM_END.
  std::string out(e.size, '\0');
  z_stream z{};
  // A negative window size selects raw deflate, the form ZIP stores, with no zlib header or
  // trailer.
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << e.path;
  inflateEnd(&z);
  return out;
}

// Content that deflates well but not to nothing, and spans several read pieces.
std::string bulk(std::size_t size) {
  std::string s;
  s.reserve(size);
  // A linear congruential sequence picks one of 7 letters per byte. The text repeats enough to
  // deflate, but not so much that it shrinks to almost nothing.
  for (std::uint32_t x = 1; s.size() < size; x = x * 1103515245 + 12345) s += static_cast<char>('a' + (x >> 16) % 7);
  return s;
}

// Checks every file entry against the archive's own bytes and the expected contents.
void expectEntriesMatchArchive(const FileIndex& index, const std::filesystem::path& archive,
                               const std::map<std::string, std::string>& contents) {
  // The whole archive is read into memory, and all checks work on these bytes rather than on
  // anything BuildFileIndex read.
  const std::string bytes = readBytes(archive);
  EXPECT_EQ(index.archiveSize, bytes.size());
  EXPECT_EQ(index.archiveSha256, sha256(bytes));
  for (const auto& e : index.entries) {
    SCOPED_TRACE(e.path);
    if (e.kind == IndexEntryKind::folder) continue;
    // An ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(contents.contains(e.path));
    const std::string& want = contents.at(e.path);
    // "PK\x03\x04" is the local header signature, so headerOffset must point at the start of a
    // real header.
    EXPECT_EQ(bytes.substr(e.headerOffset, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(unpackAt(bytes, e), want);
    EXPECT_EQ(e.size, want.size());
    EXPECT_EQ(e.sha256, sha256(want));
    EXPECT_EQ(e.crc32, crc32(0, reinterpret_cast<const Bytef*>(want.data()), static_cast<uInt>(want.size())));
  }
}

class BuildFileIndexTest : public testing::Test {
 protected:
  std::filesystem::path archive() const { return dir_ / "client.zip"; }
  testing_support::TempDir dir_;
};

TEST_F(BuildFileIndexTest, DescribesEveryEntryAsExtractionPlacesIt) {
  using testing_support::ZipBuilder;
  // Between them the contents cover a large deflated file, a stored file, a DOS entry, a Unix
  // entry with no mode bits, and an empty file.
  const std::map<std::string, std::string> contents{
      {"bin/game", bulk(700 * 1024)},
      {"data/stored.bin", bulk(300 * 1024)},
      {"dos/readonly.txt", "nur lesen"},
      {"no-mode", "x"},
      {"empty", ""},
  };
  // The raw entries set the attributes directly. The DOS read-only flag must become 0444, and
  // attributes of 0 must fall back to 0644. A Unix type and mode shifted into the upper 16 bits
  // must give 0640, and the name "./empty" must be cleaned to "empty".
  ZipBuilder(archive())
      .folder("bin/")
      .file("bin/game", contents.at("bin/game"), 0755)
      .file("data/stored.bin", contents.at("data/stored.bin"), 0600, ZIP_CM_STORE)
      .entry("dos/readonly.txt", contents.at("dos/readonly.txt"), ZIP_OPSYS_DOS, ZipBuilder::kDosReadOnly)
      .entry("no-mode", contents.at("no-mode"), ZIP_OPSYS_UNIX, 0)
      .entry("./empty", "", ZIP_OPSYS_UNIX, (S_IFREG | 0640) << 16)
      .folder("data/sub/", 0700)
      .write();

  auto index = BuildFileIndex(archive());
  ASSERT_TRUE(index) << index.error().text();
  std::vector<std::tuple<std::string, IndexEntryKind, std::uint32_t, std::uint16_t>> got;
  for (const auto& e : index->entries) got.emplace_back(e.path, e.kind, e.mode, e.method);
  using K = IndexEntryKind;
  // Neither "data" nor "dos" appears in the list: the index lists only the folders the archive
  // holds itself.
  EXPECT_EQ(got, (decltype(got){
                     {"bin", K::folder, 0755, kMethodStored},
                     {"bin/game", K::file, 0755, kMethodDeflate},
                     {"data/stored.bin", K::file, 0600, kMethodStored},
                     {"data/sub", K::folder, 0755, kMethodStored},  // folders are made 0755 whatever is stored
                     {"dos/readonly.txt", K::file, 0444, kMethodDeflate},
                     {"empty", K::file, 0640, kMethodDeflate},
                     {"no-mode", K::file, 0644, kMethodDeflate},
                 }));
  expectEntriesMatchArchive(*index, archive(), contents);

  // The text is the same on every run and reads back to the same index.
  const std::string text = formatFileIndex(*index);
  auto again = BuildFileIndex(archive());
  ASSERT_TRUE(again);
  EXPECT_EQ(formatFileIndex(*again), text);
  auto parsed = parseFileIndex(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(formatFileIndex(*parsed), text);
}

// Archives from other tools: extra fields that differ between the two headers, and
// sizes after the data from a writer that streams into a pipe.
TEST_F(BuildFileIndexTest, ArchivesOfOtherToolsReadToTheirOwnBytes) {
  // The files are written under src with mode 0755, and each tool archives them from there.
  const std::filesystem::path src = dir_ / "src";
  const std::map<std::string, std::string> contents{{"bin/game", bulk(400 * 1024)}, {"data/x.txt", "klein\n"}};
  for (const auto& [path, content] : contents) {
    std::filesystem::create_directories((src / path).parent_path());
    ASSERT_FALSE(base::writeFile(src / path, content, 0755));
  }
  // toStdout marks a run whose archive arrives on standard output. In that case the sizes follow
  // the data in descriptors, because the writer cannot seek back.
  struct Tool {
    std::vector<std::string> argv;
    bool toStdout;
  } tools[] = {
      {{"/usr/bin/zip", "-q", "-r", "out.zip", "bin", "data"}, false},
      {{"/usr/bin/zip", "-q", "-r", "-", "bin", "data"}, true},
      {{"/usr/bin/bsdtar", "--format", "zip", "-cf", "out.zip", "bin", "data"}, false},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.argv[0] + (tool.toStdout ? " to a pipe" : ""));
    // Removed first so that each tool writes a fresh archive instead of adding to an earlier
    // tool's out.zip.
    std::filesystem::remove(src / "out.zip");
    auto r = testing_support::runProcess({.argv = tool.argv, .workDir = src.string()});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The piped output becomes the archive only after the tool has exited with status 0.
    if (tool.toStdout) {
      ASSERT_FALSE(base::writeFile(src / "out.zip", r.out));
    }
    auto index = BuildFileIndex(src / "out.zip");
    ASSERT_TRUE(index) << index.error().text();
    std::vector<std::string> paths;
    for (const auto& e : index->entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"bin", "bin/game", "data", "data/x.txt"}));
    // In sorted order, entries[1] is bin/game, whose 0755 must survive each tool's way of storing
    // modes.
    EXPECT_EQ(index->entries[1].mode, 0755u);
    expectEntriesMatchArchive(*index, src / "out.zip", contents);
  }
}

using testing_support::RawEntry;
using testing_support::rawZip;

// rawZip writes one plain entry, one with Zip64 size fields and one whose sizes follow the data in
// a descriptor.
TEST_F(BuildFileIndexTest, ReadsZip64FieldsAndDataDescriptorsAsTheExtractorDoes) {
  const std::map<std::string, std::string> contents{
      {"a/plain", "erster"}, {"big", bulk(5000)}, {"streamed", "zweiter"}};
  ASSERT_FALSE(base::writeFile(archive(), rawZip({{"a/plain", contents.at("a/plain")},
                                                  {"big", contents.at("big"), RawEntry::zip64},
                                                  {"streamed", contents.at("streamed"), RawEntry::descriptor}})));
  auto index = BuildFileIndex(archive());
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->entries.size(), 3u);
  // Sorted, entries[1] is "big", the Zip64 entry.
  EXPECT_EQ(index->entries[1].mode, 0640u);
  expectEntriesMatchArchive(*index, archive(), contents);

  // The extractor reads the same archive to the same files.
  ASSERT_FALSE(ExtractZIP(archive(), dir_ / "out"));
  for (const auto& [path, content] : contents) EXPECT_EQ(readBytes(dir_ / "out" / path), content) << path;

  // A descriptor that disagrees with the central directory is refused.
  std::string bytes = readBytes(archive());
  // "PK\x07\x08" is the signature of a data descriptor, and the archive holds only the one written
  // for "streamed".
  const auto desc = bytes.find(std::string("PK\x07\x08", 4));
  ASSERT_NE(desc, std::string::npos);
  bytes[desc + 8] ^= 1;  // its compressed size
  ASSERT_FALSE(base::writeFile(archive(), bytes));
  auto refused = BuildFileIndex(archive());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "ZIP-Eintrag \"streamed\": Datenbeschreibung hinter den Daten weicht vom Zentralverzeichnis ab");
}

// An empty error means the expected text is whatever CheckZIP itself reports, or for a bad
// checksum, the CRC-32 refusal of BuildFileIndex's own unpacking.
TEST_F(BuildFileIndexTest, RefusesWhatExtractionRefusesOrReadsDifferently) {
  using testing_support::ZipBuilder;
  using testing_support::ZipBytes;
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> build;
    std::function<void(ZipBytes&)> patch;  // may be empty
    std::string error;                     // empty: CheckZIP's own refusal
  };
  // Writes v little-endian, the byte order of every ZIP field.
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
  };
  // Worked patches. Byte 30 + 4 of the second local header is the fifth name byte, so "bin/one"
  // becomes "bin/xne". Byte 22 holds the uncompressed size, set to 4 for the 5-byte "hallo".
  // Replacing the first signature byte with 'Q' leaves no header at byte 0.
  const Case cases[] = {
      {"link", [](ZipBuilder& z) { z.file("a", "x").symlink("l", "/etc"); }, {}, ""},
      {"unsafe name", [](ZipBuilder& z) { z.file("../x", "x"); }, {}, ""},
      {"local name differs", [](ZipBuilder& z) { z.file("a", "x").file("bin/one", "1"); },
       [](ZipBytes& b) { b.bytes()[b.localHeader(1) + 30 + 4] = 'x'; },
       "ZIP-Eintrag \"bin/one\": lokaler Kopf nennt den Namen \"bin/xne\""},
      {"local size differs", [](ZipBuilder& z) { z.file("a", "hallo", 0644, ZIP_CM_STORE); },
       [&](ZipBytes& b) { put32(b.bytes(), b.localHeader(0) + 22, 4); },
       "ZIP-Eintrag \"a\": lokaler Kopf nennt 4 Bytes (5 gepackt), das Zentralverzeichnis 5 Bytes (5 gepackt)"},
      {"no local header", [](ZipBuilder& z) { z.file("a", "hallo"); },
       [&](ZipBytes& b) { b.bytes()[b.localHeader(0)] = 'Q'; }, "ZIP-Eintrag \"a\": kein lokaler Kopf bei Byte 0"},
      {"descriptor missing", [](ZipBuilder& z) { z.file("a", "hallo", 0644, ZIP_CM_STORE).file("b", "b"); },
       [&](ZipBytes& b) {
         // Flag bit 3 says that CRC and sizes follow the data. The next line zeroes them in the
         // local header at 14, 18 and 22. What follows the data, though, is the next entry's
         // header rather than a descriptor, so no descriptor matching the central directory is
         // found.
         b.bytes()[b.localHeader(0) + 6] |= 8;
         for (std::size_t at : {14, 18, 22}) put32(b.bytes(), b.localHeader(0) + at, 0);
       },
       "ZIP-Eintrag \"a\": Datenbeschreibung hinter den Daten weicht vom Zentralverzeichnis ab"},
      {"wrong checksum", [](ZipBuilder& z) { z.file("a", bulk(1000)); }, [](ZipBytes& b) { b.setCrc(0, 0x12345678); },
       ""},
      {"two entries, one place",
       [](ZipBuilder& z) { z.file("a", "1").file("./a", "2"); },
       {},
       "ZIP-Einträge \"a\" und \"./a\" landen beide unter \"a\""},
      {"entry below a file",
       [](ZipBuilder& z) { z.file("a", "1").folder("a/b/"); },
       {},
       "ZIP-Eintrag \"a/b/\": liegt unter der Datei \"a\""},
      {"name not UTF-8",
       [](ZipBuilder& z) { z.file("bad\xff", "1"); },
       {},
       "ZIP-Eintrag \"bad\\xff\": Name ist kein gültiges UTF-8"},
      {"the launcher's marker",
       [](ZipBuilder& z) { z.file("a", "1").file(".orvn-version", "9.9.9\n"); },
       {},
       "ZIP-Eintrag \".orvn-version\": Name ist dem Launcher vorbehalten"},
      {"a path too long to update",
       [](ZipBuilder& z) {
         // The 13 elements of 250 characters plus "f" make a 3264-character path, while each
         // element alone stays short.
         std::string deep;
         for (int i = 0; i < 13; ++i) deep += std::string(250, 'd') + "/";
         z.file(deep + "f", "1");
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes client.zip again, so no earlier case leaves anything behind.
    ZipBuilder builder(archive());
    c.build(builder);
    builder.write();
    // The patch works on the written bytes, so it can make the local headers disagree with the
    // central directory that ZipBuilder wrote.
    if (c.patch) {
      ZipBytes bytes(archive());
      c.patch(bytes);
      bytes.save();
    }
    auto index = BuildFileIndex(archive());
    ASSERT_FALSE(index);
    if (!c.error.empty()) {
      EXPECT_EQ(index.error().text(), c.error);
    } else if (auto checked = CheckZIP(archive())) {
      EXPECT_EQ(index.error().text(), checked.text());
    } else {
      EXPECT_THAT(index.error().text(), StartsWith("ZIP-Eintrag \"a\": CRC-32 "));
    }
  }
}

}  // namespace
}  // namespace update
