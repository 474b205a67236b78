/*
 * Tests manifest building and the helpers it relies on: file digests, atomic writing, demo
 * creation and version stepping. Fixture archives are made in a temporary folder with writeZip,
 * ZipBuilder or the real zip and bsdtar tools. Each manifest test fills a ManifestRequest, runs
 * buildManifest and parses the returned JSON to check addresses, digests and the client index.
 * Error cases compare the start of the message text, so a change of wording in the code needs the
 * same change here.
 */
#include "publish/manifest_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/files.h"
#include "build_config.h"
#include "publish/demo.h"
#include "publish/digest.h"
#include "publish/release_files.h"
#include "support/error_matchers.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/archive.h"
#include "update/file_index.h"

namespace publish {
namespace {

using testing::HasSubstr;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::Succeeded;
namespace fs = std::filesystem;

// The expected digests of the three bytes "abc" and of an empty file, compared with digestFile
// below.
constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ASSERT in a void helper returns only from the helper, so the calling test goes on after a failed
// write.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_THAT(base::writeFile(p, data), Succeeded());
}

// By default two entries: the folder "bin/" and the program with mode 0755, so the client index
// lists two entries, the second being the program.
fs::path clientZip(const fs::path& p, const std::string& exe = "bin/game") {
  fs::create_directories(p.parent_path());
  EXPECT_THAT(writeZip(p, {{"bin/", "", 0755}, {exe, "#!/bin/sh\n", 0755}}), Succeeded());
  return p;
}

// A desktop launcher archive: the bundle under `top`, its launcher with `launcherMode`,
// and the updater beside it when `updater`.
fs::path desktopZip(const fs::path& p, const std::string& top = "ORVN Launcher.app", std::uint32_t launcherMode = 0755,
                    bool updater = true) {
  fs::create_directories(p.parent_path());
  // No folder entries are written; the bundle folder shows only as the prefix of the file names.
  std::vector<ZipEntry> entries = {{top + "/Contents/MacOS/orvn-launcher", "#!/bin/sh\n", launcherMode}};
  if (updater) entries.push_back({top + "/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755});
  EXPECT_THAT(writeZip(p, entries), Succeeded());
  return p;
}

TEST(DigestFile, KnownDigestsAndSizes) {
  testing_support::TempDir dir;
  put(dir / "abc", "abc");
  put(dir / "empty", "");
  // Larger than the read buffer, so the digest spans several reads.
  std::string big(3u << 20, 'x');
  put(dir / "big", big);
  auto abc = digestFile(dir / "abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->sha256, kAbcSHA256);
  EXPECT_EQ(abc->size, 3);
  auto empty = digestFile(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256, kEmptySHA256);
  EXPECT_EQ(empty->size, 0);
  auto bigDigest = digestFile(dir / "big");
  ASSERT_TRUE(bigDigest);
  // 3 << 20 is 3 MiB, 3,145,728 bytes.
  EXPECT_EQ(bigDigest->size, 3 << 20);
  // A missing file reports the system's message after "open <path>: ", while a folder is refused
  // as no regular file.
  EXPECT_EQ(digestFile(dir / "missing").error().text(),
            "open " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_THAT(digestFile(dir.path()).error(), FailedWith(dir.path().string() + ": keine reguläre Datei"));
}

TEST(BuildManifest, WritesEveryReleaseWithDigestsSizesAndRelativeURLs) {
  testing_support::TempDir dir;
  // The space in the client's name and the colon in the desktop archive's name both exercise
  // percent-encoding.
  const fs::path client = clientZip(dir / "files" / "client 1.2.zip");
  put(dir / "files" / "launcher.tar", "abc");
  desktopZip(dir / "files" / "Orvane:App.zip");

  ManifestRequest request;
  request.platform = "linux-amd64";
  request.manifestPath = dir / "manifest.json";
  request.client = {"1.2.0", ArtifactFile{client, "bin/game", ""}};
  request.launcher = {"0.7.0", ArtifactFile{dir / "files" / "launcher.tar", "", ""}};
  // Only the desktop artifact names a format; the client names an executable, and the launcher
  // names neither.
  request.desktop = ReleaseFiles{"0.7.1", ArtifactFile{dir / "files" / "Orvane:App.zip", "", kAppZipFormat}};
  auto text = buildManifest(request);
  ASSERT_TRUE(text) << text.error().text();
  // Every file lies under the manifest's folder, so none is reported outside.
  EXPECT_TRUE(text->outside.empty());

  const auto m = nlohmann::json::parse(text->json);
  EXPECT_EQ(m["schema_version"], 1);
  const auto& c = m["client"];
  EXPECT_EQ(c["version"], "1.2.0");
  const auto& ca = c["artifacts"]["linux-amd64"];
  EXPECT_EQ(ca["url"], "files/client%201.2.zip");
  EXPECT_EQ(ca["sha256"], digestFile(client)->sha256);
  EXPECT_EQ(ca["size"], static_cast<std::int64_t>(fs::file_size(client)));
  EXPECT_EQ(ca["executable"], "bin/game");
  EXPECT_FALSE(ca.contains("format"));
  // The client archive's file index, named by digest and left for the caller to write.
  EXPECT_EQ(text->clientIndex.path, fs::canonical(dir / "files") / "client 1.2.zip.index.json");
  // buildManifest writes nothing, so the index file must not exist yet.
  EXPECT_FALSE(fs::exists(text->clientIndex.path));
  const FileDigest indexDigest = digestBytes(text->clientIndex.text);
  // The index sits beside the archive, so its address is the archive's address plus ".index.json".
  EXPECT_EQ(ca["index"], nlohmann::json({{"url", "files/client%201.2.zip.index.json"},
                                         {"sha256", indexDigest.sha256},
                                         {"size", indexDigest.size}}));
  auto index = update::parseFileIndex(text->clientIndex.text);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index->archiveSize, fs::file_size(client));
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[1].path, "bin/game");

  const auto& la = m["launcher"]["artifacts"]["linux-amd64"];
  EXPECT_EQ(m["launcher"]["version"], "0.7.0");
  // Comparing the whole object also proves that the launcher artifact has no executable, format or
  // index key.
  EXPECT_EQ(la, nlohmann::json({{"url", "files/launcher.tar"}, {"sha256", kAbcSHA256}, {"size", 3}}));
  // A colon in the first segment would make the reference read as a scheme.
  const auto& da = m["launcher"]["desktop"]["artifacts"]["linux-amd64"];
  EXPECT_EQ(m["launcher"]["desktop"]["version"], "0.7.1");
  EXPECT_EQ(da["url"], "files/Orvane%3AApp.zip");
  EXPECT_EQ(da["format"], "app-zip");
  // Only the client artifact gets a file index.
  EXPECT_FALSE(da.contains("index"));

  // Stable: keys sorted, two-blank indent, and the same input gives the same bytes.
  EXPECT_EQ(text->json, m.dump(2) + "\n");
  // The substring shows "client" sorting first and the nesting at two spaces per level.
  EXPECT_THAT(text->json, HasSubstr("{\n  \"client\": {\n    \"artifacts\": {"));
  auto again = buildManifest(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json, text->json);
  EXPECT_EQ(again->clientIndex.text, text->clientIndex.text);
}

TEST(BuildManifest, LauncherWithoutArchiveListsNoArtifacts) {
  testing_support::TempDir dir;
  ManifestRequest request;
  request.platform = build::kPlatformKey;
  request.manifestPath = dir / "m.json";
  request.client = {"1.0.0", ArtifactFile{clientZip(dir / "c.zip"), "bin/game", ""}};
  // A launcher without an archive: its entry holds only the version and an empty artifacts object.
  request.launcher = {build::kLauncherVersion, std::nullopt};
  auto text = buildManifest(request);
  ASSERT_TRUE(text) << text.error().text();
  const auto m = nlohmann::json::parse(text->json);
  EXPECT_EQ(m["launcher"],
            nlohmann::json({{"version", build::kLauncherVersion}, {"artifacts", nlohmann::json::object()}}));
  // With no desktop release in the request, no desktop key is written.
  EXPECT_FALSE(m["launcher"].contains("desktop"));
  // An archive beside the manifest gets its bare file name as address.
  EXPECT_EQ(m["client"]["artifacts"][build::kPlatformKey]["url"], "c.zip");
}

TEST(BuildManifest, AbsoluteAddressesAndFilesOutsideTheManifestFolder) {
  testing_support::TempDir dir;
  const fs::path client = clientZip(dir / "elsewhere" / "c.zip");
  ManifestRequest request;
  request.platform = "linux-amd64";
  request.manifestPath = dir / "release" / "manifest.json";
  request.client = {"1.0.0", ArtifactFile{client, "bin/game", ""}};
  request.launcher = {"0.6.2", std::nullopt};
  auto rel = buildManifest(request);
  ASSERT_TRUE(rel) << rel.error().text();
  // The client lies in a sibling folder, so its address climbs one level, and the path is listed
  // as outside exactly as the request gave it.
  EXPECT_EQ(nlohmann::json::parse(rel->json)["client"]["artifacts"]["linux-amd64"]["url"], "../elsewhere/c.zip");
  EXPECT_THAT(rel->outside, testing::ElementsAre(client));
  EXPECT_TRUE(rel->hidden.empty());

  // Inside the folder, but under a name the server refuses.
  const fs::path hidden = clientZip(dir / "release" / ".staging" / "c.zip");
  request.client.artifact->path = hidden;
  auto inHidden = buildManifest(request);
  ASSERT_TRUE(inHidden) << inHidden.error().text();
  EXPECT_TRUE(inHidden->outside.empty());
  EXPECT_THAT(inHidden->hidden, testing::ElementsAre(hidden));
  // Restored so that the absolute case below starts from the file in "elsewhere".
  request.client.artifact->path = client;

  // With the manifest one level up, "elsewhere/c.zip" is inside, and the base address gets one '/'
  // before it.
  request.manifestPath = dir / "manifest.json";
  request.baseURL = "http://orvane-update.local:8088/releases";
  auto abs = buildManifest(request);
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_EQ(nlohmann::json::parse(abs->json)["client"]["artifacts"]["linux-amd64"]["url"],
            "http://orvane-update.local:8088/releases/elsewhere/c.zip");
}

TEST(BuildManifest, RefusesWhatALauncherWouldTripOver) {
  testing_support::TempDir dir;
  // Where desktop archives are unpacked for their check; nothing may stay there.
  fs::create_directories(dir / "tmp");
  // TMPDIR points at dir/tmp for the whole test, so the final check sees every folder the desktop
  // checks unpack into.
  testing_support::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
  const fs::path good = clientZip(dir / "c.zip");
  put(dir / "not.zip", "abc");
  // Its local header names another file than its central directory.
  const fs::path twoNames = clientZip(dir / "two-names.zip");
  {
    testing_support::ZipBytes bytes(twoNames);
    // 30 is the fixed size of a ZIP local file header and the name follows it, so +7 is the last
    // letter of "bin/game", the second entry. Only the local copy changes, giving "bin/gamX"
    // against the central directory's "bin/game".
    bytes.bytes()[bytes.localHeader(1) + 30 + 7] = 'X';
    bytes.save();
  }
  struct Case {
    std::string name;
    std::function<void(ManifestRequest&)> change;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"missing archive", [&](auto& s) { s.client.artifact->path = dir / "gone.zip"; },
       "Client-Archiv: " + (dir / "gone.zip").string() + ": ZIP öffnen: open "},
      {"no zip", [&](auto& s) { s.client.artifact->path = dir / "not.zip"; },
       "Client-Archiv: " + (dir / "not.zip").string() + ": ZIP öffnen: "},
      {"headers disagree", [&](auto& s) { s.client.artifact->path = twoNames; },
       "Client-Archiv: " + twoNames.string() + R"(: ZIP-Eintrag "bin/game": lokaler Kopf nennt den Namen "bin/gamX")"},
      {"executable not in archive", [](auto& s) { s.client.artifact->executable = "bin/other"; },
       "Client-Archiv: \"bin/other\" fehlt im Archiv "},
      {"executable is a folder", [](auto& s) { s.client.artifact->executable = "bin/"; },
       "ausführbare Datei \"bin/\" muss ein relativer Pfad"},
      {"executable leaves the folder", [](auto& s) { s.client.artifact->executable = "../bin/game"; },
       "ausführbare Datei \"../bin/game\" muss ein relativer Pfad"},
      {"no executable", [](auto& s) { s.client.artifact->executable = ""; }, "ausführbare Datei des Clients fehlt"},
      {"client version", [](auto& s) { s.client.version = "eins"; }, "Client-Version \"eins\": "},
      {"launcher version", [](auto& s) { s.launcher.version = ""; }, "Launcher-Version \"\": "},
      {"desktop archive no zip",
       [&](auto& s) {
         // A desktop archive that is no ZIP fails in the bundle check, before any file is hashed.
         s.desktop = ReleaseFiles{"0.7.0", ArtifactFile{dir / "not.zip", "", kAppZipFormat}};
       },
       "Desktop-Launcher-Archiv: "},
      // A bundle that launchers would refuse, could not restart, or could not update again.
      {"desktop bundle under another name",
       [&](auto& s) {
         // The bundle folder has another name than the one launchers look for.
         s.desktop = ReleaseFiles{"0.7.0", ArtifactFile{desktopZip(dir / "o.zip", "Other.app"), "", ""}};
       },
       "Desktop-Launcher-Archiv: " + (dir / "o.zip").string() +
           R"(: kein Ordner "ORVN Launcher.app" auf oberster Ebene (gefunden: "Other.app"))"},
      {"desktop launcher not executable",
       [&](auto& s) {
         // The launcher program is stored with mode 0644, without any execute bit.
         s.desktop = ReleaseFiles{"0.7.0", ArtifactFile{desktopZip(dir / "x.zip", "ORVN Launcher.app", 0644), "", ""}};
       },
       "Desktop-Launcher-Archiv: " + (dir / "x.zip").string() +
           R"(: Launcher-Programm "ORVN Launcher.app/Contents/MacOS/orvn-launcher" ist nicht ausführbar)"},
      {"desktop bundle without updater",
       [&](auto& s) {
         // The bundle lacks the updater beside the launcher program.
         s.desktop =
             ReleaseFiles{"0.7.0", ArtifactFile{desktopZip(dir / "u.zip", "ORVN Launcher.app", 0755, false), "", ""}};
       },
       "Desktop-Launcher-Archiv: " + (dir / "u.zip").string() +
           R"(: Update-Helfer "ORVN Launcher.app/Contents/MacOS/orvn-updater" fehlt im Archiv)"},
      {"launcher archive missing",
       [&](auto& s) {
         // A missing launcher archive is only found when it is hashed, hence the "lesen" wording
         // from artifactJSON.
         s.launcher.artifact = ArtifactFile{dir / "l.tar", "", ""};
       },
       "Launcher-Archiv lesen: open " + (dir / "l.tar").string() + ": No such file or directory"},
      {"base address not http", [](auto& s) { s.baseURL = "ftp://host/"; },
       "Basis-URL \"ftp://host/\" muss mit http:// oder https:// beginnen"},
      {"no platform", [](auto& s) { s.platform = ""; }, "Plattform-Schlüssel fehlt"},
  };
  // Each case starts from a fresh valid request and changes one thing, so the error seen belongs
  // to that change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestRequest request;
    request.platform = "linux-amd64";
    request.manifestPath = dir / "manifest.json";
    request.client = {"1.0.0", ArtifactFile{good, "bin/game", ""}};
    request.launcher = {"0.6.2", std::nullopt};
    c.change(request);
    auto text = buildManifest(request);
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error(), FailedStartingWith(c.error));
  }
  // Checked after all cases, including the failing desktop checks, whose unpacked files must be
  // gone too.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Archives made by real tools: the publisher must accept exactly what the launcher
// unpacks, and refuse the rest with the launcher's own message.
TEST(BuildManifest, ChecksArchivesAsTheLauncherDoes) {
  testing_support::TempDir dir;
  const fs::path src = dir / "src";
  // Long enough that the zip tool compresses it rather than storing it.
  const std::string game = "#!/bin/sh\n" + std::string(4000, '#') + "\n";
  put(src / "bin/game", game);
  // The mode bits are set so the tools record the program as executable.
  ASSERT_EQ(::chmod((src / "bin/game").c_str(), 0755), 0);
  // A relative link; only zip's -y option stores it as a link instead of the file it points to.
  fs::create_symlink("game", src / "bin/link");
  auto tool = [&](std::vector<std::string> argv, const fs::path& out, const std::string& entry) {
    argv.push_back(out.string());
    argv.push_back(entry);
    // Run from src, so the archives hold the relative name bin/game.
    auto r = testing_support::runProcess({.argv = argv, .workDir = src.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return out;
  };
  const fs::path bsdtar = tool({"/usr/bin/bsdtar", "--format", "zip", "-cf"}, dir / "bsdtar.zip", "bin/game");
  const fs::path bzip2 = tool({"/usr/bin/zip", "-q", "-Z", "bzip2"}, dir / "bzip2.zip", "bin/game");
  const fs::path withLink = tool({"/usr/bin/zip", "-q", "-y"}, dir / "link.zip", "bin/link");
  fs::path dotSlash = dir / "dot.zip";
  // A valid program plus the folder entry "./", a name the launcher calls unsafe.
  testing_support::ZipBuilder(dotSlash).file("bin/game", game, 0755).folder("./").write();

  struct Case {
    fs::path archive;
    std::string refusal;  // the launcher's message; empty: accepted
  } cases[] = {
      {bsdtar, ""},
      {bzip2,
       "ZIP-Eintrag \"bin/game\" öffnen: Kompressionsmethode bzip2 wird nicht unterstützt (unterstützt: "
       "stored und deflate)"},
      {withLink, "symbolischer Link im ZIP ist nicht erlaubt: \"bin/link\""},
      {dotSlash, "unsicherer ZIP-Pfad \"./\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    ManifestRequest request;
    request.platform = "linux-amd64";
    request.manifestPath = dir / "manifest.json";
    request.client = {"1.0.0", ArtifactFile{c.archive, "bin/game", ""}};
    request.launcher = {"0.6.2", std::nullopt};
    auto text = buildManifest(request);
    // Each archive unpacks into its own folder, named after its stem.
    const fs::path out = dir / "out" / c.archive.stem();
    // The launcher's own extraction runs on every case, so its verdict can be compared with the
    // publisher's.
    auto extracted = update::ExtractZIP(c.archive, out);
    if (c.refusal.empty()) {
      EXPECT_TRUE(text) << text.error().text();
      EXPECT_THAT(extracted, Succeeded());
      EXPECT_EQ(base::readFile(out / "bin/game").value_or(""), game);
    } else {
      ASSERT_FALSE(text);
      // The publisher's error is the launcher's refusal with "Client-Archiv: " and the archive
      // path in front.
      EXPECT_THAT(text.error(), FailedWith("Client-Archiv: " + c.archive.string() + ": " + c.refusal));
      EXPECT_THAT(extracted, FailedWith(c.refusal));
    }
  }
}

TEST(ManifestFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  // An existing longer file shows that the new content replaces it whole, leaving no tail of the
  // old text.
  put(dir / "manifest.json", "alt, länger als das neue");
  ASSERT_THAT(base::writeFileAtomic(dir / "manifest.json", "neu"), Succeeded());
  EXPECT_EQ(*base::readFile(dir / "manifest.json"), "neu");
  // The replaced file ends up with mode 0644.
  EXPECT_EQ((fs::status(dir / "manifest.json").permissions() & fs::perms::all), fs::perms(0644));
  // Only the manifest is left in the folder, so no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  // A missing parent folder fails at open instead of being created.
  EXPECT_THAT(base::writeFileAtomic(dir / "no" / "manifest.json", "x"),
              FailedStartingWith("open " + (dir / "no" / "manifest.json").string() + ": "));
}

// Reads back name, mode bits and content of every entry.
std::map<std::string, std::pair<std::uint32_t, std::string>> readZip(const fs::path& p) {
  std::map<std::string, std::pair<std::uint32_t, std::string>> out;
  int code = 0;
  // An archive that cannot be opened gives an empty map, which the caller's contains check then
  // catches.
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Unix mode bits sit in the upper 16 bits of the external attributes; entries from other
    // systems report 0.
    zip_file_get_external_attributes(za, idx, 0, &opsys, &attr);
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    // st.size is the uncompressed size, so the buffer fits the whole entry.
    std::string content(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, idx, 0)) {
      zip_fread(f, content.data(), content.size());
      zip_fclose(f);
    }
    out[st.name] = {opsys == ZIP_OPSYS_UNIX ? attr >> 16 : 0, content};
  }
  // zip_discard closes the archive without writing anything back.
  zip_discard(za);
  return out;
}

TEST(CreateDemo, MakesAnInstallableReleaseAndCanRunAgain) {
  testing_support::TempDir dir;
  // The demo goes to dir/demo with client 1.0.0, platform linux-amd64 and launcher 0.6.2, as the
  // checks below confirm.
  DemoOptions options{dir / "demo", "1.0.0", "linux-amd64", "0.6.2"};
  auto first = createDemo(options);
  ASSERT_TRUE(first) << first.error().text();
  const std::string firstManifest = *base::readFile(first->manifest);
  auto second = createDemo(options);
  ASSERT_TRUE(second) << second.error().text();
  // Same bytes again: the archive's time stamps are fixed, so the digests do not move.
  // Only the publication time may, when the second run lands in the next second.
  auto withoutTime = [](const std::string& text) {
    auto m = nlohmann::json::parse(text);
    m.erase("published");
    return m;
  };
  EXPECT_EQ(withoutTime(*base::readFile(second->manifest)), withoutTime(firstManifest));

  const auto m = nlohmann::json::parse(firstManifest);
  EXPECT_EQ(m["launcher"]["version"], "0.6.2");
  // The demo's launcher release has no artifact.
  EXPECT_TRUE(m["launcher"]["artifacts"].empty());
  EXPECT_EQ(m["client"]["version"], "1.0.0");
  const auto& a = m["client"]["artifacts"]["linux-amd64"];
  EXPECT_EQ(a["url"], "files/orvane-client-1.0.0-linux-amd64.zip");
  EXPECT_EQ(a["executable"], kDemoExecutable);
  EXPECT_EQ(a["sha256"], digestFile(first->archive)->sha256);
  // Unlike buildManifest, the demo writes the index, so its digest can be read from disk and
  // compared with the manifest.
  const fs::path indexPath = dir / "demo" / "files" / "orvane-client-1.0.0-linux-amd64.zip.index.json";
  EXPECT_EQ(a["index"]["url"], "files/orvane-client-1.0.0-linux-amd64.zip.index.json");
  EXPECT_EQ(a["index"]["sha256"], digestFile(indexPath)->sha256);
  EXPECT_TRUE(update::parseFileIndex(*base::readFile(indexPath)));

  const auto entries = readZip(first->archive);
  ASSERT_TRUE(entries.contains(kDemoExecutable));
  // S_IFREG | 0755 shows the program is stored as a regular executable file.
  EXPECT_EQ(entries.at(kDemoExecutable).first, S_IFREG | 0755);
  EXPECT_EQ(entries.at(kDemoExecutable).second, demoGameScript("1.0.0"));
  EXPECT_EQ(entries.at("bin/").first, S_IFDIR | 0755);
  EXPECT_EQ(entries.at("daten/liesmich.txt").first, S_IFREG | 0644);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "demo"), {}), 2);            // manifest.json, files
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "demo" / "files"), {}), 2);  // the archive, its index
}

TEST(CreateDemo, OffersTheNextLauncherVersion) {
  const struct {
    std::string version, next;
  } cases[] = {{"0.6.2", "0.6.3"}, {"0.7.0-rc.1", "0.7.0"}, {"v1.2.9+b7", "1.2.10"}};
  for (const auto& c : cases) EXPECT_EQ(nextVersion(c.version), c.next) << c.version;
  // A text that is no version is refused with the launcher's version message.
  EXPECT_THAT(nextVersion("x").error(), FailedStartingWith("Launcher-Version \"x\": "));
}

TEST(CreateDemo, RefusesTextsThatWouldBecomeOddFileNames) {
  testing_support::TempDir dir;
  // A version with slashes would become path segments in the archive's file name, so it is
  // refused.
  EXPECT_THAT(createDemo({dir / "d", "1.0.0/../../x", "linux-amd64", "0.6.2"}).error(),
              FailedStartingWith("Client-Version \"1.0.0/../../x\": "));
  EXPECT_THAT(createDemo({dir / "d", "1.0.0", "../x", "0.6.2"}).error(),
              FailedWith("ungültiger Plattform-Schlüssel \"../x\""));
  // Both refusals come before the demo folder is created.
  EXPECT_FALSE(fs::exists(dir / "d"));
}

}  // namespace
}  // namespace publish
