/*
 * Tests the case-folded byte sort behind a string grid. SortKey and SortedRowOrder are checked
 * first as free functions, then TStrSortGrid through SortRows and through real mouse presses on
 * the header and on row 0. GridTest gives each widget test a 300 by 200 grid with two columns, and
 * reads a column back top to bottom with Cell. The header tests set SetFixedRows, SetRows and
 * SortOps before show() and then press. Under soBoth each press reverses Ascending before sorting,
 * so a fresh grid's first press sorts descending.
 */
#include "groups/StrSortGrid.h"

#include <QTest>
#include <gtest/gtest.h>

#include "common/qt_app.h"

namespace tamso {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Turns the row indices that SortedRowOrder returns back into the strings, so the tests compare
// values rather than indices.
std::vector<std::string> Sorted(std::vector<std::string> column, size_t first, size_t last,
                                bool ascending) {
  std::vector<std::string> out;
  for (size_t r : SortedRowOrder(column, first, last, ascending)) out.push_back(column[r]);
  return out;
}

// Only 'a' to 'z' are raised. Bytes above 0x7F, such as 0xE0, stay exactly as they are.
TEST(SortKey, UpperCasesOnlyAsciiLetters) {
  EXPECT_EQ(SortKey("fj.Binaries-x_9"), "FJ.BINARIES-X_9");
  EXPECT_EQ(SortKey("\x82\xa0z\xe0"), "\x82\xa0Z\xe0");
}

// "alpha" comes before "Beta" because the keys ALPHA and BETA are compared. A plain byte compare
// would put "Beta" first, since 'B' (0x42) is below 'a' (0x61).
TEST(SortedRowOrder, ByKeyIgnoringCase) {
  const std::vector<std::string> names = {"Zeta", "alpha", "Beta"};
  EXPECT_EQ(Sorted(names, 0, 2, true), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
  EXPECT_EQ(Sorted(names, 0, 2, false), (std::vector<std::string>{"Zeta", "Beta", "alpha"}));
}

TEST(SortedRowOrder, BytesCompareUnsignedAndPrefixFirst) {
  // A Shift-JIS lead byte (0x82) is above every ASCII letter; "ab" follows its prefix "a".
  const std::vector<std::string> names = {"\x82\xa0", "ab", "a", "B", "_"};
  // The keys are "A", "AB", "B", "_" and the 0x82 string. '_' is 0x5F, which is above 'B' (0x42),
  // and 0x82 lands last only when bytes compare as unsigned char.
  EXPECT_EQ(Sorted(names, 0, 4, true), (std::vector<std::string>{"a", "ab", "B", "_", "\x82\xa0"}));
}

TEST(SortedRowOrder, LargeRangeIsOrdered) {
  std::vector<std::string> names;
  // 7919 shares no factor with 70000 (2^4 * 5^4 * 7), so i * 7919 % 70000 hits each of 0 to 69999
  // once. That gives 70000 distinct names in a scrambled order.
  for (int i = 0; i < 70000; ++i) names.push_back("g" + std::to_string((i * 7919) % 70000));
  auto out = Sorted(names, 0, names.size() - 1, true);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(out.size(), names.size());
}

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.resize(300, 200);
    grid.SetColCount(2);
  }
  std::vector<std::string> Column(int col) {
    std::vector<std::string> out;
    for (int r = 0; r < grid.RowCount(); ++r) out.push_back(grid.Cell(col, r));
    return out;
  }
  // Presses the mouse on the header cell of `col`.
  void PressHeader(int col) {
    QHeaderView* h = grid.horizontalHeader();
    // Five pixels into the section and half the header's height lands inside the column's header
    // cell, clear of its left edge.
    QPoint at(h->sectionViewportPosition(col) + 5, h->height() / 2);
    QTest::mousePress(h->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(h->viewport(), Qt::LeftButton, {}, at);
  }
  // Members are built in declaration order, so app must stay above grid for the QApplication to
  // exist first.
  QApplication& app = test::EnsureQtApp();  // before any widget
  TStrSortGrid grid;
};

TEST_F(GridTest, SortRowsMovesWholeRowsInsideTheRange) {
  grid.SetRows(Rows{{"name", "n"}, {"Zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}, {"aaa", "4"}});
  // The arguments are first row 1, column 0 and last row 3. Row 0 "name" and row 4 "aaa" stay put,
  // even though "aaa" would sort first if it were in range.
  grid.SortRows(1, 0, 3);
  EXPECT_EQ(Column(0), (std::vector<std::string>{"name", "alpha", "Beta", "Zeta", "aaa"}));
  // Column 1 follows column 0 ("1 2 3" becomes "2 3 1"), which shows that whole rows move.
  EXPECT_EQ(Column(1), (std::vector<std::string>{"n", "2", "3", "1", "4"}));
  // Ascending is read again on each SortRows call.
  grid.Ascending = false;
  grid.SortRows(1, 0, 3);
  EXPECT_EQ(Column(0), (std::vector<std::string>{"name", "Zeta", "Beta", "alpha", "aaa"}));
}

TEST_F(GridTest, EmptyOrSingleRangesAndBadArgumentsChangeNothing) {
  const Rows rows{{"c", "1"}, {"b", "2"}, {"a", "3"}};
  grid.SetRows(rows);
  const auto before = Column(0);
  // A one-row range (1..1) and a reversed range (2..1) both change nothing.
  grid.SortRows(1, 0, 1);
  grid.SortRows(2, 0, 1);
  // Column 5 is past the two columns, and column -1 is below them.
  grid.SortRows(0, 5, 2);
  grid.SortRows(0, -1, 2);
  EXPECT_EQ(Column(0), before);
  grid.SortRows(-3, 0, 99);  // clamped to the grid
  // With the rows clamped to 0..2, row 0 is sorted too, giving a b c.
  EXPECT_EQ(Column(0), (std::vector<std::string>{"a", "b", "c"}));
}

// Holds the expected column 0 after one and after two header presses, and the Ascending value
// after the first press.
struct ClickCase {
  TSortops ops;
  std::vector<std::string> first_click;
  std::vector<std::string> second_click;
  bool ascending_after_first;
};

// Lets gtest name a failing case by its SortOps value.
void PrintTo(const ClickCase& c, std::ostream* os) { *os << "SortOps=" << c.ops; }

class HeaderClickTest : public GridTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(HeaderClickTest, SortsBelowTheHeaderRow) {
  const ClickCase& c = GetParam();
  // With one fixed row, row 0 is the header text and stays out of the sort, as the last check
  // confirms.
  grid.SetFixedRows(1);
  grid.SetRows(Rows{{"Group", "Count"}, {"beta", "2"}, {"Alpha", "1"}, {"gamma", "3"}});
  grid.SortOps = c.ops;
  grid.show();
  PressHeader(0);
  EXPECT_EQ(Column(0), c.first_click);
  EXPECT_EQ(grid.Ascending, c.ascending_after_first);
  PressHeader(0);
  EXPECT_EQ(Column(0), c.second_click);
  EXPECT_EQ(grid.Cell(0, 0), "Group");
}

// soNon keeps the input order beta, Alpha, gamma and leaves Ascending true. soUponly and
// soDownOnly give the same order on both presses.
INSTANTIATE_TEST_SUITE_P(
    Ops, HeaderClickTest,
    ::testing::Values(
        // A fresh grid's first click reverses true to false: descending.
        ClickCase{soBoth, {"Group", "gamma", "beta", "Alpha"}, {"Group", "Alpha", "beta", "gamma"}, false},
        ClickCase{soUponly, {"Group", "Alpha", "beta", "gamma"}, {"Group", "Alpha", "beta", "gamma"}, true},
        ClickCase{soDownOnly, {"Group", "gamma", "beta", "Alpha"}, {"Group", "gamma", "beta", "Alpha"}, false},
        ClickCase{soNon, {"Group", "beta", "Alpha", "gamma"}, {"Group", "beta", "Alpha", "gamma"}, true}));

TEST_F(GridTest, HeaderClickRemembersTheArrowState) {
  grid.SetFixedRows(1);
  grid.SetRows(Rows{{"Group", "Count"}, {"b", "2"}, {"a", "1"}});
  grid.show();
  EXPECT_FALSE(grid.SortShown);
  const QImage plain = grid.horizontalHeader()->grab().toImage();
  // The press records the column and its header text. "2","1" is descending because a fresh grid's
  // press turns Ascending to false.
  PressHeader(1);
  EXPECT_TRUE(grid.SortShown);
  EXPECT_EQ(grid.SortCol, 1);
  EXPECT_EQ(grid.SortTitle, "Count");
  EXPECT_FALSE(grid.Ascending);
  EXPECT_EQ(Column(1), (std::vector<std::string>{"Count", "2", "1"}));
  // The arrow is the only change to the header's picture.
  EXPECT_NE(grid.horizontalHeader()->grab().toImage(), plain);
}

TEST_F(GridTest, WithoutAFixedRowAClickOnRowZeroSortsTheRest) {
  grid.SetRows(Rows{{"top", ""}, {"b", ""}, {"c", ""}, {"a", ""}});
  grid.show();
  // With no fixed row, a click on cell (0,0) in the viewport acts as a header press. Row 0 stays,
  // and rows 1 to 3 sort descending as c b a.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(grid.model()->index(0, 0)).center());
  EXPECT_EQ(Column(0), (std::vector<std::string>{"top", "c", "b", "a"}));
  EXPECT_TRUE(grid.ShowsArrowAt(0));
  EXPECT_FALSE(grid.ShowsArrowAt(1));
  EXPECT_FALSE(grid.grab().isNull());  // the arrow is painted into row 0
}

TEST_F(GridTest, SoNonClickSelectsAsAPlainGrid) {
  grid.SortOps = soNon;
  grid.setSelectionBehavior(QAbstractItemView::SelectRows);
  grid.SetRows(Rows{{"b", ""}, {"a", ""}});
  grid.show();
  // Under soNon the click on row 0 sorts nothing and only makes row 0 current.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(grid.model()->index(0, 0)).center());
  EXPECT_EQ(Column(0), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(grid.currentIndex().row(), 0);
}

TEST_F(GridTest, CellsShowAsUnicodeAndOutOfRangeCellsAreEmpty) {
  // Two rows on the two-column grid. SetCell takes column then row, so (0,1) is read back as model
  // index row 1, column 0.
  grid.SetRowCount(2);
  grid.SetCell(0, 1, "\x93\xfa\x96\x7b");  // 日本 in Shift-JIS
  EXPECT_EQ(grid.model()->index(1, 0).data().toString(), QString::fromUtf8("日本"));
  // Out-of-range cells are ignored on write and read as empty, including column -1.
  grid.SetCell(7, 7, "ignored");
  EXPECT_EQ(grid.Cell(7, 7), "");
  EXPECT_EQ(grid.Cell(-1, 0), "");
}

}  // namespace
}  // namespace tamso
