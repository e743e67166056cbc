#include "decode/ui/split_status.h"

#include <sys/stat.h>

#include <QFile>
#include <QVariant>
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
constexpr int kYencRole = Qt::UserRole + 3;  // a waiting yEnc posting's index in postings_

// A time as "yyyy/MM/dd HH:mm:ss": with the date, the date-order listing
// puts yesterday's parts before today's.
std::string TimeText(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// The last write of a file.
std::string WriteTime(std::string_view path) {
  struct stat st;
  if (::stat(FsPath(path).c_str(), &st) != 0) return "0000/00/00 00:00:00";
  return TimeText(st.st_mtime);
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

namespace {

std::string PostingText(const YencWaiting& w, time_t now) {
  const long long days = now > w.last_part ? (now - w.last_part) / 86400 : 0;
  std::string text = ShownName(w.id.name) + " [yEnc " + std::to_string(w.have) + "/" +
                     std::to_string(w.id.total);
  if (!w.missing.empty()) text += " " + "欠"_sj + MissingText(w.missing);
  return text + "]  " + std::to_string(w.id.size) + "バイト 経過"_sj + std::to_string(days) +
         "日"_sj;
}

std::string RecordText(const YencWaiting& w) {
  std::string path = w.record;
  std::replace(path.begin(), path.end(), '\r', ' ');
  std::replace(path.begin(), path.end(), '\n', ' ');
  return "YSET=" + Utf8ToSjis(path);
}

}  // namespace

std::string YencLine(const YencWaiting& w, SepLayout layout, time_t now) {
  const std::string posting = PostingText(w, now), time = TimeText(w.last_part);
  if (layout == SepLayout::kDateOrder) return time + "  " + RecordText(w) + "::" + posting;
  return posting + "  ::" + time + "  " + RecordText(w);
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

void TForm11::ClearList() {
  ListBox1->clear();
  postings_.clear();
}

QListWidgetItem* TForm11::AddItem(const std::string& line, const std::string& path,
                                  const std::string& tail) {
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
  return item;
}

void TForm11::AddLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) AddItem(line, {}, {});
}

void TForm11::AddSepFiles(std::string_view dir, SepLayout layout) {
  for (const SepFileInfo& f : ListSepFiles(dir)) AddItem(SepLine(f, layout), f.file, SepLineTail(f, layout));
}

void TForm11::AddYencPostings(std::string_view work_dir, const std::vector<std::string>& out_dirs,
                              SepLayout layout) {
  const time_t now = std::time(nullptr);
  for (YencWaiting& w : YencPosting::ListWaiting(work_dir, out_dirs)) {
    // No tail: a double click has no state file to hand the decoder.
    QListWidgetItem* item = AddItem(YencLine(w, layout, now), {}, {});
    item->setData(kYencRole, static_cast<qulonglong>(postings_.size()));
    postings_.push_back(std::move(w));
  }
}

std::vector<std::string> TForm11::Lines() const {
  std::vector<std::string> lines;
  for (int i = 0; i < ListBox1->count(); ++i) lines.push_back(Bytes(ListBox1->item(i)));
  return lines;
}

void TForm11::ListWorkDir(SepLayout layout) {
  ClearList();
  Layout = layout;
  const std::string work = WorkDir ? WorkDir() : std::string();
  AddSepFiles(work, layout);
  if (work.empty()) return;
  // A posting's file waits in the output directory or a group directory in
  // it; a run of the manual decoder may have left it beside its record.
  std::vector<std::string> out_dirs = OutputDirsOf(OutDir ? OutDir() : std::string());
  out_dirs.push_back(work);
  AddYencPostings(work, out_dirs, layout);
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
  if (tail.isEmpty()) return;
  PutDecoderPath(std::string(tail.constData(), static_cast<size_t>(tail.size())));
}

void TForm11::N1Click() { ListWorkDir(SepLayout::kKeyOrder); }

void TForm11::N2Click() { ListWorkDir(SepLayout::kDateOrder); }

void TForm11::Delete1Click() {
  for (QListWidgetItem* item : ListBox1->selectedItems()) {
    if (const QVariant index = item->data(kYencRole); index.isValid()) {
      RemovePosting(postings_.at(index.toULongLong()));
      continue;
    }
    // The path listed with the line, whole: parsed back from the text, a key
    // holding "FNAME=" or a cut long path could name another file.
    const QByteArray stored = item->data(kPathRole).toByteArray();
    if (stored.isEmpty()) continue;
    const std::string path(stored.constData(), static_cast<size_t>(stored.size()));
    const QString file = QString::fromStdString(FsPath(path));
    if (!QFile::exists(file)) continue;  // gone since the listing
    // The path is file-system bytes (UTF-8), shown as it is on disk.
    const QString shown = QString::fromStdString(path);
    if (Confirm && !Confirm(shown + QStringLiteral(" をごみ箱に移しますか？"))) continue;
    if (!MoveToTrash(file) && Message)
      Message(QMessageBox::Critical, shown + QStringLiteral(" をごみ箱に移せません。"));
  }
  qDeleteAll(ListBox1->selectedItems());
}

void TForm11::RemovePosting(const YencWaiting& w) {
  // Removed, not moved to the trash: the file may be gigabytes of parts,
  // and a posting begun anew needs none of it.
  // Paths are file-system bytes (UTF-8); the name is Shift-JIS text.
  QString what = QString::fromStdString(w.record);
  if (!w.file.empty()) what += QStringLiteral(" と ") + QString::fromStdString(w.file);
  if (Confirm && !Confirm(Qs(ShownName(w.id.name)) + QStringLiteral(" (yEnc 分割待ち)：") + what +
                          QStringLiteral(" を削除しますか？")))
    return;
  std::string error;
  if (!YencPosting::RemoveWaiting(w, error) && Message)
    Message(QMessageBox::Critical, QStringLiteral("削除できません：") + QString::fromStdString(error));
}

}  // namespace tamso
