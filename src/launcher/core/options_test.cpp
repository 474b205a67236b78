/*
 * Runs parseOptions, parseMegabytesPerSecond and downloadLimitText against tables of argument
 * lists and typed values, checking the parsed options, the arguments left for the game and the
 * exact error texts. EnvGuard pins ORVN_MANIFEST_URL for each case, so the shell running the tests
 * never changes an outcome. A malformed command line or a help request comes back as a successful
 * result that carries exitStatus and diagnostics. Contradictory or out-of-range values come back
 * as a failed result.
 */
#include "launcher/core/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_config.h"

namespace launcher {
namespace {

// Each case sets the environment variable itself and restores it afterwards.
class EnvGuard {
 public:
  // Saves any current value before changing it. A null value unsets the variable, while an empty
  // string sets it to empty; the table shows that empty is treated like unset (default address,
  // not explicit).
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv(kManifestURLEnv)) saved_ = old;
    if (value) {
      ::setenv(kManifestURLEnv, value, 1);
    } else {
      ::unsetenv(kManifestURLEnv);
    }
  }
  // Puts back the saved value, or unsets the variable if there was none, so later cases start from
  // the shell's state.
  ~EnvGuard() {
    if (saved_) {
      ::setenv(kManifestURLEnv, saved_->c_str(), 1);
    } else {
      ::unsetenv(kManifestURLEnv);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Options, ResolvesModeAddressAndRest) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    bool cli, checkOnly, launch, explicitURL;
    std::string url, mode;
    std::vector<std::string> rest;
  };
  const std::string def = build::kDefaultManifestURL;
  // The command line beats the environment. Naming the default address, or an empty one, still
  // counts as explicit, and "-network-mode=" leaves the mode empty without error. The first
  // non-option ("foo") ends parsing, so "-launch=false" after it reaches the game untouched. "--"
  // ends the options and is itself dropped. A boolean option takes no separate value, so in
  // "-launch false" the word "false" becomes a rest argument and launch stays true.
  const Case cases[] = {
      {nullptr, {}, false, false, true, false, def, "", {}},
      {"", {}, false, false, true, false, def, "", {}},
      {"http://lan:1/m.json", {}, false, false, true, true, "http://lan:1/m.json", "", {}},
      {"http://env/m.json", {"-manifest-url", "http://cli/m.json"}, false, false, true, true, "http://cli/m.json", "", {}},
      {nullptr, {"-manifest-url=" + def}, false, false, true, true, def, "", {}},
      {nullptr, {"--manifest-url="}, false, false, true, true, "", "", {}},
      {nullptr, {"--cli"}, true, false, true, false, def, "", {}},
      {nullptr, {"-check-only"}, false, true, true, false, def, "", {}},
      {nullptr, {"-network-mode="}, false, false, true, false, def, "", {}},
      {nullptr, {"-network-mode", "lan"}, false, false, true, false, def, "lan", {}},
      {nullptr, {"-cli", "foo", "-launch=false"}, true, false, true, false, def, "", {"foo", "-launch=false"}},
      {nullptr, {"-cli", "--", "-x"}, true, false, true, false, def, "", {"-x"}},
      {nullptr, {"-launch", "false"}, false, false, true, false, def, "", {"false"}},
      {nullptr, {"-launch=false", "-cli=1"}, true, false, false, false, def, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env=" + (c.env ? c.env : "(unset)"));
    EnvGuard env(c.env);
    auto cl = parseOptions("orvn-launcher", c.args);
    ASSERT_TRUE(cl) << cl.error().text();
    ASSERT_FALSE(cl->exitStatus) << cl->diagnostics;
    EXPECT_EQ(cl->opts.cli, c.cli);
    EXPECT_EQ(cl->opts.checkOnly, c.checkOnly);
    EXPECT_EQ(cl->opts.launch, c.launch);
    EXPECT_EQ(cl->opts.manifestExplicit, c.explicitURL);
    EXPECT_EQ(cl->opts.manifestURL, c.url);
    EXPECT_EQ(cl->opts.networkMode, c.mode);
    EXPECT_EQ(cl->rest, c.rest);
  }
}

TEST(Options, NetworkModeIsExactAndCaseSensitive) {
  EnvGuard env(nullptr);
  // The comparison is exact: uppercase spellings and a leading blank all get the same message.
  for (const char* bad : {"LAN", "Internet", "wifi", " lan"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> args = {"-network-mode", bad};
    auto cl = parseOptions("p", args);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().text(), "--network-mode muss internet oder lan sein");
  }
}

TEST(Options, RepairIsItsOwnRunNotACheck) {
  EnvGuard env(nullptr);
  std::vector<std::string> args = {"-repair", "-install-dir", "/spiele"};
  auto cl = parseOptions("p", args);
  ASSERT_TRUE(cl) << cl.error().text();
  EXPECT_TRUE(cl->opts.repair);
  EXPECT_FALSE(cl->opts.checkOnly);
  // Combining the two is a validation failure (a failed Result), not a malformed command line with
  // status 2.
  args = {"-cli", "-repair", "-check-only"};
  cl = parseOptions("p", args);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().text(), "-repair und -check-only schließen einander aus");
}

TEST(Options, VerifyGoesWithNeitherRepairNorCheckOnly) {
  EnvGuard env(nullptr);
  for (const auto& [other, want] : {std::pair{"-repair", "-verify und -repair schließen einander aus"},
                                    std::pair{"-check-only", "-verify und -check-only schließen einander aus"}}) {
    std::vector<std::string> args = {"-cli", "-verify", other};
    auto cl = parseOptions("p", args);
    ASSERT_FALSE(cl) << other;
    EXPECT_EQ(cl.error().text(), want);
  }
}

constexpr std::int64_t kMiB = 1 << 20;

TEST(Options, MaxRateInEveryWrittenForm) {
  EnvGuard env(nullptr);
  struct Case {
    std::vector<std::string> args;
    std::int64_t rate;
  };
  // When -max-rate is not given it stays -1, so the settings decide; an empty or blank value means
  // 0 (no limit). Suffixes ignore case and may follow a blank, and either decimal mark works: "2,5
  // m" is 2.5 × 1048576 = 2621440 bytes per second.
  const Case cases[] = {
      {{}, -1},
      {{"-max-rate=5M"}, 5 * kMiB},
      {{"-max-rate", "500K"}, 500 * 1024},
      {{"--max-rate=1.5M"}, 3 * kMiB / 2},
      {{"-max-rate=2,5M"}, 5 * kMiB / 2},
      {{"-max-rate=2,5 m"}, 5 * kMiB / 2},
      {{"-max-rate=1g"}, 1024 * kMiB},
      {{"-max-rate=750000"}, 750'000},
      {{"-max-rate=0.5M"}, kMiB / 2},
      {{"-max-rate=0"}, 0},
      {{"-max-rate=0M"}, 0},
      {{"-max-rate="}, 0},
      {{"-max-rate= "}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto cl = parseOptions("p", c.args);
    ASSERT_TRUE(cl) << cl.error().text();
    EXPECT_EQ(cl->opts.maxRate, c.rate);
  }

  struct Bad {
    std::string value;
    std::string error;
  };
  const std::string unreadable =
      " nicht lesbar (Bytes pro Sekunde oder mit K, M, G, z. B. 5M, 500K, 2,5M; 0: kein Limit)";
  const std::string range = " muss zwischen 10K und 10G (Bytes pro Sekunde) liegen";
  // A unit after the suffix, two decimal points, a bare suffix and exponent notation are all
  // unreadable. A minus sign has its own message. 999 lies below the floor of 10K (10240) and 11G
  // above the 10G ceiling.
  const Bad bad[] = {
      {"schnell", "--max-rate: Download-Limit \"schnell\"" + unreadable},
      {"5MB/s", "--max-rate: Download-Limit \"5MB/s\"" + unreadable},
      {"1.2.3M", "--max-rate: Download-Limit \"1.2.3M\"" + unreadable},
      {"M", "--max-rate: Download-Limit \"M\"" + unreadable},
      {"1e6", "--max-rate: Download-Limit \"1e6\"" + unreadable},
      {"-5M", "--max-rate: Download-Limit \"-5M\" darf nicht negativ sein"},
      {"999", "--max-rate: Download-Limit \"999\"" + range},
      {"11G", "--max-rate: Download-Limit \"11G\"" + range},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value);
    std::vector<std::string> args = {"-max-rate=" + b.value};
    auto cl = parseOptions("p", args);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().text(), b.error);
  }
}

TEST(Options, MegabytesPerSecondAsTypedInTheWindow) {
  // Plain numbers are MB per second, and results are rounded: "0,01" is 0.01 × 1048576 = 10485.76,
  // stored as 10486. A number with no digits before or after the mark is still accepted.
  const std::pair<const char*, std::int64_t> good[] = {
      {"5", 5 * kMiB}, {"2,5", 5 * kMiB / 2}, {"2.5", 5 * kMiB / 2}, {" 12 ", 12 * kMiB},
      {"0,01", 10486}, {",5", kMiB / 2},    {"3,", 3 * kMiB},  {"", 0},
      {"0", 0},         {"0,0", 0},
  };
  for (const auto& [text, rate] : good) {
    SCOPED_TRACE(text);
    auto parsed = parseMegabytesPerSecond(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, rate);
  }
  EXPECT_EQ(downloadLimitText(5 * kMiB / 2), "2,5 MB/s");
  EXPECT_EQ(downloadLimitText(5 * kMiB), "5 MB/s");
  // 10486 / 1048576 ≈ 0.0100002 shows as "0,01", and 1294467 / 1048576 ≈ 1.2345 shows as "1,23",
  // with two decimals.
  EXPECT_EQ(downloadLimitText(10486), "0,01 MB/s");
  EXPECT_EQ(downloadLimitText(1'294'467), "1,23 MB/s");
  const std::string range = "Das Download-Limit muss zwischen 0,01 und 10.240 MB/s liegen (leeres Feld: kein Limit).";
  // "1.000,5" is not a number, so a thousands separator is not read. "0,001" (about 1049 bytes per
  // second) and a number beyond any integer both fail with the range message, not a parse error.
  const std::pair<const char*, std::string> bad[] = {
      {"fünf",
       "Download-Limit \"fünf\" ist keine Zahl. Bitte MB/s angeben, z. B. 2,5, oder das Feld leeren für kein "
       "Limit."},
      {"1.000,5",
       "Download-Limit \"1.000,5\" ist keine Zahl. Bitte MB/s angeben, z. B. 2,5, oder das Feld leeren für "
       "kein Limit."},
      {"-2", "Das Download-Limit kann nicht negativ sein."},
      {"0,001", range},
      {"20000", range},
      {"99999999999999999999999", range},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto parsed = parseMegabytesPerSecond(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), error);
  }
}

TEST(Options, MalformedCommandLinesEndWithStatusTwoAndTheListing) {
  EnvGuard env(nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  // An unknown option is reported with one dash even when it was given with two, and three dashes
  // are a syntax error rather than an unknown name.
  const Case cases[] = {
      {{"-cli", "-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=x"}, "flag provided but not defined: -nope"},
      {{"-install-dir"}, "flag needs an argument: -install-dir"},
      {{"-launch=nein"}, "invalid boolean value \"nein\" for -launch: parse error"},
      {{"---cli"}, "bad flag syntax: ---cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto cl = parseOptions("./orvn-launcher", c.args);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->exitStatus, 2);
    EXPECT_TRUE(cl->diagnostics.starts_with(c.first + "\nUsage of ./orvn-launcher:\n")) << cl->diagnostics;
  }
  // Every help spelling ends with status 0 and only the listing, with no error line in front of
  // it.
  for (const char* help : {"-h", "-help", "--help"}) {
    std::vector<std::string> args = {help};
    auto cl = parseOptions("x", args);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->exitStatus, 0);
    EXPECT_TRUE(cl->diagnostics.starts_with("Usage of x:\n"));
  }
}

}  // namespace
}  // namespace launcher
