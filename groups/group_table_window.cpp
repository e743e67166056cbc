/*
 * Shows a GroupTable read-only in a QTableWidget: each column before kFirstDoneColumn copies a
 * table cell, and the last column lists the row's done article numbers. Refresh rebuilds every
 * item from the table and does nothing while the window is hidden; showEvent calls it, so the grid
 * is current whenever the window appears.
 */
#include "groups/group_table_window.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "ui/helpers.h"

namespace tamso {
namespace {

// Done numbers shown in the last column; a night's run can hold thousands.
constexpr size_t kShownDone = 200;

}  // namespace

TForm2::TForm2(const GroupTable& table, QWidget* parent)
    : QWidget(parent, Qt::Window), table_(table) {
  setWindowTitle(QStringLiteral("グループテーブル"));
  resize(640, 240);
  StringGrid1 = new QTableWidget(this);
  // One column for each table cell column, plus one for the done list.
  StringGrid1->setColumnCount(GroupTable::kFirstDoneColumn + 1);
  StringGrid1->setHorizontalHeaderLabels(
      {QStringLiteral("グループ"), QStringLiteral("終了"), QStringLiteral("既読"),
       QStringLiteral("受信数"), QStringLiteral("最大"), QStringLiteral("終了指定"),
       QStringLiteral("開始指定"), QStringLiteral("受信済み記事")});
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setEnabled(false);  // shown, never edited here
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(StringGrid1);
}

void TForm2::Refresh() {
  if (!isVisible()) return;
  const int rows = table_.RowCount();
  // The row count follows the table, and every item is replaced by a new one on each refresh.
  StringGrid1->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < GroupTable::kFirstDoneColumn; ++c)
      StringGrid1->setItem(r, c, new QTableWidgetItem(Qs(table_.Cell(r, c))));
    const auto& done = table_.DoneList(r);
    QString text;
    for (size_t i = 0; i < done.size() && i < kShownDone; ++i)
      text += (i ? QStringLiteral(" ") : QString()) + QString::number(done[i]);
    // Past the limit the total is appended: 350 done numbers show the first 200, then " … (350)".
    if (done.size() > kShownDone) text += QStringLiteral(" … (%1)").arg(done.size());
    StringGrid1->setItem(r, GroupTable::kFirstDoneColumn, new QTableWidgetItem(text));
  }
}

void TForm2::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
}

}  // namespace tamso
