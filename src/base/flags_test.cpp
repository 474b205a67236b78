/*
 * Table tests for FlagSet. Each case builds a fresh set over a Values struct and parses one
 * argument list. It then checks one of four things: the resulting targets and remaining arguments,
 * the outcome kind with its exact message, which names were recorded as present, or the full usage
 * text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Values {
  std::string mode, url;
  // These initializers are overwritten by the define calls in makeSet, which write each option's
  // default.
  bool cli = false, launch = true;
  std::int64_t pid = 0;
};

// The returned set holds pointers into v, so v must outlive it, as each test's local Values does.
FlagSet makeSet(Values& v) {
  FlagSet set("prog");
  set.defineString("network-mode", &v.mode, "", "Modus");
  set.defineString("manifest-url", &v.url, "https://x/m.json", "URL");
  set.defineBool("cli", &v.cli, false, "Terminal");
  set.defineBool("launch", &v.launch, true, "starten");
  set.defineInt("wait-pid", &v.pid, 0, "warten");
  return set;
}

TEST(FlagSet, ParsesAndStopsByTheRules) {
  struct Case {
    std::vector<std::string> args;
    bool cli, launch;
    std::string mode;
    std::int64_t pid;
    std::vector<std::string> rest;
  };
  // Covers the stop rules (a bare word, a consumed "--", a switch followed by a word, a lone "-")
  // and the value forms "=", next argument, hex and sign; a repeated option keeps its last value.
  const Case cases[] = {
      {{}, false, true, "", 0, {}},
      {{"--cli"}, true, true, "", 0, {}},
      {{"-cli", "foo", "-launch=false"}, true, true, "", 0, {"foo", "-launch=false"}},
      {{"-cli", "--", "-x"}, true, true, "", 0, {"-x"}},
      {{"-launch", "false"}, false, true, "", 0, {"false"}},
      {{"-launch=false"}, false, false, "", 0, {}},
      {{"-launch=F", "-launch=T"}, false, true, "", 0, {}},
      {{"-network-mode", "lan", "-network-mode=internet"}, false, true, "internet", 0, {}},
      {{"-network-mode="}, false, true, "", 0, {}},
      {{"--network-mode", "-cli"}, false, true, "-cli", 0, {}},
      {{"-", "-cli"}, false, true, "", 0, {"-", "-cli"}},
      {{"-wait-pid=42", "x"}, false, true, "", 42, {"x"}},
      {{"-wait-pid", "0x10"}, false, true, "", 16, {}},
      {{"-wait-pid=-7"}, false, true, "", -7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh Values and set per case, so no state carries over between cases.
    Values v;
    auto set = makeSet(v);
    auto out = set.parse(c.args);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(v.cli, c.cli);
    EXPECT_EQ(v.launch, c.launch);
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.pid, c.pid);
    // rest() must hold the arguments after the options exactly as given.
    EXPECT_EQ(set.rest(), c.rest);
  }
}

TEST(FlagSet, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome::Kind kind;
    std::string message;
  };
  using K = FlagSet::Outcome::Kind;
  // Messages name the option with one dash whatever the input used, and show a bad value through
  // quote().
  const Case cases[] = {
      {{"-cli", "-nope"}, K::error, "flag provided but not defined: -nope"},
      {{"--nope=1"}, K::error, "flag provided but not defined: -nope"},
      {{"-network-mode"}, K::error, "flag needs an argument: -network-mode"},
      {{"-cli=yes"}, K::error, "invalid boolean value \"yes\" for -cli: parse error"},
      {{"---cli"}, K::error, "bad flag syntax: ---cli"},
      {{"-=x"}, K::error, "bad flag syntax: -=x"},
      {{"--=x"}, K::error, "bad flag syntax: --=x"},
      {{"-wait-pid=abc"}, K::error, "invalid value \"abc\" for flag -wait-pid: parse error"},
      {{"-wait-pid", "99999999999999999999"}, K::error,
       "invalid value \"99999999999999999999\" for flag -wait-pid: value out of range"},
      {{"-h"}, K::help, ""},
      {{"--help"}, K::help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Values v;
    auto set = makeSet(v);
    auto out = set.parse(c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(FlagSet, RemembersOnlyOptionsPresent) {
  Values v;
  auto set = makeSet(v);
  // manifest-url is given its own default value, yet wasSet still reports it, since presence
  // rather than change is recorded; launch, never given, is absent.
  std::vector<std::string> args = {"-manifest-url=https://x/m.json", "-cli"};
  ASSERT_TRUE(set.parse(args).ok());
  EXPECT_TRUE(set.wasSet("manifest-url"));
  EXPECT_TRUE(set.wasSet("cli"));
  EXPECT_FALSE(set.wasSet("launch"));
}

TEST(FlagSet, UsageListsAlphabeticallyWithDefaults) {
  Values v;
  auto set = makeSet(v);
  // Options appear in name order, not definition order; network-mode, cli and wait-pid show no
  // default because theirs are empty, false and 0.
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -cli\n    \tTerminal\n"
            "  -launch\n    \tstarten (default true)\n"
            "  -manifest-url string\n    \tURL (default \"https://x/m.json\")\n"
            "  -network-mode string\n    \tModus\n"
            "  -wait-pid int\n    \twarten\n");
}

}  // namespace
}  // namespace base
