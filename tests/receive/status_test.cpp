/*
 * Checks the text helpers that format byte counts, transfer rates and group names, then
 * StatusDisplay itself. StatusDisplay is built over a FakeSink that records every window call, the
 * shared RunState, and a cell lookup that reads a map in place of the group table. The display
 * takes the current row, article, byte total and elapsed seconds from RunState and fetches that
 * row's cells through the lookup.
 */
#include "receive/status.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "state/sjis.h"

namespace tamso {
namespace {

// Up to 1000 prints plain; above that it is divided by 1000 or 1000000 and truncated to one
// decimal, e.g. 1999999 gives 1.9M, not 2.0M. Negatives print 0, and 5000000000 is beyond 32 bits.
TEST(SizeText, DecimalUnitsWithTruncatedDigit) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},           {999, "999"},         {1000, "1000"},          {1001, "1.0K"},
      {1500, "1.5K"},     {999999, "999.9K"},   {1000000, "1000.0K"},    {1000001, "1.0M"},
      {1999999, "1.9M"},  {2500000, "2.5M"},    {12345678, "12.3M"},     {-5, "0"},
      {5000000000, "5000.0M"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(SizeText(n), want) << n;
}

TEST(TransferRateText, RateFormattedByItsOwnSize) {
  // The rate is total/seconds formatted by the same rule plus "B/S": 2500000/2 = 1250000 gives
  // 1.2MB/S.
  EXPECT_EQ(TransferRateText(999, 1), "Total=999 999B/S");
  EXPECT_EQ(TransferRateText(1500, 3), "Total=1.5K 500B/S");
  EXPECT_EQ(TransferRateText(2500000, 2), "Total=2.5M 1.2MB/S");
  // Past 2 GB the counters must not wrap.
  EXPECT_EQ(TransferRateText(3000000000, 1000), "Total=3000.0M 3.0MB/S");
}

TEST(TransferRateText, EmptyBeforeTheFirstSecond) {
  // Zero or negative seconds give no text at all, so there is no division.
  EXPECT_EQ(TransferRateText(12345, 0), "");
  EXPECT_EQ(TransferRateText(12345, -1), "");
}

TEST(ShortGroupName, CutsComponentsKeepsThreeOfTheLast) {
  // Every component but the last is cut to its first byte and its dot; the last keeps at most
  // three bytes: "misc" becomes "mis", and "fj." becomes "f.".
  const std::pair<const char*, const char*> cases[] = {
      {"fj.binaries.misc", "f.b.mis"},
      {"alt.binaries.pictures.misc", "a.b.p.mis"},
      {"junk", "j"},
      {"a.b", "a.b"},
      {"", ""},
      {"fj.", "f."},
      {"fj.binaries.", "f.b."},
      {"x.ab", "x.ab"},
      {"..", "...."},  // each dot adds itself and the byte after it
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ShortGroupName(name), want) << name;
}

TEST(FlattenLineBreaks, EachBreakByteBecomesOneBlank) {
  EXPECT_EQ(FlattenLineBreaks("a\r\nb\r\nc"), "a  b  c");
  EXPECT_EQ(FlattenLineBreaks("\n\r"), "  ");
  EXPECT_EQ(FlattenLineBreaks(""), "");
}

// A break past any short buffer length is still replaced, and the whole 5000 bytes come back.
TEST(FlattenLineBreaks, LongTextIsNotCut) {
  std::string text(5000, 'x');
  text[3000] = '\n';
  std::string want(5000, 'x');
  want[3000] = ' ';
  EXPECT_EQ(FlattenLineBreaks(text), want);
}

TEST(GroupTexts, PositionAndArticle) {
  EXPECT_EQ(GroupPositionText("fj.binaries.misc", 4711, "4700", "4800"), "f.b.mis 4711/(4700-4800)");
  // Empty first and last numbers leave only the dash: "(-)".
  EXPECT_EQ(GroupPositionText("fj.binaries.misc", 0, "", ""), "f.b.mis 0/(-)");
  EXPECT_EQ(GroupArticleText("alt.binaries.pictures.misc", 12), "a.b.p.mis 12");
}

// Records what the display does to the window.
struct FakeSink : StatusSink {
  std::string panels[4];
  std::string title;
  std::string labels[3];
  int resets = 0;
  int pumps = 0;
  // Each ShowBingo call in order.
  std::vector<bool> bingo;
  void SetStatusPanel(int i, const std::string& t) override { panels[i] = t; }
  void SetApplicationTitle(const std::string& t) override { title = t; }
  void SetMiniLabels(const std::string& a, const std::string& b, const std::string& c) override {
    labels[0] = a;
    labels[1] = b;
    labels[2] = c;
  }
  void ResetProgress() override { ++resets; }
  void ShowBingo(bool on) override { bingo.push_back(on); }
  void ProcessEvents() override { ++pumps; }
};

class StatusDisplayTest : public ::testing::Test {
 protected:
  StatusDisplayTest()
      : display(sink, run, [this](int32_t row, int32_t col) {
          auto it = cells.find({row, col});
          return it == cells.end() ? std::string() : it->second;
        }) {}
  FakeSink sink;
  RunState run;
  std::map<std::pair<int32_t, int32_t>, std::string> cells;
  StatusDisplay display;
};

TEST_F(StatusDisplayTest, EmptyLeavesAPanelABlankClearsIt) {
  // An empty argument leaves its panel as it was and a blank overwrites it. Each ShowStatus pumps
  // events once, while UpdateStatus does not.
  display.ShowStatus("NNTP Try", "a", "b", "c", "t");
  display.ShowStatus("", " ", "", "", "");
  EXPECT_EQ(sink.panels[0], "NNTP Try");
  EXPECT_EQ(sink.panels[1], " ");
  EXPECT_EQ(sink.panels[2], "b");
  EXPECT_EQ(sink.panels[3], "c");
  EXPECT_EQ(sink.title, "t");
  EXPECT_EQ(sink.pumps, 2);
  display.UpdateStatus("", "", "p2", "", "");
  EXPECT_EQ(sink.panels[2], "p2");
  EXPECT_EQ(sink.pumps, 2);
}

TEST_F(StatusDisplayTest, MiniLabelsFollowTheCurrentRow) {
  // Column 0 is the name, column 1 the last article and column 2 the first, shown as (first-last);
  // the rate is 1500/3 = 500B/S.
  cells[{1, 0}] = "fj.binaries.misc";
  cells[{1, 1}] = "5000";
  cells[{1, 2}] = "4700";
  run.CurrentRow = 1;
  run.CurrentArticle = 4711;
  run.TotalBytes = 1500;
  run.ElapsedSeconds = 3;
  display.ShowStatus("", "", "", "", "");
  EXPECT_EQ(sink.labels[0], Utf8ToSjis("News Group　　　fj.binaries.misc"));
  EXPECT_EQ(sink.labels[1], Utf8ToSjis("記事番号　　　　4711/(4700-5000)"));
  EXPECT_EQ(sink.labels[2], Utf8ToSjis("総受信バイト数　Total=1.5K 500B/S"));
  EXPECT_EQ(display.Label3(), sink.labels[2]);
  EXPECT_EQ(display.GroupPositionText(), "f.b.mis 4711/(4700-5000)");
  EXPECT_EQ(display.GroupArticleText(), "f.b.mis 4711");
}

TEST_F(StatusDisplayTest, Label3IsOnlyTheHeadingBeforeTheFirstSecond) {
  // With no elapsed seconds only the heading shows: eight full-width characters of two Shift-JIS
  // bytes each make 16 bytes. Article 0 with empty cells gives "0/(-)".
  EXPECT_EQ(display.Label3(), Utf8ToSjis("総受信バイト数　"));
  EXPECT_EQ(display.Label3().size(), 16u);
  run.TotalBytes = 999;
  display.ShowStatus("", "", "", "", "");
  EXPECT_EQ(sink.labels[2], Utf8ToSjis("総受信バイト数　"));
  EXPECT_EQ(sink.labels[1], Utf8ToSjis("記事番号　　　　0/(-)"));
}

TEST_F(StatusDisplayTest, ResetStatusBlanksPanelsAndZeroesTheBars) {
  // Reset blanks panels 0, 2 and 3 with a space, puts the text in panel 1, zeroes the progress
  // bars once and restores the title.
  display.ShowStatus("NNTP接続中", "x", "y", "z", "w");
  display.ResetStatus(Utf8ToSjis("開始待ち"));
  EXPECT_EQ(sink.resets, 1);
  EXPECT_EQ(sink.panels[0], " ");
  EXPECT_EQ(sink.panels[1], Utf8ToSjis("開始待ち"));
  EXPECT_EQ(sink.panels[2], " ");
  EXPECT_EQ(sink.panels[3], " ");
  EXPECT_EQ(sink.title, "Tamso Ver1.0");
}

TEST_F(StatusDisplayTest, BingoGoesToTheWindow) {
  display.ShowBingo(true);
  display.ShowBingo(false);
  EXPECT_EQ(sink.bingo, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tamso
