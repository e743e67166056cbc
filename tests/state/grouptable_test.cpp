/*
 * Tests GroupTable, which keeps one row per group parsed from space-separated lines: a name in
 * column 0, six more fields up to kFirstDoneColumn, then done article numbers from column 7 on,
 * with ranges like 103-105 expanded. Column 2 acts as a mark that FormatGroupLine moves up over
 * consecutive done numbers before writing the row back with runs folded into ranges.
 * SyncGroupTable reshapes the rows from a list of entries, but only after SetTableDirty, and it
 * clears that flag.
 */
#include "state/grouptable.h"

#include <gtest/gtest.h>

namespace tamso {
namespace {

// Only columns before kFirstDoneColumn are collected, so row comparisons leave out the done
// numbers, which Done checks on its own.
std::vector<std::string> Row(const GroupTable& t, int row) {
  std::vector<std::string> cells;
  for (int c = 0; c < GroupTable::kFirstDoneColumn; ++c) cells.push_back(t.Cell(row, c));
  return cells;
}

std::vector<int64_t> Done(const GroupTable& t, int row) { return t.DoneList(row); }

// Column 0 of each row in table order shows which rows a load or sync kept and in what order.
std::vector<std::string> Names(const GroupTable& t) {
  std::vector<std::string> names;
  for (int r = 0; r < t.RowCount(); ++r) names.push_back(t.Cell(r, 0));
  return names;
}

TEST(GroupTable, LoadsStoredLines) {
  GroupTable t;
  t.LoadGroupTable({"fj.test 120 100 7 0 0 0 100 103-105 110", "fj.empty 0 0 0 0 0 0 "});
  ASSERT_EQ(t.RowCount(), 2);
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"fj.test", "120", "100", "7", "0", "0", "0"}));
  EXPECT_EQ(Done(t, 0), (std::vector<int64_t>{100, 103, 104, 105, 110}));
  // 100 sits in column 7, so 103, the first number of the expanded range, is column 8; a cell past
  // the list's end reads empty.
  EXPECT_EQ(t.Cell(0, 8), "103");
  EXPECT_EQ(t.Cell(0, 12), "");
  EXPECT_TRUE(Done(t, 1).empty());
  // Column 3, here 7, goes back to "0".
  t.ResetFetchedCounts();
  EXPECT_EQ(t.Cell(0, 3), "0");
}

TEST(GroupTable, DoneWordsThatAreNotNumbersAreSkipped) {
  struct Case {
    const char* words;
    std::vector<int64_t> done;
  } cases[] = {
      {"9-5", {}},
      {"5-5", {5}},
      {"5-7-20", {5, 6, 7}},
      {"x 3 -4 4- a-b 12a 8", {3, 8}},
      {"1  2", {1}},  // two blanks: the empty word ends the row
      {"99999999999999999999 7", {7}},
      {"9223372036854775806-9223372036854775807", {9223372036854775806, 9223372036854775807}},
  };
  // A reversed range gives nothing, text after a range's second dash is ignored, a word that
  // overflows int64 is skipped, and a range ending at the int64 maximum stops there rather than
  // stepping past it.
  for (const auto& c : cases) {
    GroupTable t;
    t.LoadGroupTable({std::string("g 0 0 0 0 0 0 ") + c.words});
    EXPECT_EQ(Done(t, 0), c.done) << c.words;
  }
}

TEST(GroupTable, ShortLinesAndLinesWithoutName) {
  GroupTable t;
  // The line with a leading blank has an empty name and is dropped; the short line keeps its
  // missing fields as empty cells.
  t.LoadGroupTable({"fj.short 120", " 1 2 3 4 5 6", "fj.after 1 2 3 4 5 6 7"});
  EXPECT_EQ(Names(t), (std::vector<std::string>{"fj.short", "fj.after"}));
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"fj.short", "120", "", "", "", "", ""}));
  // Written back, empty fields become 0 so that reading it again keeps its fields.
  EXPECT_EQ(t.FormatGroupLine(0), "fj.short 120 0 0 0 0 0 ");
}

TEST(GroupTable, HugeRangeIsCutAtTheCapacity) {
  GroupTable t;
  t.LoadGroupTable({"g 0 0 0 0 0 0 1-9000000000000"});
  EXPECT_EQ(Done(t, 0).size(), GroupTable::kDoneCapacity);
  // Once the list holds kDoneCapacity numbers, further marks are refused.
  t.MarkArticleDone(0, 0);
  EXPECT_FALSE(t.IsArticleDone(0, 0));
}

TEST(GroupTable, MarkAndLookUpKeepCellOrder) {
  GroupTable t;
  t.LoadGroupTable({"g 0 100 0 0 0 0 "});
  // The second 101 is a duplicate and is not appended, so 105 stays in column 7 and 101 takes
  // column 8.
  for (int64_t n : {105, 101, 102, 101, 103}) t.MarkArticleDone(0, n);
  EXPECT_EQ(Done(t, 0), (std::vector<int64_t>{105, 101, 102, 103}));
  EXPECT_TRUE(t.IsArticleDone(0, 102));
  EXPECT_FALSE(t.IsArticleDone(0, 104));
  EXPECT_EQ(t.DoneColumnOf(0, 101), 8);
  EXPECT_EQ(t.Cell(0, 9), "102");
  // Rows outside the table do nothing.
  t.MarkArticleDone(5, 1);
  EXPECT_FALSE(t.IsArticleDone(-1, 105));
  EXPECT_EQ(t.Cell(3, 0), "");
}

TEST(GroupTable, ManyDoneNumbersStayFindable) {
  GroupTable t;
  t.LoadGroupTable({"g 0 0 0 0 0 0 "});
  // Every value is below 100003, so 100003 is never marked; the last value landing in column 7 +
  // 19992 shows that all 19993 were kept, distinct and in marking order.
  for (int64_t n = 0; n < 19993; ++n) t.MarkArticleDone(0, n * 7919 % 100003);
  for (int64_t n = 0; n < 19993; ++n) ASSERT_TRUE(t.IsArticleDone(0, n * 7919 % 100003)) << n;
  EXPECT_EQ(t.DoneColumnOf(0, 19992 * 7919 % 100003), 7 + 19992);
  EXPECT_FALSE(t.IsArticleDone(0, 100003));
}

TEST(GroupTable, SyncKeepsRowsAndAddsNewOnesBelow) {
  GroupTable t;
  t.LoadGroupTable({"a 1 2 3 4 5 6 10", "c 7 8 9 10 11 12 20"});
  // Without the dirty flag this call leaves the rows untouched.
  t.SyncGroupTable({"c 7 8", "b"});
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "c"}));  // not dirty: nothing happens
  t.SetTableDirty();
  t.SyncGroupTable({"c 7 8", "b"});
  EXPECT_FALSE(t.TableDirty());
  // Row a, absent from the entries, is dropped; c keeps its fields and done list; b is new and
  // gets zeros.
  EXPECT_EQ(Names(t), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"c", "7", "8", "9", "10", "11", "12"}));
  EXPECT_TRUE(t.IsArticleDone(0, 20));
  EXPECT_EQ(Row(t, 1), (std::vector<std::string>{"b", "0", "0", "0", "0", "0", "0"}));
  EXPECT_TRUE(Done(t, 1).empty());
}

TEST(GroupTable, SyncTableCases) {
  struct Case {
    std::vector<std::string> rows, entries, names;
  } cases[] = {
      {{"a", "b", "c"}, {}, {}},
      {{"a", "b", "c"}, {"c", "a"}, {"a", "c"}},
      {{}, {"x 1 2", "y", "x"}, {"x", "y"}},
      {{"#x", "y"}, {"y", "#x"}, {"#x", "y"}},  // names beginning with '#' are names too
      {{"#x", "y"}, {"y"}, {"y"}},
      {{"d", "d"}, {"d", "d"}, {"d", "d"}},
      {{"d", "d"}, {"d"}, {"d"}},
      {{"a"}, {"", " b"}, {}},
  };
  // Kept rows stay in table order whatever the entry order, so {"y", "#x"} still gives #x then y;
  // a name already present is not added again, as the second x shows; an entry whose first word is
  // empty adds nothing.
  for (const auto& c : cases) {
    GroupTable t;
    std::vector<std::string> lines;
    for (const auto& r : c.rows) lines.push_back(r + " 0 0 0 0 0 0 ");
    t.LoadGroupTable(lines);
    t.SetTableDirty();
    t.SyncGroupTable(c.entries);
    EXPECT_EQ(Names(t), c.names) << testing::PrintToString(c.rows) << " / "
                                 << testing::PrintToString(c.entries);
  }
}

TEST(GroupTable, FormatGroupLineFoldsDoneNumbersIntoTheMark) {
  struct Case {
    const char* stored;
    const char* line;
    const char* mark_after;
    std::vector<int64_t> done_after;
  } cases[] = {
      {"fj.test 130 106 0 0 0 0 106 110 112 113", "fj.test 130 106 0 0 0 0 106 110 112-113", "106",
       {106, 110, 112, 113}},
      {"g 0 100 0 0 0 0 110 100 101 101 99 102 105", "g 0 102 0 0 0 0 102 105 110", "102",
       {100, 101, 102, 105, 110}},
      {"g 0 100 0 0 0 0 103 104", "g 0 100 0 0 0 0 103-104", "100", {103, 104}},
      {"g 0 100 0 0 0 0 ", "g 0 100 0 0 0 0 ", "100", {}},
      {"g 0 100 0 0 0 0 100-104 106", "g 0 104 0 0 0 0 104 106", "104", {100, 101, 102, 103, 104, 106}},
      {"g 0 5 0 0 0 0 1 2 3", "g 0 5 0 0 0 0 ", "5", {}},
      // Numbers far above the mark are kept.
      {"g 0 10 0 0 0 0 90000 10 70000", "g 0 10 0 0 0 0 10 70000 90000", "10", {10, 70000, 90000}},
      // An empty mark is 0.
      {"g 1  0 0 0 0 0 1", "g 1 1 0 0 0 0 1", "1", {0, 1}},
      // A mark that does not read as a number drops nothing and stays.
      {"g 0 x 0 0 0 0 0 1 3", "g 0 x 0 0 0 0 0-1 3", "x", {0, 1, 3}},
  };
  // Second case traced: sorted distinct 99 100 101 102 105 110; 99 lies below mark 100 and goes,
  // 100 to 102 run on from the mark so it becomes 102, and the line lists from 102; the kept list
  // still holds 100 and 101 until the next format.
  for (const auto& c : cases) {
    GroupTable t;
    t.LoadGroupTable({c.stored});
    EXPECT_EQ(t.FormatGroupLine(0), c.line) << c.stored;
    EXPECT_EQ(t.Cell(0, 2), c.mark_after) << c.stored;
    EXPECT_EQ(Done(t, 0), c.done_after) << c.stored;
    // The index follows the rewritten list.
    for (size_t i = 0; i < c.done_after.size(); ++i)
      EXPECT_EQ(t.DoneColumnOf(0, c.done_after[i]), 7 + static_cast<int>(i)) << c.stored;
  }
}

// The first format moves the mark to 102; the second drops 100 and 101, which now lie below it.
TEST(GroupTable, SecondFormatDropsNumbersBelowTheNewMark) {
  GroupTable t;
  t.LoadGroupTable({"g 0 100 0 0 0 0 100 101 102 105"});
  EXPECT_EQ(t.FormatGroupLine(0), "g 0 102 0 0 0 0 102 105");
  t.MarkArticleDone(0, 103);
  EXPECT_EQ(t.FormatGroupLine(0), "g 0 103 0 0 0 0 103 105");
  EXPECT_EQ(Done(t, 0), (std::vector<int64_t>{102, 103, 105}));
  EXPECT_FALSE(t.IsArticleDone(0, 101));
}

TEST(GroupTable, SettingsColumnsOnly) {
  GroupTable t;
  t.LoadGroupTable({"g 0 0 0 0 0 0 "});
  // Only the column 6 write takes effect; writes to the name column and to a done column are
  // ignored.
  t.SetCell(0, 6, "500");
  t.SetCell(0, 0, "renamed");
  t.SetCell(0, 7, "1");
  EXPECT_EQ(Row(t, 0), (std::vector<std::string>{"g", "0", "0", "0", "0", "0", "500"}));
  EXPECT_TRUE(Done(t, 0).empty());
  EXPECT_EQ(t.FindRow("g"), 0);
  EXPECT_EQ(t.FindRow("h"), -1);
}

}  // namespace
}  // namespace tamso
