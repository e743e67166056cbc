/*
 * Tests the door's raw output: choosing and appending to numbered news files, staging raw articles
 * that appear only when a Door commits, picking words out of a reply line, the size filter, and
 * moving Windows-style directory settings to the user's download directory. Some tests change
 * process-wide state (the file size limit, the SIGXFSZ handler, HOME and XDG_CONFIG_HOME) and
 * restore it before their checks or at their end.
 */
#include "door/rawout.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "common/tempdir.h"
#include "door/door.h"
#include "receive/dirs.h"
#include "receive/selection.h"
#include "state/sjis.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;

TEST(NewsFileTarget, StartsTheNextFileOnlyWhenTheLastIsFull) {
  test::TempDir dir;
  // With no file present, number 0 is chosen.
  EXPECT_EQ(NewsFileTarget(dir.str(), true, 1), dir.str() + "dazuz_0.news");
  // 1048575 bytes is one short of 1048576, the point at which a limit argument of 1 counts the
  // file as full.
  test::WriteFile(dir.file("dazuz_0.news"), std::string(1048575, 'x'));
  EXPECT_EQ(NewsFileTarget(dir.str(), true, 1), dir.str() + "dazuz_0.news");
  test::WriteFile(dir.file("dazuz_0.news"), std::string(1048576, 'x'));
  EXPECT_EQ(NewsFileTarget(dir.str(), true, 1), dir.str() + "dazuz_1.news");
  // With the second argument false the numbering never moves on, so the full first file is still
  // chosen.
  EXPECT_EQ(NewsFileTarget(dir.str(), false, 1), dir.str() + "dazuz_0.news");
  // A deleted first file is started again.
  test::WriteFile(dir.file("dazuz_1.news"), std::string(1048576, 'x'));
  fs::remove(dir.file("dazuz_0.news"));
  EXPECT_EQ(NewsFileTarget(dir.str(), true, 1), dir.str() + "dazuz_0.news");
}

TEST(AppendToNewsFile, FailedAppendLeavesTheNewsFileAsItWas) {
  test::TempDir dir;
  test::WriteFile(dir.file("dazuz_0.news"), std::string(10000, 'a'));
  test::WriteFile(dir.file("tam.ycy"), std::string(10000, 'b'));
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with "File too large" instead of killing
  // the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  // 15000 bytes lets the 10000-byte news file take only 5000 of the 10000 bytes being appended, so
  // the append fails part way.
  limit.rlim_cur = 15000;
  setrlimit(RLIMIT_FSIZE, &limit);
  const WriteResult r = AppendToNewsFile(dir.str(), "tam.ycy", false, 1);
  // Restored before the second append, which needs room for 20000 bytes.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.path, dir.str() + "dazuz_0.news");
  EXPECT_EQ(r.reason, "File too large");
  // The partly written bytes are gone: the file is back to its 10000 bytes.
  EXPECT_EQ(fs::file_size(dir.file("dazuz_0.news")), 10000u);

  const WriteResult ok = AppendToNewsFile(dir.str(), "tam.ycy", false, 1);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(test::ReadFile(dir.file("dazuz_0.news")),
            std::string(10000, 'a') + std::string(10000, 'b'));
}

// A raw article takes its name at the door's durability point, never over a
// file that is there (a directory, the user's file, one staged before it).
TEST(StageFile, NamedAtTheDurabilityPointNeverOverAnotherFile) {
  test::TempDir dir;
  Door door;
  // The missing parent directory makes the strerror text the reason.
  const WriteResult r = StageFile(door, dir.file("missing/x.news"), "abc");
  EXPECT_EQ(r.reason, "No such file or directory");
  EXPECT_EQ(WriteFailureText(r),
            dir.file("missing/x.news") + Utf8ToSjis(" に書き込めません (No such file or directory)"));

  // Both requested names are taken, one by a directory and one by the user's file, so numbered
  // names must be chosen.
  fs::create_directory(dir.file("taken.news"));
  test::WriteFile(dir.file("y.news"), "the user's");
  const WriteResult a = StageFile(door, dir.file("taken.news"), "abc");
  const WriteResult b = StageFile(door, dir.file("y.news"), "def");
  // The same name staged twice gives _1, because y_0 counts as taken while it is still only
  // staged.
  const WriteResult c = StageFile(door, dir.file("y.news"), "ghi");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.path, dir.file("taken_0.news"));
  EXPECT_EQ(b.path, dir.file("y_0.news"));
  EXPECT_EQ(c.path, dir.file("y_1.news"));
  EXPECT_FALSE(fs::exists(b.path));  // not before the durability point
  // Only after the article ends and the door commits are the staged files written under their
  // names.
  door.EndArticle({});
  ASSERT_TRUE(door.Commit()) << door.error();
  EXPECT_EQ(test::ReadFile(a.path), "abc");
  EXPECT_EQ(test::ReadFile(b.path), "def");
  EXPECT_EQ(test::ReadFile(c.path), "ghi");
  EXPECT_EQ(test::ReadFile(dir.file("y.news")), "the user's");
}

TEST(NthWord, WordsAtBlanks) {
  // Words count from 1 and are split at runs of blanks; a word that is not there comes back as
  // "0".
  const std::tuple<const char*, int, const char*> cases[] = {
      {"223 4711 <id@x> article", 2, "4711"},
      {"  a   b ", 2, "b"},
      {"a", 2, "0"},
      {"", 1, "0"},
  };
  for (const auto& [text, n, want] : cases) EXPECT_EQ(NthWord(text, n), want) << text;
}

TEST(PassesSizeFilter, KeepAllBelowOrAtLeast) {
  // The last argument is in KiB, so 5 sets the bound at 5120 bytes; the second argument true keeps
  // every size, otherwise the third true keeps sizes below the bound and false keeps those at or
  // above it.
  EXPECT_TRUE(PassesSizeFilter(1, true, false, 5));
  EXPECT_TRUE(PassesSizeFilter(5119, false, true, 5));
  EXPECT_FALSE(PassesSizeFilter(5120, false, true, 5));
  EXPECT_TRUE(PassesSizeFilter(5120, false, false, 5));
  EXPECT_FALSE(PassesSizeFilter(5119, false, false, 5));
}

TEST(ReplaceWindowsDirectories, WindowsValuesBecomeTheDownloadDirectory) {
  test::TempDir dir;
  // DownloadDirectory reads XDG_DOWNLOAD_DIR from this file, skipping the comment line and
  // expanding $HOME.
  test::WriteFile(dir.file("user-dirs.dirs"),
                  "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Ladattavat\"\n");
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(DownloadDirectory(), "/home/tester/Ladattavat");

  Settings designed;  // "c:\tmp" and "c:\tmp\work"
  // True means a value changed; both defaults move under the download directory's tamso folder.
  EXPECT_TRUE(ReplaceWindowsDirectories(designed));
  EXPECT_EQ(designed.GetText("OUTD"), "/home/tester/Ladattavat/tamso");
  EXPECT_EQ(designed.GetText("WRKD"), "/home/tester/Ladattavat/tamso/work");

  Settings mine;
  mine.SetText("OUTD", "/srv/news");
  mine.SetText("WRKD", "C:\\TMP");  // the key default, in any case
  EXPECT_TRUE(ReplaceWindowsDirectories(mine));
  // A value that is already a Unix path is left as it is.
  EXPECT_EQ(mine.GetText("OUTD"), "/srv/news");
  EXPECT_EQ(mine.GetText("WRKD"), "/home/tester/Ladattavat/tamso/work");
  // Nothing is left to replace, so the second pass reports no change.
  EXPECT_FALSE(ReplaceWindowsDirectories(mine));

  // Without a user-dirs file: ~/Downloads.
  setenv("XDG_CONFIG_HOME", dir.file("none").c_str(), 1);
  EXPECT_EQ(DownloadDirectory(), "/home/tester/Downloads");
  setenv("HOME", old_home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(SjisPath, RefusesPathsWithoutAShiftJisForm) {
  // A path Shift_JIS can encode comes back encoded; one with a character it lacks, here é, gives
  // nullopt.
  EXPECT_EQ(SjisPath("/home/u/ダウンロード"), Utf8ToSjis("/home/u/ダウンロード"));
  EXPECT_EQ(SjisPath("/home/u/café"), std::nullopt);
}

}  // namespace
}  // namespace tamso
