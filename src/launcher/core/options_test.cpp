#include "launcher/core/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_config.h"

namespace launcher {
namespace {

// Each case sets the environment variable itself and restores it afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv(kManifestURLEnv)) saved_ = old;
    if (value) {
      ::setenv(kManifestURLEnv, value, 1);
    } else {
      ::unsetenv(kManifestURLEnv);
    }
  }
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
  args = {"-cli", "-repair", "-check-only"};
  cl = parseOptions("p", args);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().text(), "-repair und -check-only schließen einander aus");
}

TEST(Options, MalformedCommandLinesEndWithStatusTwoAndTheListing) {
  EnvGuard env(nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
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
