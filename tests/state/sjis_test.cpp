#include "state/sjis.h"

#include <gtest/gtest.h>

namespace tamso {
namespace {

TEST(Sjis, RoundTripsJapanese) {
  const std::string sjis = "\x8E\xF3\x90\x4D\x8F\x49\x97\xB9";  // 受信終了
  const std::string utf8 = SjisToUtf8(sjis);
  EXPECT_EQ(utf8, "\xE5\x8F\x97\xE4\xBF\xA1\xE7\xB5\x82\xE4\xBA\x86");
  EXPECT_EQ(Utf8ToSjis(utf8), sjis);
}

TEST(Sjis, BadBytesDoNotStopTheConversion) {
  EXPECT_EQ(SjisToUtf8(std::string("a\x81", 2)), "a\xEF\xBF\xBD");
  EXPECT_EQ(SjisToUtf8(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8ToSjis("x\xF0\x9F\x98\x80y"), "x?y");  // emoji has no CP932 form
}

// A text of the program is the Shift-JIS of its UTF-8 source, made once.
TEST(Sjis, ProgramTextsAreConvertedOnce) {
  EXPECT_EQ("開始待ち"_sj, "\x8a\x4a\x8e\x6e\x91\xd2\x82\xbf");
  EXPECT_EQ(&"開始待ち"_sj, &"開始待ち"_sj);
  EXPECT_EQ("ASCII"_sj, "ASCII");
}

}  // namespace
}  // namespace tamso
