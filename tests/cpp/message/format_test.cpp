/*
 * Pins the exact text of the message helpers: floats, quoted strings, filled placeholders and
 * joined lists. The text expected from format follows the same number and quoting style as
 * fmt_float and quoted, so a change of style touches several tests here.
 */
#include "message/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::message {
namespace {

TEST(FmtFloat, ShortestRoundTripInFixedNotation) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_float(c.x), c.text);
  }
  // The extremes still fit and read back.
  EXPECT_EQ(std::strtod(fmt_float(std::numeric_limits<double>::max()).c_str(), nullptr), std::numeric_limits<double>::max());
  // The smallest subnormal, about 5e-324, needs over 300 zeros after the point in fixed notation.
  EXPECT_EQ(std::strtod(fmt_float(std::numeric_limits<double>::denorm_min()).c_str(), nullptr),
            std::numeric_limits<double>::denorm_min());
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("wald"), "\"wald\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(quoted(std::string_view("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_EQ(quoted("ŷ—"), "\"ŷ—\"");
}

TEST(Format, SubstitutesInOrder) {
  // {:?} quotes its argument and {} inserts it bare.
  EXPECT_EQ(format("{} has {} entries but {:?} has {}", "weights", 10, "y", 12.5),
            "weights has 10 entries but \"y\" has 12.5");
  EXPECT_EQ(format("flag {} size {}", true, size_t{3}), "flag true size 3");
  EXPECT_EQ(format("no placeholders"), "no placeholders");
}

TEST(Join, SeparatorOnlyBetweenNeighbours) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string_view>{"a", "b", "c"}, ":"), "a:b:c");
}

}  // namespace
}  // namespace veltra::message
