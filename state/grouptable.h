#pragma once
// The group table: the working state of every subscribed newsgroup, one row
// per group, seen as a grid of text cells:
//   0 group name            4 per-run maximum (0 = unlimited)
//   1 stop article of run   5 stop article setting (0 = none)
//   2 read mark             6 start article setting (0 = none)
//   3 fetched since start   7 ... done article numbers, one per cell
// The done list keeps the order in which numbers were added (a run skips a
// stretch of done articles by walking the cells after one of them), and an
// index beside it answers "is n done?" without walking the list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

class GroupTable {
 public:
  // The columns of a row.
  enum Column : int {
    kNameColumn = 0,
    kStopArticleColumn = 1,  // where this run stops in the group
    kReadMarkColumn = 2,
    kFetchedColumn = 3,       // fetched since start
    kRunMaximumColumn = 4,    // per-run maximum, 0 = unlimited
    kStopSettingColumn = 5,   // 0 = none
    kStartSettingColumn = 6,  // 0 = none
  };
  static constexpr int kFirstDoneColumn = 7;
  // Done numbers a row keeps, well above the 19993 a group must hold; further
  // ones are not recorded (the article then counts as not done in later
  // runs). The bound also keeps a damaged range word from filling memory.
  static constexpr size_t kDoneCapacity = 100000;

  GroupTable();
  ~GroupTable();
  GroupTable(GroupTable&&) noexcept;
  GroupTable& operator=(GroupTable&&) noexcept;

  // Named rows; the table has no empty row in between and grows as needed.
  int RowCount() const;
  // Row of that group name, or -1.
  int FindRow(std::string_view name) const;

  // Text of a cell; "" outside the table or behind the done list.
  std::string Cell(int row, int column) const;
  // Sets one of the columns 1 to 6 of an existing row; others are ignored.
  void SetCell(int row, int column, std::string text);

  // The done numbers of a row in cell order (column 7 is element 0).
  const std::vector<int64_t>& DoneList(int row) const;
  // Column of the first cell holding n, or -1.
  int DoneColumnOf(int row, int64_t n) const;
  bool IsArticleDone(int row, int64_t n) const;
  // Adds n behind the last done cell unless it is there already.
  void MarkArticleDone(int row, int64_t n);

  // Set when the subscriptions change; SyncGroupTable acts only then.
  bool TableDirty() const { return dirty_; }
  void SetTableDirty(bool dirty = true) { dirty_ = dirty; }

  // Empties the table, then builds one row per stored group line: words at
  // single blanks, the first seven into columns 0 to 6, then done numbers,
  // "a-b" standing for a to b. Words that are not numbers are skipped, and so
  // are lines without a group name.
  void LoadGroupTable(const std::vector<std::string>& subscribed_lines);
  // One more row from a stored group line, read as LoadGroupTable reads
  // them (a group subscribed again with the marks it had). False for a line
  // without a group name.
  bool AddRow(std::string_view line);
  // When dirty: rows for newly subscribed groups (first word of each entry)
  // below the others with 0 in columns 1 to 6, rows of groups no longer
  // subscribed removed, the rest in their order. Clears the dirty flag.
  void SyncGroupTable(const std::vector<std::string>& subscribed_entries);
  // Column 3 of every row to "0" (start-up).
  void ResetFetchedCounts();
  void Clear();

  // The row's line of the read-state file, without line end. Sorts the done
  // list and drops numbers below the read mark and repeats, then advances
  // the mark over the done numbers that follow it directly; the row keeps
  // both, the line starts its done runs at the new mark.
  std::string FormatGroupLine(int row);

 private:
  struct Row;
  static bool ParseRow(std::string_view line, Row& row);
  Row* At(int row);
  const Row* At(int row) const;

  std::vector<Row> rows_;
  bool dirty_ = false;
};

}  // namespace tamso
