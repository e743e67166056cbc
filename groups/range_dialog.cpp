/*
 * A 64-bit spin box, a dialog that edits one group's start, stop and maximum settings, and a
 * dialog that lists groups. TSpinEdit keeps value_ within minimum_..maximum_, takes typed text
 * once it is a number in range, and steps with saturation. PrepareGroupDialog syncs the table with
 * the subscribed groups, then fills the fields and both label boxes from the selected group's row.
 * Edits update only the right-hand labels, and OK writes the three field numbers back into the
 * row, found again by name.
 */
#include "groups/range_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "ui/helpers.h"

namespace tamso {
namespace {

const QString kStart = QStringLiteral("開始　　　");
const QString kStop = QStringLiteral("終了　　　");
const QString kMax = QStringLiteral("最大　　　");

int64_t CellNumber(const std::string& cell) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  // The whole cell must parse; an empty cell, trailing text such as "12a", or a number out of
  // range gives 0.
  return ec == std::errc() && end == cell.data() + cell.size() ? v : 0;
}

// The field's text as a number; a text that is none counts as 0.
int64_t FieldNumber(const TSpinEdit* field) {
  bool ok = false;
  const qint64 v = field->cleanText().toLongLong(&ok);
  // Typed text out of range is clamped, so 20000 in the maximum field (0..10000) counts as 10000.
  return ok ? std::clamp(v, field->minimum(), field->maximum()) : 0;
}

TSpinEdit* Spin(QWidget* parent, qint64 min, qint64 max) {
  auto* s = new TSpinEdit(parent);
  s->setRange(min, max);
  return s;
}

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);  // the group name comes from the server
  return l;
}

}  // namespace

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& t) { TextChanged(t); });
}

void TSpinEdit::setValue(qint64 value) {
  // The value is clamped first; the text is rewritten only when it differs, and valueChanged is
  // emitted only on a real change.
  value = std::clamp(value, minimum_, maximum_);
  const QString text = QString::number(value);
  if (lineEdit()->text() != text) lineEdit()->setText(text);
  if (value_ == value) return;
  value_ = value;
  emit valueChanged(value_);
}

void TSpinEdit::setRange(qint64 minimum, qint64 maximum) {
  minimum_ = minimum;
  // The maximum is never below the minimum, and the current value is clamped into the new range.
  maximum_ = std::max(minimum, maximum);
  setValue(value_);
}

void TSpinEdit::TextChanged(const QString& text) {
  bool ok = false;
  const qint64 v = text.trimmed().toLongLong(&ok);
  // Text that is not a number, or is out of range, leaves value_ as it was, so the field can show
  // text that its value does not hold.
  if (!ok || v < minimum_ || v > maximum_ || v == value_) return;
  value_ = v;
  emit valueChanged(value_);
}

void TSpinEdit::stepBy(int steps) {
  // Saturating: the arrows stop at the bounds instead of wrapping.
  qint64 v = value_;
  // Comparing before adding keeps the sum from overflowing: with value maximum - 1, five steps up
  // give maximum.
  if (steps > 0) v = v > maximum_ - steps ? maximum_ : v + steps;
  // steps is negative here, so minimum_ - steps is the minimum plus the step count.
  if (steps < 0) v = v < minimum_ - steps ? minimum_ : v + steps;
  setValue(v);
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  StepEnabled e = StepNone;
  if (value_ < maximum_) e |= StepUpEnabled;
  if (value_ > minimum_) e |= StepDownEnabled;
  return e;
}

QValidator::State TSpinEdit::validate(QString& input, int&) const {
  const QString t = input.trimmed();
  // An empty field, or a lone minus sign where negatives are allowed, is Intermediate so that
  // typing can go on; numbers out of range are Intermediate, and other text is Invalid.
  if (t.isEmpty() || (t == QStringLiteral("-") && minimum_ < 0)) return QValidator::Intermediate;
  bool ok = false;
  const qint64 v = t.toLongLong(&ok);
  if (!ok) return QValidator::Invalid;
  return v >= minimum_ && v <= maximum_ ? QValidator::Acceptable : QValidator::Intermediate;
}

TForm7::TForm7(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("グループの設定"));
  setModal(false);

  Label1 = PlainLabel(QStringLiteral("グループ名　"), this);
  Label2 = PlainLabel(QStringLiteral("この記事から読みはじめよう番号"), this);
  Label3 = PlainLabel(QStringLiteral("この記事を読んだらやめよう番号"), this);
  Label4 = PlainLabel(QStringLiteral("多くてもこんだけ読んだら止めよう記事数"), this);
  // Start and stop accept any 64-bit value; the maximum field is limited to 0..10000.
  SpinEdit1 = Spin(this, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
  SpinEdit2 = Spin(this, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
  SpinEdit3 = Spin(this, 0, 10000);
  Label11 = PlainLabel(QStringLiteral("（実効記事数：読み飛ばしの対象となる記事数は含まない）"), this);
  Label12 = PlainLabel(QStringLiteral("値が０の場合は、それぞれ最小・最大・無限の意味"), this);

  auto* now = new QGroupBox(QStringLiteral("現在の設定（または限界値）"), this);
  Label5 = PlainLabel(QStringLiteral("開始　"), now);
  Label6 = PlainLabel(QStringLiteral("終了　"), now);
  Label7 = PlainLabel(QStringLiteral("最大　"), now);
  auto* wanted = new QGroupBox(QStringLiteral("こんなふうにしたい"), this);
  Label8 = PlainLabel(QStringLiteral("開始　"), wanted);
  Label9 = PlainLabel(QStringLiteral("終了　"), wanted);
  Label10 = PlainLabel(QStringLiteral("最大　"), wanted);
  // The left box shows the row's current settings, and the right box shows what the fields would
  // set.
  for (auto [box, labels] : {std::pair{now, std::array{Label5, Label6, Label7}},
                             std::pair{wanted, std::array{Label8, Label9, Label10}}}) {
    auto* v = new QVBoxLayout(box);
    for (QLabel* l : labels) v->addWidget(l);
  }
  Button1 = new QPushButton(QStringLiteral("ＯＫ"), this);
  Button2 = new QPushButton(QStringLiteral("キャンセル"), this);

  auto* grid = new QGridLayout(this);
  grid->addWidget(Label1, 0, 0, 1, 2);
  grid->addWidget(Label2, 1, 0);
  grid->addWidget(SpinEdit1, 1, 1);
  grid->addWidget(Label3, 2, 0);
  grid->addWidget(SpinEdit2, 2, 1);
  grid->addWidget(Label4, 3, 0);
  grid->addWidget(SpinEdit3, 3, 1);
  grid->addWidget(Label11, 4, 0, 1, 2);
  grid->addWidget(Label12, 5, 0, 1, 2);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(now);
  boxes->addWidget(wanted);
  grid->addLayout(boxes, 6, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  grid->addLayout(buttons, 7, 0, 1, 2);
  setFixedSize(sizeHint());

  // Typing reaches the edit's signal, the arrows only the value's.
  for (auto [field, handler] : {std::pair{SpinEdit1, &TForm7::SpinEdit1Change},
                                std::pair{SpinEdit2, &TForm7::SpinEdit2Change},
                                std::pair{SpinEdit3, &TForm7::SpinEdit3Change}}) {
    // Both signals reach the handler, so one change can run it twice; it only resets an emptied
    // field and redraws a label.
    connect(field->Edit(), &QLineEdit::textChanged, this, handler);
    connect(field, &TSpinEdit::valueChanged, this, handler);
  }
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

void TForm7::PrepareGroupDialog(GroupTable& table, const std::vector<std::string>& subscribed,
                                const std::optional<std::string>& selected) {
  // The table is synced first so that the row lookup sees the current subscriptions; table_ is
  // kept for OK.
  table.SyncGroupTable(subscribed);
  table_ = &table;
  if (!selected) return;
  // The group name is the selected text up to its first space; with no selection or an unknown
  // group the fields and labels are left as they were.
  const int row = table.FindRow(selected->substr(0, selected->find(' ')));
  if (row < 0) return;
  const int64_t start = CellNumber(table.Cell(row, GroupTable::kStartSettingColumn));
  const int64_t stop = CellNumber(table.Cell(row, GroupTable::kStopSettingColumn));
  const int64_t max = CellNumber(table.Cell(row, GroupTable::kRunMaximumColumn));
  group_ = table.Cell(row, GroupTable::kNameColumn);
  // setValue clamps, so a stored maximum above 10000 appears as 10000 in its field, while the
  // labels show the stored numbers.
  SpinEdit1->setValue(start);
  SpinEdit2->setValue(stop);
  SpinEdit3->setValue(max);
  Label1->setText(QStringLiteral("グループ名　") + Qs(group_));
  Label5->setText(kStart + QString::number(start));
  Label6->setText(kStop + QString::number(stop));
  Label7->setText(kMax + QString::number(max));
  Label8->setText(kStart + QString::number(start));
  Label9->setText(kStop + QString::number(stop));
  Label10->setText(kMax + QString::number(max));
}

void TForm7::FieldChanged(TSpinEdit* field, QLabel* label, const QString& prefix,
                          qint64 emptied) {
  // An emptied field takes its fallback value, and shows it.
  if (field->text().isEmpty()) field->setValue(emptied);
  // An emptied field takes its fallback (3 for the maximum, 0 for start and stop) through
  // setValue, and the label shows the clamped number, or 0 for text that is no number.
  label->setText(prefix + QString::number(FieldNumber(field)));
}

void TForm7::SpinEdit1Change() { FieldChanged(SpinEdit1, Label8, kStart, 0); }
void TForm7::SpinEdit2Change() { FieldChanged(SpinEdit2, Label9, kStop, 0); }
void TForm7::SpinEdit3Change() { FieldChanged(SpinEdit3, Label10, kMax, 3); }

void TForm7::Button1Click() {
  // The row is looked up by name again because the modeless dialog may stay open while the table
  // changes.
  const int row = table_ && !group_.empty() ? table_->FindRow(group_) : -1;
  if (row >= 0) {
    table_->SetCell(row, GroupTable::kStartSettingColumn, std::to_string(FieldNumber(SpinEdit1)));
    table_->SetCell(row, GroupTable::kStopSettingColumn, std::to_string(FieldNumber(SpinEdit2)));
    table_->SetCell(row, GroupTable::kRunMaximumColumn, std::to_string(FieldNumber(SpinEdit3)));
  }
  // The dialog is hidden, not accepted, so the same modeless dialog is shown again next time.
  hide();
}

void TForm7::Button2Click() { hide(); }

TForm8::TForm8(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("グループの設定一覧"));
  ListBox1 = new QListWidget(this);
  Label1 = new QLabel(QStringLiteral("総グループ数　"), this);
  Button1 = new QPushButton(QStringLiteral("ＯＫ"), this);
  auto* v = new QVBoxLayout(this);
  v->addWidget(ListBox1);
  v->addWidget(Label1);
  v->addWidget(Button1, 0, Qt::AlignRight);
  // OK only closes the list.
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tamso
