/*
 * Table-driven checks of parseRange, with first and length compared only for partial answers. A
 * second test builds the validators of one fixed file version and shows that a change in size,
 * nanosecond or inode changes the tag. It then runs If-Range values against that version, down to
 * a file changed within the current second.
 */
#include "publish/byte_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace publish {
namespace {

using Kind = RangeAnswer::Kind;

TEST(ParseRange, AnswersOneRangeAndIgnoresWhatItCannotServeAsOne) {
  // first and length default to zero because only part cases state them.
  struct Case {
    std::string header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0, length = 0;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, Kind::part, 0, 10},
      {"bytes=90-", 100, Kind::part, 90, 10},
      {"bytes=-5", 100, Kind::part, 95, 5},
      {"bytes=99-99", 100, Kind::part, 99, 1},
      {"Bytes = 5-9 ", 100, Kind::part, 5, 5},
      {"bytes=5-9,", 100, Kind::part, 5, 5},  // empty list elements count for nothing
      // Ends past the file are cut to it; so are numbers past 64 bits.
      {"bytes=95-2000", 100, Kind::part, 95, 5},
      {"bytes=0-99999999999999999999999", 100, Kind::part, 0, 100},
      {"bytes=-500", 100, Kind::part, 0, 100},
      {"bytes=-99999999999999999999999", 100, Kind::part, 0, 100},
      // Nothing of the file left to give.
      {"bytes=100-", 100, Kind::unsatisfiable},
      {"bytes=5000-6000", 100, Kind::unsatisfiable},
      {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable},
      {"bytes=-0", 100, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-1", 0, Kind::unsatisfiable},
      // Not one well-formed byte range: ignored.
      {"bytes=9-3", 100, Kind::whole},
      {"bytes=0-1,5-6", 100, Kind::whole},
      {"bytes=0-1,200-300", 100, Kind::whole},
      {"bytes=", 100, Kind::whole},
      {"bytes=,", 100, Kind::whole},
      {"bytes=-", 100, Kind::whole},
      {"bytes=a-b", 100, Kind::whole},
      {"bytes=1", 100, Kind::whole},
      {"bytes=+1-2", 100, Kind::whole},
      {"bytes=1 - 2", 100, Kind::whole},
      {"bytes=0x10-", 100, Kind::whole},
      {"items=0-9", 100, Kind::whole},
      {"0-9", 100, Kind::whole},
      {"", 100, Kind::whole},
  };
  for (const auto& c : cases) {
    // Labels each failure with its header and size, since all cases share one loop.
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    const RangeAnswer a = parseRange(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind);
    // Whole and unsatisfiable answers carry no meaningful offsets, so these are left unchecked.
    if (c.kind == Kind::part) {
      EXPECT_EQ(a.first, c.first);
      EXPECT_EQ(a.length, c.length);
    }
  }
}

TEST(FileValidators, TagFollowsTheFileAndIfRangeMatchesOnlyTheSameVersion) {
  const timespec modified{1'700'000'000, 123'456'789};
  // now is ten seconds after the change, so the date counts as strong and can match If-Range.
  const FileValidators v = validatorsFor(4096, modified, 77, modified.tv_sec + 10);
  EXPECT_EQ(v.lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(v.etag.front(), '"');
  EXPECT_EQ(v.etag.back(), '"');
  // Another size, another nanosecond or another inode: another tag.
  EXPECT_NE(validatorsFor(4097, modified, 77, 0).etag, v.etag);
  EXPECT_NE(validatorsFor(4096, timespec{modified.tv_sec, modified.tv_nsec + 1}, 77, 0).etag, v.etag);
  EXPECT_NE(validatorsFor(4096, modified, 78, 0).etag, v.etag);

  struct Case {
    std::string ifRange;
    bool matches;
  };
  // The tag still matches with spaces around it, because it is trimmed; its weak form, a date one
  // second later and the same moment in another format all fail, since comparison is on text.
  const std::vector<Case> cases = {
      {v.etag, true},
      {" " + v.etag + " ", true},
      {"W/" + v.etag, false},
      {"\"other\"", false},
      {v.lastModified, true},
      {"Tue, 14 Nov 2023 22:13:21 GMT", false},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", false},  // the same moment, not the same text
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange);
    EXPECT_EQ(ifRangeMatches(c.ifRange, v), c.matches);
  }
  // Changed within the current second: a date cannot tell two versions apart.
  const FileValidators fresh = validatorsFor(4096, modified, 77, modified.tv_sec);
  EXPECT_FALSE(ifRangeMatches(fresh.lastModified, fresh));
  EXPECT_TRUE(ifRangeMatches(fresh.etag, fresh));
}

}  // namespace
}  // namespace publish
