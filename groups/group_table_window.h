#pragma once
// The group-table window: the working state of every subscribed group as a
// grid, for inspection only (the grid takes no input). Normally hidden; it
// reads the table again whenever it is shown and when told to.
#include <QTableWidget>
#include <QWidget>

#include "state/grouptable.h"

namespace tamso {

class TForm2 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm2(const GroupTable& table, QWidget* parent = nullptr);

  QTableWidget* StringGrid1;

  // The table's rows into the grid; nothing while the window is hidden.
  void Refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const GroupTable& table_;
};

}  // namespace tamso
