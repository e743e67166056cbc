#include "state/filehelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(FileHelpers, LineLogKeepsTheFileOpenUntilClosed) {
  test::TempDir dir;
  const std::string f = dir.file("d.log"), g = dir.file("e.log");
  {
    LineLog log;
    log.Line("one", f);
    EXPECT_TRUE(TruncateFile(f));  // cleared by the viewer meanwhile
    log.Line("two", f);
    EXPECT_EQ(test::ReadFile(f), "two\r\n");
    // Removed while open: the lines go with the old file until Close, then
    // a new one is made.
    ASSERT_EQ(::unlink(f.c_str()), 0);
    log.Line("lost", f);
    log.Close();
    log.Line("three", f);
    log.Line("other", g);  // another file: the first one is closed
    log.Line("four", f);
  }
  EXPECT_EQ(test::ReadFile(f), "three\r\nfour\r\n");
  EXPECT_EQ(test::ReadFile(g), "other\r\n");
}

}  // namespace
}  // namespace tamso
