/*
 * Checks the line layout that printBanner produces. The raw picture starts with a newline, which
 * gives an empty first line. Then come five letter rows, a blank line, six aeroplane rows with
 * exactly one ">", a blank line, the version line and the 69-dash rule.
 */
#include "launcher/terminal/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace launcher {
namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  // getline yields nothing after the final newline, so the closing "\n\n" shows up as one empty
  // line; the raw string's ending is checked separately.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Banner, PictureThenVersionLineThenRule) {
  std::ostringstream out;
  printBanner(out, "0.6.2", "linux-amd64");
  const auto l = lines(out.str());
  ASSERT_EQ(l.size(), 1u + 5 + 1 + 6 + 1 + 1 + 1 + 1);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[6], "");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(l[i].empty()) << i;
  int noses = 0;
  for (int i = 7; i <= 12; ++i) noses += l[i].find('>') != std::string::npos;
  EXPECT_EQ(noses, 1);
  EXPECT_EQ(l[13], "");
  EXPECT_EQ(l[14], "  Launcher 0.6.2  |  linux-amd64");
  EXPECT_EQ(l[15], "  " + std::string(69, '-'));
  EXPECT_EQ(l[16], "");
  EXPECT_TRUE(out.str().ends_with(std::string(69, '-') + "\n\n"));
}

}  // namespace
}  // namespace launcher
