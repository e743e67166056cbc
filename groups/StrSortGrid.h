#pragma once
// A string grid whose rows sort by the text of one column, by call or by a
// click on the header cell, with an arrow beside the sorted column's title.
// Cells are Shift-JIS byte strings held column by column in a model, so a
// list of 100 000 groups is data, not widgets.
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTableView>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/sortkey.h"

namespace tamso {

enum TSortops { soBoth, soUponly, soDownOnly, soNon };

// The grid's cells. Grid row 0 is the header when the grid has a fixed row;
// the model then starts at grid row 1.
class TStrSortGridModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TStrSortGridModel(QObject* parent = nullptr);

  int ColCount() const { return static_cast<int>(columns_.size()); }
  int RowCount() const { return row_count_; }
  void SetColCount(int n);
  void SetRowCount(int n);
  int FixedRows() const { return fixed_rows_; }
  void SetFixedRows(int n);

  const std::string& Cell(int col, int row) const;
  void SetCell(int col, int row, std::string text);
  // Replaces every cell: rows[r][c]; the column count stays.
  void SetRows(const std::vector<std::vector<std::string>>& rows);
  // One row per text, the texts in column `col`, other columns empty.
  void SetColumnRows(int col, const std::vector<std::string>& texts);

  // Reorders grid rows first..last by column `col`; rows outside stay.
  void SortRows(int first, int col, int last, bool ascending);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<std::vector<std::string>> columns_;  // columns_[col][grid row]
  int row_count_ = 0;
  int fixed_rows_ = 0;
};

class TStrSortGrid;

// Paints the header row, and the arrow beside the sorted column's title.
class TStrSortHeader : public QHeaderView {
  Q_OBJECT

 public:
  explicit TStrSortHeader(TStrSortGrid* grid);

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  TStrSortGrid* grid_;
};

class TStrSortGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TStrSortGrid(QWidget* parent = nullptr);

  // What a header click does, and how the arrow is placed.
  TSortops SortOps = soBoth;
  int Spacing = 10;
  // The last header-click sort.
  int SortCol = 0;
  std::string SortTitle;
  bool SortShown = false;
  bool Ascending = true;

  TStrSortGridModel& Model() { return model_; }
  int ColCount() const { return model_.ColCount(); }
  int RowCount() const { return model_.RowCount(); }
  void SetColCount(int n) { model_.SetColCount(n); }
  void SetRowCount(int n) { model_.SetRowCount(n); }
  int FixedRows() const { return model_.FixedRows(); }
  void SetFixedRows(int n);
  const std::string& Cell(int col, int row) const { return model_.Cell(col, row); }
  void SetCell(int col, int row, std::string text) { model_.SetCell(col, row, std::move(text)); }
  void SetRows(const std::vector<std::vector<std::string>>& rows) { model_.SetRows(rows); }
  void SetColumnRows(int col, const std::vector<std::string>& texts) {
    model_.SetColumnRows(col, texts);
  }
  void SetColWidth(int col, int width) { setColumnWidth(col, width); }
  void SetDefaultRowHeight(int height);

  // Sorts rows first..last by column `col` in the direction of Ascending.
  void SortRows(int first, int col, int last);

  // A press on the header cell of `col` (grid row 0).
  void HeaderPressed(int col);

  // Whether the cell of `col` in grid row 0 carries the sort arrow, and its
  // painting over that cell: the title, then the arrow Spacing pixels after it.
  bool ShowsArrowAt(int col) const { return SortShown && col == SortCol && !SortTitle.empty(); }
  void PaintSortTitle(QPainter* painter, const QRect& rect, const QBrush& background,
                      const QColor& text, const QFont& font) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  TStrSortGridModel model_;
  TStrSortHeader* header_;
};

}  // namespace tamso
