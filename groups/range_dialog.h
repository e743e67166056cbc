#pragma once
// The per-group range dialog: start article, stop article and the most
// articles per run of one subscribed group (columns 6, 5 and 4 of its row of
// the group table). And the group settings list, kept for its window position.
#include <QAbstractSpinBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <optional>
#include <string>
#include <vector>

#include "state/grouptable.h"

namespace tamso {

// A spin field of 64-bit article numbers whose typed text can be watched,
// also while it is empty. Article numbers pass 2^31 on busy servers.
class TSpinEdit : public QAbstractSpinBox {
  Q_OBJECT

 public:
  explicit TSpinEdit(QWidget* parent = nullptr);
  QLineEdit* Edit() const { return lineEdit(); }

  qint64 value() const { return value_; }
  // Clamped into the range; the text shows the value.
  void setValue(qint64 value);
  void setRange(qint64 minimum, qint64 maximum);
  qint64 minimum() const { return minimum_; }
  qint64 maximum() const { return maximum_; }
  QString cleanText() const { return text().trimmed(); }
  void stepBy(int steps) override;

 signals:
  void valueChanged(qint64 value);

 protected:
  StepEnabled stepEnabled() const override;
  QValidator::State validate(QString& input, int& pos) const override;

 private:
  void TextChanged(const QString& text);

  qint64 value_ = 0;
  qint64 minimum_ = 0;
  qint64 maximum_ = 99;
};

class TForm7 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm7(QWidget* parent = nullptr);

  QLabel* Label1;  // "グループ名　" and the group
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  TSpinEdit* SpinEdit1;  // start article (column 6)
  TSpinEdit* SpinEdit2;  // stop article (column 5)
  TSpinEdit* SpinEdit3;  // most articles per run (column 4)
  QLabel* Label11;
  QLabel* Label12;
  QLabel* Label5;  // values as opened
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label8;  // values as entered
  QLabel* Label9;
  QLabel* Label10;
  QPushButton* Button1;
  QPushButton* Button2;

  // Fills the dialog from the row of the selected subscribed entry, after
  // bringing the table in step with the subscriptions. Without a selection
  // (or a row for it) the dialog keeps what it showed.
  void PrepareGroupDialog(GroupTable& table, const std::vector<std::string>& subscribed,
                          const std::optional<std::string>& selected);

  void SpinEdit1Change();
  void SpinEdit2Change();
  void SpinEdit3Change();
  void Button1Click();  // OK
  void Button2Click();  // Cancel

  // The group the dialog works on.
  const std::string& GroupName() const { return group_; }

 private:
  void FieldChanged(TSpinEdit* field, QLabel* label, const QString& prefix, qint64 emptied);

  GroupTable* table_ = nullptr;
  // The group is looked up again at OK: the dialog does not block the main
  // window, and a save in between may move the rows.
  std::string group_;
};

class TForm8 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm8(QWidget* parent = nullptr);

  QListWidget* ListBox1;
  QLabel* Label1;
  QPushButton* Button1;
};

}  // namespace tamso
