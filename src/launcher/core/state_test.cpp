#include "launcher/core/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace launcher {
namespace {

TEST(StateJSON, AllKeysInOrderWithTheirTypes) {
  State s;
  s.NetworkMode = "lan";
  // 5,000,000,000 is above 2^32 (about 4.29 billion), so any 32-bit truncation on the way would
  // change the value.
  s.Written = 5'000'000'000;  // beyond 32 bits
  s.Total = -1;
  s.CanCancel = true;
  // Holds the three characters the escape check targets plus U+2028, which is the three bytes
  // shown.
  s.Error = "a<b>&c\xE2\x80\xA8";
  const std::string text = stateJSON(s);
  auto j = nlohmann::ordered_json::parse(text);

  const std::pair<const char*, nlohmann::json::value_t> want[] = {
      {"networkMode", nlohmann::json::value_t::string},
      {"lanManifestURL", nlohmann::json::value_t::string},
      {"manifestURL", nlohmann::json::value_t::string},
      {"launcherVersion", nlohmann::json::value_t::string},
      {"launcherAvailable", nlohmann::json::value_t::string},
      {"clientVersion", nlohmann::json::value_t::string},
      {"clientAvailable", nlohmann::json::value_t::string},
      {"installDir", nlohmann::json::value_t::string},
      {"platform", nlohmann::json::value_t::string},
      {"launcherUpdate", nlohmann::json::value_t::boolean},
      {"clientSwitch", nlohmann::json::value_t::boolean},
      {"clientUpdate", nlohmann::json::value_t::boolean},
      {"canLaunch", nlohmann::json::value_t::boolean},
      {"checking", nlohmann::json::value_t::boolean},
      {"online", nlohmann::json::value_t::boolean},
      {"busy", nlohmann::json::value_t::string},
      {"phase", nlohmann::json::value_t::string},
      {"written", nlohmann::json::value_t::number_integer},
      {"total", nlohmann::json::value_t::number_integer},
      {"canCancel", nlohmann::json::value_t::boolean},
      {"gameRunning", nlohmann::json::value_t::boolean},
      {"lastChecked", nlohmann::json::value_t::string},
      {"message", nlohmann::json::value_t::string},
      {"error", nlohmann::json::value_t::string},
      {"launcherError", nlohmann::json::value_t::string},
      {"clientError", nlohmann::json::value_t::string},
  };
  // Checked first so the loop's index into want cannot run past the array.
  ASSERT_EQ(j.size(), std::size(want));
  std::size_t i = 0;
  // items() on ordered_json walks keys in insertion order, so position i must match want[i].
  for (const auto& [key, value] : j.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, want[i].first);
    // Non-negative integers parse as unsigned; what matters is "a JSON number".
    if (want[i].second == nlohmann::json::value_t::number_integer) {
      EXPECT_TRUE(value.is_number_integer());
    } else {
      EXPECT_EQ(value.type(), want[i].second);
    }
    ++i;
  }
  EXPECT_EQ(j["networkMode"], "lan");
  EXPECT_EQ(j["written"], 5'000'000'000);
  // -1, the "unknown" size, must stay a signed number.
  EXPECT_EQ(j["total"], -1);
  EXPECT_EQ(j["canCancel"], true);
  // Parsing undoes the escapes, so the field compares equal to the raw bytes; the escaped form is
  // checked in the text itself.
  EXPECT_EQ(j["error"], "a<b>&c\xE2\x80\xA8");
  // Safe to embed into the page's script and markup as it is.
  EXPECT_NE(text.find(R"("error":"a\u003cb\u003e\u0026c\u2028")"), std::string::npos) << text;
}

}  // namespace
}  // namespace launcher
