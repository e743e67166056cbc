/*
 * Holds a grid's cells column by column in a Qt table model and shows them in a table view whose
 * header row, or grid row 0 when there is no header, can carry a sort arrow beside a title. With a
 * fixed row, grid row 0 is given to Qt as header data and model row i is grid row i + 1; without
 * one every grid row is an ordinary model row. A press on the header, or on grid row 0 when there
 * is no fixed row, stores the column and title in the grid's public sort fields, sets or flips
 * Ascending according to SortOps, and sorts grid rows 1 onward. The header and the row-0 delegate
 * both ask the grid whether to draw the arrow, and both call its PaintSortTitle to draw it.
 */
#include "groups/StrSortGrid.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QStyledItemDelegate>
#include <algorithm>

#include "state/sjis.h"

namespace tamso {

// --- model ---

TStrSortGridModel::TStrSortGridModel(QObject* parent) : QAbstractTableModel(parent) {}

// New columns get row_count_ empty strings so that every column keeps the same length; columns cut
// off lose their text, and a negative count becomes 0.
void TStrSortGridModel::SetColCount(int n) {
  n = std::max(n, 0);
  beginResetModel();
  columns_.resize(static_cast<size_t>(n), std::vector<std::string>(static_cast<size_t>(row_count_)));
  endResetModel();
}

// Every column is resized, so cells past n are dropped and added rows are empty; the whole model
// is reset because the number of rows shown to Qt depends on this count.
void TStrSortGridModel::SetRowCount(int n) {
  n = std::max(n, 0);
  beginResetModel();
  row_count_ = n;
  for (auto& col : columns_) col.resize(static_cast<size_t>(n));
  endResetModel();
}

void TStrSortGridModel::SetFixedRows(int n) {
  beginResetModel();
  // Only zero or one fixed row is kept, so 3 becomes 1; a reset is needed because both rowCount
  // and headerData change with it.
  fixed_rows_ = std::clamp(n, 0, 1);
  endResetModel();
}

const std::string& TStrSortGridModel::Cell(int col, int row) const {
  static const std::string empty;
  // Reads outside the grid return one shared static empty string instead of failing, so callers
  // may ask for any cell and the returned reference stays valid.
  if (col < 0 || col >= ColCount() || row < 0 || row >= row_count_) return empty;
  return columns_[static_cast<size_t>(col)][static_cast<size_t>(row)];
}

void TStrSortGridModel::SetCell(int col, int row, std::string text) {
  if (col < 0 || col >= ColCount() || row < 0 || row >= row_count_) return;
  columns_[static_cast<size_t>(col)][static_cast<size_t>(row)] = std::move(text);
  // A cell in the fixed row is shown as header text, so its change is signalled as header data;
  // other cells map to model row row - fixed_rows_, so grid row 3 under a fixed row is model row
  // 2.
  if (row < fixed_rows_) {
    emit headerDataChanged(Qt::Horizontal, col, col);
  } else {
    QModelIndex at = index(row - fixed_rows_, col);
    emit dataChanged(at, at, {Qt::DisplayRole});
  }
}

void TStrSortGridModel::SetRows(const std::vector<std::vector<std::string>>& rows) {
  beginResetModel();
  row_count_ = static_cast<int>(rows.size());
  // The row count follows rows.size(); short rows leave their missing columns empty, and values
  // past the column count are dropped.
  for (size_t c = 0; c < columns_.size(); ++c) {
    auto& col = columns_[c];
    col.assign(rows.size(), std::string());
    for (size_t r = 0; r < rows.size(); ++r) {
      if (c < rows[r].size()) col[r] = rows[r][c];
    }
  }
  endResetModel();
}

void TStrSortGridModel::SetColumnRows(int col, const std::vector<std::string>& texts) {
  // An out-of-range column leaves every cell unchanged.
  if (col < 0 || col >= ColCount()) return;
  beginResetModel();
  row_count_ = static_cast<int>(texts.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (static_cast<int>(c) == col) {
      columns_[c] = texts;
    } else {
      columns_[c].assign(texts.size(), std::string());
    }
  }
  endResetModel();
}

void TStrSortGridModel::SortRows(int first, int col, int last, bool ascending) {
  // first and last are inclusive grid rows clamped to the grid, so first -2 and last 99 on 10 rows
  // sorts rows 0..9; a range of one row or none returns at once.
  if (col < 0 || col >= ColCount()) return;
  first = std::max(first, 0);
  last = std::min(last, row_count_ - 1);
  if (first >= last) return;
  const auto order = SortedRowOrder(columns_[static_cast<size_t>(col)], static_cast<size_t>(first),
                                    static_cast<size_t>(last), ascending);
  // Rows move as wholes; a selection stays on its row position, as in a plain grid.
  emit layoutAboutToBeChanged();
  std::vector<std::string> moved(order.size());
  for (auto& column : columns_) {
    // order[i] is the grid row whose cells go to position first + i; one scratch vector is reused
    // for every column, and each column is permuted the same way, so rows move as wholes.
    for (size_t i = 0; i < order.size(); ++i) moved[i] = std::move(column[order[i]]);
    std::move(moved.begin(), moved.end(), column.begin() + first);
  }
  emit layoutChanged();
  // If the range reached grid row 0 while it is the header row, the header texts have moved, so
  // every section is redrawn.
  if (first < fixed_rows_) emit headerDataChanged(Qt::Horizontal, 0, ColCount() - 1);
}

int TStrSortGridModel::rowCount(const QModelIndex& parent) const {
  // With a fixed row the model has one row fewer than the grid; the max keeps an empty grid that
  // has a fixed row at 0 rows, not -1.
  return parent.isValid() ? 0 : std::max(row_count_ - fixed_rows_, 0);
}

int TStrSortGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColCount();
}

QVariant TStrSortGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  // Cells are kept as Shift-JIS bytes and converted only when shown, and model rows are offset by
  // the fixed row.
  return QString::fromStdString(SjisToUtf8(Cell(index.column(), index.row() + fixed_rows_)));
}

QVariant TStrSortGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Header text exists only for horizontal sections and only while grid row 0 is fixed.
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || fixed_rows_ == 0) return {};
  return QString::fromStdString(SjisToUtf8(Cell(section, 0)));
}

// --- header ---

namespace {

// A 9 by 9 transparent pixmap holding a filled grey triangle, its point at the top for up and at
// the bottom for down.
QPixmap MakeArrow(bool up) {
  QPixmap p(9, 9);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setPen(Qt::NoPen);
  g.setBrush(Qt::darkGray);
  if (up) {
    g.drawPolygon(QPolygon({QPoint(4, 1), QPoint(8, 6), QPoint(0, 6)}));
  } else {
    g.drawPolygon(QPolygon({QPoint(0, 2), QPoint(8, 2), QPoint(4, 7)}));
  }
  return p;
}

// The up and down arrows, made on first use and shared by every grid.
const QPixmap& ArrowBitmap(bool up) {
  // Index 0 holds the down arrow and 1 the up arrow; the static is built on the first call.
  static const QPixmap arrows[2] = {MakeArrow(false), MakeArrow(true)};
  return arrows[up ? 1 : 0];
}

}  // namespace

TStrSortHeader::TStrSortHeader(TStrSortGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid_(grid) {
  // Clickable sections make sectionPressed fire; highlighting is off so the sorted column is
  // marked only by its arrow.
  setSectionsClickable(true);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TStrSortHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  // The standard painting leaves the painter clipped to nothing.
  painter->save();
  QHeaderView::paintSection(painter, rect, logicalIndex);
  painter->restore();
  // Only the sorted column's section gets the title and arrow, painted over the standard section
  // inside a one-pixel inset that keeps its border.
  if (!grid_->ShowsArrowAt(logicalIndex)) return;
  grid_->PaintSortTitle(painter, rect.adjusted(1, 1, -1, -1), palette().button(),
                        palette().color(QPalette::ButtonText), font());
}

namespace {

// Without a fixed row the arrow goes into grid row 0 of the table itself.
class RowZeroDelegate : public QStyledItemDelegate {
 public:
  explicit RowZeroDelegate(TStrSortGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    // Only grid row 0 of a grid without a fixed row gets the arrow; every other cell keeps the
    // standard painting.
    if (grid_->FixedRows() != 0 || index.row() != 0 || !grid_->ShowsArrowAt(index.column())) return;
    // Background and text colours follow the selection so the repainted title matches the rest of
    // a selected cell.
    const bool selected = option.state & QStyle::State_Selected;
    grid_->PaintSortTitle(painter, option.rect,
                          selected ? option.palette.highlight() : option.palette.base(),
                          option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text),
                          option.font);
  }

 private:
  TStrSortGrid* grid_;
};

}  // namespace

// --- grid ---

TStrSortGrid::TStrSortGrid(QWidget* parent) : QTableView(parent), header_(new TStrSortHeader(this)) {
  setHorizontalHeader(header_);
  setItemDelegate(new RowZeroDelegate(this));
  setModel(&model_);
  verticalHeader()->hide();
  // The header stays hidden until SetFixedRows turns on a fixed row; the grid starts with one
  // column and no rows.
  horizontalHeader()->hide();
  setWordWrap(false);
  model_.SetColCount(1);
  connect(header_, &QHeaderView::sectionPressed, this, [this](int col) { HeaderPressed(col); });
}

void TStrSortGrid::PaintSortTitle(QPainter* painter, const QRect& rect, const QBrush& background,
                                  const QColor& text, const QFont& font) const {
  painter->save();
  // The clip keeps a long title or the arrow inside the cell, and the fill covers the text the
  // standard painting drew there.
  painter->setClipRect(rect);
  painter->fillRect(rect, background);
  const QString title = QString::fromStdString(SjisToUtf8(SortTitle));
  const int w = QFontMetrics(font).horizontalAdvance(title);
  const QPixmap& arrow = ArrowBitmap(Ascending);
  // The arrow sits at left + title width + Spacing + 1, centred vertically: a 40-pixel title in a
  // cell starting at x 100 with Spacing 10 puts the arrow at 151.
  painter->drawPixmap(rect.left() + w + Spacing + 1, rect.top() + (rect.height() - arrow.height()) / 2,
                      arrow);
  painter->setFont(font);
  painter->setPen(text);
  painter->drawText(rect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
  painter->restore();
}

void TStrSortGrid::SetFixedRows(int n) {
  model_.SetFixedRows(n);
  // The header is shown only with a fixed row, since its texts come from grid row 0.
  horizontalHeader()->setVisible(model_.FixedRows() > 0);
}

void TStrSortGrid::SetDefaultRowHeight(int height) {
  // A minimum of 1 allows small heights, and Fixed stops the user resizing rows.
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(height);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
}

void TStrSortGrid::SortRows(int first, int col, int last) {
  model_.SortRows(first, col, last, Ascending);
}

void TStrSortGrid::HeaderPressed(int col) {
  // With soNon presses do nothing. The title is copied from grid row 0 at press time, and soBoth
  // flips the direction on each press, so the first press sorts descending because Ascending
  // starts true.
  if (SortOps == soNon) return;
  SortCol = col;
  SortShown = true;
  SortTitle = Cell(col, 0);
  switch (SortOps) {
    case soUponly: Ascending = true; break;
    case soDownOnly: Ascending = false; break;
    default: Ascending = !Ascending; break;
  }
  // Grid row 0 is left out of the sort as the title row, even when it is not a fixed row.
  SortRows(1, col, RowCount() - 1);
  header_->viewport()->update();
}

void TStrSortGrid::mousePressEvent(QMouseEvent* event) {
  // Without a fixed row, grid row 0 is an ordinary row that still sorts on a click.
  if (FixedRows() == 0 && SortOps != soNon) {
    // The press still goes on to the view afterwards, so the clicked cell is selected as well.
    QModelIndex at = indexAt(event->position().toPoint());
    if (at.isValid() && at.row() == 0) HeaderPressed(at.column());
  }
  QTableView::mousePressEvent(event);
}

}  // namespace tamso
