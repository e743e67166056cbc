#include "state/filehelpers.h"

#include <gtest/gtest.h>

#include "common/tempdir.h"

namespace tamso {
namespace {

TEST(FileHelpers, SplitAtSeparator) {
  struct Case {
    const char *text, *sep, *head, *rest;
  } cases[] = {
      {"a b c", " ", "a", "b c"}, {"abc", " ", "abc", ""}, {"a  b", " ", "a", " b"},
      {"", " ", "", ""},         {"key=va=l", "=", "key", "va=l"},
  };
  for (const auto& c : cases) {
    auto [head, rest] = SplitAtSeparator(c.text, c.sep);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

TEST(FileHelpers, WithTrailingBackslash) {
  EXPECT_EQ(WithTrailingBackslash("/tmp"), "/tmp/");
  EXPECT_EQ(WithTrailingBackslash("/tmp/"), "/tmp/");
}

TEST(FileHelpers, AppendAndTruncate) {
  test::TempDir dir;
  // Paths are the file system's bytes: "日本_é.log" in UTF-8, é having no
  // Shift-JIS form, opens as it is.
  const std::string f = dir.file("\xE6\x97\xA5\xE6\x9C\xAC_\xC3\xA9.log");
  AppendLine("one", f);
  AppendText("two", f);
  AppendLine("", f);
  EXPECT_EQ(test::ReadFile(f), "one\r\ntwo\r\n");
  EXPECT_TRUE(TruncateFile(f));
  EXPECT_EQ(test::ReadFile(f), "");
  AppendLine("ignored", "");
  EXPECT_FALSE(TruncateFile(dir.file("missing/x")));
}

}  // namespace
}  // namespace tamso
