#include "update/file_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace update {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

Sha256Digest digestOf(unsigned char fill) {
  Sha256Digest d;
  d.fill(fill);
  return d;
}

// A digest of 32 equal bytes, as the writer spells it.
std::string hexOf(const std::string& byte) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += byte;
  return s;
}

FileIndex sampleIndex() {
  FileIndex index;
  index.archiveSize = 4096;
  index.archiveSha256 = digestOf(0xab);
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
  IndexEntry bin{.path = "bin", .kind = IndexEntryKind::folder, .mode = 0755};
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
  EXPECT_EQ(parsed->entries[2].crc32, 0xabcdu);
  EXPECT_EQ(formatFileIndex(*parsed), text);
}

TEST(FileIndexTextTest, AnEmptyIndexRoundTrips) {
  FileIndex empty;
  empty.archiveSize = 22;
  auto parsed = parseFileIndex(formatFileIndex(empty));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->entries.empty());
  EXPECT_EQ(formatFileIndex(*parsed), formatFileIndex(empty));
}

// A valid index as JSON, for the cases below to break one thing at a time.
nlohmann::json validDocument() {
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

TEST(FileIndexTextTest, ReaderAcceptsWhatItNeedNotRefuse) {
  auto doc = validDocument();
  doc["entries"][1]["sha256"] = std::string(64, 'B');  // either letter case
  doc["entries"][1]["future"] = {1, 2, 3};             // unknown members are left alone
  doc["entries"].insert(doc["entries"].begin(), doc["entries"][1]);
  doc["entries"][0]["path"] = "c";
  auto parsed = parseFileIndex(doc.dump());
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->entries.size(), 3u);
  EXPECT_EQ(parsed->entries[0].path, "a");  // sorted by path
  EXPECT_EQ(parsed->entries[2].path, "c");
  EXPECT_EQ(parsed->entries[1].sha256, digestOf(0xbb));
}

TEST(FileIndexTextTest, ReaderRefusals) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;
  };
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
         d["entries"].push_back(d["entries"][0]);
         d["entries"][2]["path"] = "a/b/c/d";
       },
       "Dateiindex: Eintrag \"a/b/c/d\" liegt unter der Datei \"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = validDocument();
    c.change(doc);
    auto parsed = parseFileIndex(doc.dump());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(FileIndexTextTest, PathsMustAlreadyBeAsExtractionPlacesThem) {
  for (const char* path : {"", ".", "..", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "./a", "a/."}) {
    SCOPED_TRACE(path);
    auto doc = validDocument();
    doc["entries"][1]["path"] = path;
    auto parsed = parseFileIndex(doc.dump());
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().text(), StartsWith("Dateiindex: Eintrag \""));
    EXPECT_THAT(parsed.error().text(), HasSubstr("Pfad ist nicht in bereinigter, sicherer Form"));
  }
}

TEST(FileIndexTextTest, BrokenOrDeepJsonIsRefusedWithoutCrashing) {
  auto broken = parseFileIndex("{\"format\": 1,");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), StartsWith("Dateiindex: JSON-Fehler in Zeile 1"));

  auto deep = parseFileIndex(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "Dateiindex: JSON ist tiefer als 8 Ebenen verschachtelt");

  auto notObject = parseFileIndex("[1]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().text(), "Dateiindex: kein JSON-Objekt");
}

}  // namespace
}  // namespace update
