/*
 * Tests the install folder resolver against a temporary launcher folder and settings path, feeding
 * answers through an in-memory descriptor and comparing the console text exactly. Each case covers
 * one branch of resolve: option folder, saved folder, not interactive, Enter, a refused folder,
 * end of input, choosing again, a missing settings folder and invalid settings. A last case covers
 * LineReader's bound on long lines.
 */
#include "launcher/terminal/install_dir_prompt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "launcher/core/config.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Standard input that holds `text` and then ends (an anonymous file, so any
// amount fits without a reader on the other side).
class PipeInput {
 public:
  // The descriptor is rewound after writing so the reader starts at the first byte.
  explicit PipeInput(const std::string& text) : fd_(::memfd_create("stdin", MFD_CLOEXEC)) {
    EXPECT_FALSE(base::writeAll(fd_, text, "stdin"));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~PipeInput() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class InstallDirResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcherDir = (tmp / "launcher").string();
    fs::create_directories(launcherDir);
    fs::create_directories(tmp / "config");
    settings = (tmp / "config" / kConfigFileName).string();
    proposal = launcherDir + "/client";
  }

  // Each call rebuilds the reader on the new input. The proposal, launcherDir/client, is never
  // created on disk, so an interactive resolve reaches the question.
  installDirResolver make(PipeInput& in, bool interactive, bool chooseAgain = false) {
    reader.emplace(in.fd());
    return installDirResolver{.proposedDir = proposal,
                              .chooseAgain = chooseAgain,
                              .launcherDir = launcherDir,
                              .settingsPath = settings,
                              .interactive = interactive,
                              .input = &*reader,
                              .output = &out};
  }

  static constexpr char kQuestion[] =
      "Wohin soll der Client installiert werden?\n  Standard: {}\n"
      "  Pfad eingeben oder Enter für den Standard. Relative Pfade gelten ab dem Launcher-Ordner.\n";
  std::string question(const std::string& standard) {
    std::string q = kQuestion;
    return q.replace(q.find("{}"), 2, standard);
  }

  testing_support::TempDir tmp;
  std::string launcherDir, settings, proposal;
  std::optional<LineReader> reader;
  std::ostringstream out;
};

TEST_F(InstallDirResolverTest, OptionFolderWinsWithoutQuestionOrSave) {
  PipeInput in("/elsewhere\n");
  auto r = make(in, true);
  r.optionDir = "Spiele";
  auto dir = r.resolve();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, launcherDir + "/Spiele");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(InstallDirResolverTest, SavedFolderUsedUntestedWithoutQuestion) {
  // The saved path is normalized, Gespeichert/../Spiele to Spiele, but not tested against the
  // disk.
  ASSERT_FALSE(saveConfig(settings, {.InstallDir = "Gespeichert/../Spiele"}));
  PipeInput in("");
  auto r = make(in, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, launcherDir + "/Spiele");
  EXPECT_EQ(out.str(), "");
}

TEST_F(InstallDirResolverTest, NotInteractiveReturnsProposalAndSavesNothing) {
  PipeInput in("/x\n");
  // chooseAgain makes no difference when the run is not interactive.
  auto r = make(in, false, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, proposal);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(InstallDirResolverTest, EnterAcceptsProposalAndSavesWithNetworkSettingsKept) {
  ASSERT_FALSE(saveConfig(settings, {.NetworkMode = "lan", .LANManifestURL = "http://lan.test:8088/manifest.json"}));
  PipeInput in("\n");
  auto r = make(in, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, proposal);
  // Enter alone yields the proposal; the output ends with the prompt because nothing follows the
  // accepted answer.
  EXPECT_EQ(out.str(), question(proposal) + "> ");
  auto saved = loadConfig(settings);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (launcherConfig{proposal, "lan", "http://lan.test:8088/manifest.json"}));
}

TEST_F(InstallDirResolverTest, NonEmptyFolderIsRefusedAndAskedAgain) {
  fs::create_directories(tmp / "voll");
  std::ofstream(tmp / "voll" / "brief.txt") << "x";
  const std::string full = (tmp / "voll").string();
  // The quoted entry with spaces around it is read as the folder itself. The non-empty folder is
  // refused with a suggested subfolder, and the second answer is taken relative to the launcher
  // folder.
  PipeInput in("  '" + full + "'  \n" + "Neu\n");
  auto r = make(in, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, launcherDir + "/Neu");
  EXPECT_EQ(out.str(), question(proposal) + "> " + "  " + full +
                           " ist nicht leer und enthält keine ORVN-Installation. Bitte einen leeren oder neuen "
                           "Ordner wählen, zum Beispiel " + full + "/client\n" + "> ");
}

TEST_F(InstallDirResolverTest, EndOfInputAcceptsProposalOrEndsWithTheEntrysError) {
  {
    PipeInput in("");
    auto r = make(in, true);
    auto dir = r.resolve();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, proposal);
    // Input that ends with nothing typed accepts the proposal; a line break follows the prompt
    // since the cursor was left on it.
    EXPECT_EQ(out.str(), question(proposal) + "> \n");
  }
  {
    out.str("");
    // Otherwise the saved choice would make resolve return it without asking.
    fs::remove(settings);  // the first choice was saved
    std::ofstream(tmp / "datei") << "x";
    // Without a line break the entry arrives with eof, so its error ends the run rather than
    // asking again.
    PipeInput in((tmp / "datei").string());  // no line break: the last pass
    auto r = make(in, true);
    auto dir = r.resolve();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), (tmp / "datei").string() + " ist eine Datei, kein Ordner");
  }
}

TEST_F(InstallDirResolverTest, ChooseAgainProposesSavedFolder) {
  // The saved folder replaces the proposal in the question, and saving the answer keeps the
  // network mode.
  ASSERT_FALSE(saveConfig(settings, {.InstallDir = (tmp / "alt").string(), .NetworkMode = "internet"}));
  PipeInput in("\n");
  auto r = make(in, true, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (tmp / "alt").string());
  EXPECT_TRUE(out.str().starts_with(question((tmp / "alt").string())));
  EXPECT_EQ(loadConfig(settings)->NetworkMode, "internet");
}

TEST_F(InstallDirResolverTest, MissingSettingsFolderIsCreatedSoTheChoiceIsKept) {
  settings = (tmp / "neu" / "orvane" / kConfigFileName).string();
  PipeInput in("Spiele\n");
  auto r = make(in, true);
  auto dir = r.resolve();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, launcherDir + "/Spiele");
  // No Hinweis line means the save succeeded after the folder was created.
  EXPECT_EQ(out.str().find("Hinweis"), std::string::npos) << out.str();
  auto saved = loadConfig(settings);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->InstallDir, launcherDir + "/Spiele");
}

TEST_F(InstallDirResolverTest, InvalidSettingsEndTheRun) {
  // A number where a path is expected makes loadConfig fail, and resolve passes that failure on
  // before asking.
  std::ofstream(settings) << "{\"install_dir\": 7}";
  PipeInput in("\n");
  auto r = make(in, true);
  auto dir = r.resolve();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().text().starts_with("Konfiguration " + settings + " ist ungültig")) << dir.error().text();
}

TEST(LineReader, LongLinesAreConsumedWholeButKeptBounded) {
  PipeInput in(std::string(100000, 'a') + "\nzwei\nrest");
  // With keep at 1000, the 100000-byte first line comes back cut to 1000 bytes and the next read
  // starts at "zwei"; the last line has no break, so it carries eof.
  LineReader reader(in.fd(), 1000);
  auto first = reader.readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, std::string(1000, 'a'));
  EXPECT_FALSE(first->eof);
  EXPECT_EQ(reader.readLine()->text, "zwei");
  auto last = reader.readLine();
  EXPECT_EQ(last->text, "rest");
  EXPECT_TRUE(last->eof);
}

}  // namespace
}  // namespace launcher
