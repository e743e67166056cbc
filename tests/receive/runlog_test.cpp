/*
 * Tests the run log writer. Each case fills a RunState, writes to a file in a temporary directory,
 * then reads the file back and compares its exact bytes, which are Shift-JIS text with CRLF line
 * endings. The writers covered are WriteRunLog and WriteTransferSummary, and the helpers are
 * TransferSummaryLine, DateTimeText and RunLogPath.
 */
#include "receive/runlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "state/dates.h"
#include "state/sjis.h"
#include "common/tempdir.h"

namespace tamso {
namespace {

// A fixed timestamp is passed in, so the expected text does not depend on the clock.
constexpr const char* kNow = "2026/12/12 21:30:05";

TEST(RunLog, StartAndEndLines) {
  test::TempDir dir;
  const std::string log = dir.file("dedarud.log");
  RunState run;
  // Start and close lines do not show the group name, so an empty one is passed. The "#END" prefix
  // is padded to the width of "#START" so the two timestamps line up.
  WriteRunLog(kRunLogStart, run, "", log, kNow);
  WriteRunLog(kRunLogClose, run, "", log, kNow);
  EXPECT_EQ(test::ReadFile(log),
            "#START 2026/12/12 21:30:05 ----------------------\r\n"
            "#END   2026/12/12 21:30:05\r\n");
}

TEST(RunLog, GroupBlockIsByteExact) {
  test::TempDir dir;
  const std::string log = dir.file("dedarud.log");
  RunState run;
  run.GroupArticleTotal = 120;
  run.GroupSmallCount = 3;
  run.GroupReadCount = 45;
  // The group block prints the name followed by "(0)", then one indented line for each of the
  // three counters.
  WriteRunLog(kRunLogGroupEnd, run, "fj.binaries.misc", log, kNow);
  EXPECT_EQ(test::ReadFile(log),
            Utf8ToSjis("    fj.binaries.misc(0)  終了 2026/12/12 21:30:05\r\n"
                       "        総記事数    120\r\n"
                       "        過小記事数  3\r\n"
                       "        読込記事数  45\r\n"));
  // Shift-JIS on disk, not UTF-8.
  EXPECT_NE(test::ReadFile(log).find("\r\n        \x91\x8d\x8b\x4c\x8e\x96\x90\x94    120\r\n"),
            std::string::npos);
}

TEST(RunLog, OtherKindsWriteNothing) {
  test::TempDir dir;
  const std::string log = dir.file("dedarud.log");
  // Kinds outside the known constants must not even create an empty file.
  for (int kind : {-1, 3, 99}) WriteRunLog(kind, RunState{}, "g", log, kNow);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(RunLog, AppendsToEarlierContent) {
  test::TempDir dir;
  const std::string log = dir.file("dedarud.log");
  // Earlier content must survive, which shows the writer appends rather than truncates.
  test::WriteFile(log, "old\r\n");
  WriteRunLog(kRunLogStart, RunState{}, "", log, kNow);
  EXPECT_EQ(test::ReadFile(log), "old\r\n#START 2026/12/12 21:30:05 ----------------------\r\n");
}

TEST(RunLog, UnwritablePlaceIsIgnored) {
  test::TempDir dir;
  // The parent directory does not exist. Both writers must return quietly and must not create it.
  WriteRunLog(kRunLogStart, RunState{}, "", dir.file("missing/dedarud.log"), kNow);
  WriteTransferSummary(RunState{}, dir.file("missing/dedarud.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(RunLog, TransferSummaryIsIdleOnlyWithoutBytesAndSeconds) {
  const std::string heading = Utf8ToSjis("総受信バイト数　");
  struct Case {
    int64_t bytes, seconds;
    std::string tail;
  } cases[] = {
      {0, 0, Utf8ToSjis("　受信動作無し")},
      // A pass that ran and received nothing.
      {0, 30, "Total=0 0B/S"},
      {999, 1, "Total=999 999B/S"},
      // A fast pass: under a counted second, still a transfer.
      {15234, 0, "Total=15.2K 15.2KB/S"},
      {3000000, 2, "Total=3.0M 1.5MB/S"},
  };
  // Idle text appears only when bytes and seconds are both zero. For example, 3000000 bytes over 2
  // seconds gives 1.5MB/S, and a third argument of true forces the transfer form even at zero.
  for (const Case& c : cases)
    EXPECT_EQ(TransferSummaryLine(c.bytes, c.seconds), heading + c.tail) << c.bytes;
  // A pass under a counted second that received nothing.
  EXPECT_EQ(TransferSummaryLine(0, 0, true), heading + "Total=0 0B/S");
}

TEST(RunLog, CloseWithoutARunReadsAsTheFileShows) {
  test::TempDir dir;
  const std::string log = dir.file("dedarud.log");
  WriteRunLog(kRunLogStart, RunState{}, "", log, kNow);
  WriteTransferSummary(RunState{}, log);
  WriteRunLog(kRunLogClose, RunState{}, "", log, kNow);
  EXPECT_EQ(test::ReadFile(log), Utf8ToSjis("#START 2026/12/12 21:30:05 ----------------------\r\n"
                                            "総受信バイト数　　受信動作無し\r\n"
                                            "#END   2026/12/12 21:30:05\r\n"));
}

TEST(RunLog, DateTimeTextIsTheFixedFormat) {
  // Adding 0.5 day to the date gives noon.
  EXPECT_EQ(DateTimeText(DateFromYmd(2026, 1, 2) + 0.5), "2026/01/02 12:00:00");
  EXPECT_TRUE(std::regex_match(DateTimeText(Now()),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(RunLog, PathLiesBesideTheProgram) {
  const std::string path = RunLogPath();
  // The number 12 is the length of "/dedarud.log". ASSERT stops the test first, so substr is never
  // called on a shorter path.
  ASSERT_GE(path.size(), 12u);
  EXPECT_EQ(path.substr(path.size() - 12), "/dedarud.log");
}

}  // namespace
}  // namespace tamso
