#include "receive/plaintext.h"

#include <gtest/gtest.h>

#include <string>

namespace tamso {
namespace {

std::string Lines(int count, const std::string& line, const std::string& end = "\r\n") {
  std::string s;
  for (int i = 0; i < count; ++i) s += line + end;
  return s;
}

TEST(LooksLikePlainText, Cases) {
  const std::string uu = "M" + std::string(60, 'A');
  const std::string b64 = std::string(76, 'Q');
  const std::string prose = "This is an ordinary line of prose, with blanks between words.";
  const std::string header = "Subject: a header line with blanks";
  const std::pair<std::string, bool> cases[] = {
      {Lines(100, uu), false},
      {Lines(100, uu, "\n"), false},  // bare LF ends count the same
      {Lines(100, b64), false},
      {Lines(100, prose), true},
      {"", true},
      // Encoded lines under a header whose lines have blanks: the other
      // lines decide.
      {Lines(5, header) + "\r\n" + Lines(40, uu), true},
      // Uu-length lines full of blanks are text.
      {Lines(100, std::string(30, 'a') + " " + std::string(30, 'b')), true},
      // Short lines without blanks and no encoded lines at all.
      {Lines(100, "abc"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(LooksLikePlainText(cases[i].first), cases[i].second) << "case " << i;
}

TEST(LooksLikePlainText, BoundaryOf60Percent) {
  const std::string uu = "M" + std::string(60, 'A');
  // 60 uu lines and 40 others (the final empty remainder is one of them).
  EXPECT_FALSE(LooksLikePlainText(Lines(60, uu) + Lines(39, "x")));
  EXPECT_TRUE(LooksLikePlainText(Lines(59, uu) + Lines(40, "x")));
}

}  // namespace
}  // namespace tamso
