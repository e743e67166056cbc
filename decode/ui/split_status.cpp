#include "decode/ui/split_status.h"

#include <sys/stat.h>

#include <QFile>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>

#include "decode/manual.h"
#include "groups/StrSortGrid.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

constexpr int kPathRole = Qt::UserRole;      // the state file, as listed
constexpr int kTailRole = Qt::UserRole + 1;  // the text after the line's "::"
constexpr int kLineRole = Qt::UserRole + 2;  // the line's Shift-JIS bytes

// The last write as "yyyy/MM/dd HH:mm:ss": with the date, the date-order
// listing puts yesterday's parts before today's.
std::string WriteTime(std::string_view path) {
  struct stat st;
  if (::stat(FsPath(path).c_str(), &st) != 0) return "0000/00/00 00:00:00";
  struct tm t;
  localtime_r(&st.st_mtime, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string Bytes(const QListWidgetItem* item) {
  const QByteArray b = item->data(kLineRole).toByteArray();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QByteArray Data(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Lines sort as group names do: letters without case.
bool LineLess(const std::string& a, const std::string& b) {
  if (SortKeyLess(a, b)) return true;
  if (SortKeyLess(b, a)) return false;
  return a < b;
}

}  // namespace

std::vector<SepFileInfo> ListSepFiles(std::string_view dir) {
  std::vector<SepFileInfo> files;
  for (WaitingPart& p : ListWaitingParts(dir)) {
    SepFileInfo f{p.file, std::move(p.file), std::move(p.key), std::move(p.number),
                  std::move(p.total), {}};
    f.time = WriteTime(f.file);
    std::replace(f.path.begin(), f.path.end(), '\r', ' ');
    std::replace(f.path.begin(), f.path.end(), '\n', ' ');
    files.push_back(std::move(f));
  }
  return files;
}

namespace {

std::string PartText(const SepFileInfo& f) {
  return f.key + " [" + f.number + "/" + f.total + "]  ";
}

}  // namespace

// Lines are Shift-JIS text; the path (file-system bytes) is shown in it.
std::string SepLineTail(const SepFileInfo& f, SepLayout layout) {
  switch (layout) {
    case SepLayout::kKeyOrder: return f.time + "  FNAME=" + Utf8ToSjis(f.path);
    case SepLayout::kDateOrder: return PartText(f);
    case SepLayout::kDecoderListing: return Utf8ToSjis(f.path);
  }
  return {};
}

std::string SepLine(const SepFileInfo& f, SepLayout layout) {
  if (layout == SepLayout::kDateOrder)
    return f.time + "  FNAME=" + Utf8ToSjis(f.path) + "::" + PartText(f);
  return PartText(f) + "::" + SepLineTail(f, layout);
}

TForm11::TForm11(QWidget* parent) : QDialog(parent), Message(DefaultMessageBox(this)) {
  setWindowTitle(QStringLiteral("分割状況表示"));
  setFixedSize(632, 303);
  Confirm = DefaultConfirmBox(this);

  ListBox1 = new QListWidget(this);
  ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  Label1 = new QLabel(this);
  Label2 = new QLabel(this);
  for (QLabel* l : {Label1, Label2}) l->setTextFormat(Qt::PlainText);
  Button1 = new QPushButton(QStringLiteral("閉じる"), this);

  auto* column = new QVBoxLayout(this);
  column->addWidget(ListBox1, 1);
  auto* bottom = new QHBoxLayout;
  auto* labels = new QVBoxLayout;
  labels->addWidget(Label1);
  labels->addWidget(Label2);
  bottom->addLayout(labels, 1);
  bottom->addWidget(Button1, 0, Qt::AlignBottom);
  column->addLayout(bottom);

  PopupMenu1 = new QMenu(this);
  Delete1 = PopupMenu1->addAction(QStringLiteral("削除"));
  N1 = PopupMenu1->addAction(QStringLiteral("並べ替え：キー順"));
  N2 = PopupMenu1->addAction(QStringLiteral("並べ替え：日付順"));

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { ListBox1DblClick(); });
  connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (PopupEnabled) PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(at));
  });
  connect(Delete1, &QAction::triggered, this, [this] { Delete1Click(); });
  connect(N1, &QAction::triggered, this, [this] { N1Click(); });
  connect(N2, &QAction::triggered, this, [this] { N2Click(); });
}

void TForm11::ClearList() { ListBox1->clear(); }

void TForm11::AddItem(const std::string& line, const std::string& path, const std::string& tail) {
  // Binary search over the lines already there; the list stays sorted.
  int lo = 0, hi = ListBox1->count();
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (LineLess(line, Bytes(ListBox1->item(mid)))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  auto* item = new QListWidgetItem(Qs(line));  // items show their text, never markup
  item->setData(kLineRole, Data(line));
  if (!path.empty()) item->setData(kPathRole, Data(path));
  item->setData(kTailRole, Data(tail));
  ListBox1->insertItem(lo, item);
}

void TForm11::AddLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) AddItem(line, {}, {});
}

void TForm11::AddSepFiles(std::string_view dir, SepLayout layout) {
  for (const SepFileInfo& f : ListSepFiles(dir)) AddItem(SepLine(f, layout), f.file, SepLineTail(f, layout));
}

std::vector<std::string> TForm11::Lines() const {
  std::vector<std::string> lines;
  for (int i = 0; i < ListBox1->count(); ++i) lines.push_back(Bytes(ListBox1->item(i)));
  return lines;
}

void TForm11::ListWorkDir(SepLayout layout) {
  ClearList();
  AddSepFiles(WorkDir ? WorkDir() : std::string(), layout);
  Layout = layout;
}

void TForm11::Button1Click() { done(QDialog::Accepted); }

void TForm11::done(int result) {
  Label1->clear();
  Label2->clear();
  QDialog::done(result);
}

void TForm11::ListBox1DblClick() {
  // Only the state-file listings carry paths; the new-groups list has a note.
  if (!Label1->text().isEmpty()) return;
  const auto selected = ListBox1->selectedItems();
  if (selected.isEmpty() || !PutDecoderPath) return;
  // The topmost selected line.
  const QListWidgetItem* first = selected.front();
  for (const QListWidgetItem* item : selected)
    if (ListBox1->row(item) < ListBox1->row(first)) first = item;
  const QByteArray tail = first->data(kTailRole).toByteArray();
  PutDecoderPath(std::string(tail.constData(), static_cast<size_t>(tail.size())));
}

void TForm11::N1Click() { ListWorkDir(SepLayout::kKeyOrder); }

void TForm11::N2Click() { ListWorkDir(SepLayout::kDateOrder); }

void TForm11::Delete1Click() {
  for (QListWidgetItem* item : ListBox1->selectedItems()) {
    // The path listed with the line, whole: parsed back from the text, a key
    // holding "FNAME=" or a cut long path could name another file.
    const QByteArray stored = item->data(kPathRole).toByteArray();
    if (stored.isEmpty()) continue;
    const std::string path(stored.constData(), static_cast<size_t>(stored.size()));
    const QString file = QString::fromStdString(FsPath(path));
    if (!QFile::exists(file)) continue;  // gone since the listing
    if (Confirm && !Confirm(Qs(path) + QStringLiteral(" をごみ箱に移しますか？"))) continue;
    if (!MoveToTrash(file) && Message)
      Message(QMessageBox::Critical, Qs(path) + QStringLiteral(" をごみ箱に移せません。"));
  }
  qDeleteAll(ListBox1->selectedItems());
}

}  // namespace tamso
