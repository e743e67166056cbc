// The main window's group lists and subscription buttons, the dialogs it
// opens (settings, directory chooser, per-group range) and the split-status
// viewer.
#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QMouseEvent>

#include "door/fsutil.h"
#include "decode/ui/split_status.h"
#include "groups/dir_chooser.h"
#include "groups/range_dialog.h"
#include "groups/settings_dialog.h"
#include "receive/session.h"
#include "state/subscription.h"
#include "shell/main_window.h"
#include "state/dates.h"
#include "state/sjis.h"

namespace tamso {
namespace {

// Calls `on_event` for every event of one type that reaches the watched object.
class EventHook : public QObject {
 public:
  // The hook is a child of the watched object, so it is deleted with it; it installs itself as
  // that object's filter at once.
  EventHook(QObject* watched, QEvent::Type type, std::function<void(QEvent*)> on_event)
      : QObject(watched), type_(type), on_event_(std::move(on_event)) {
    watched->installEventFilter(this);
  }

 protected:
  // Returning false lets every event, the watched type included, go on to the watched object: the
  // hook only observes.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == type_) on_event_(event);
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<void(QEvent*)> on_event_;
};

// While a group list is fetched the window is drawn but takes no input, as
// if the fetch blocked it: a click could otherwise start another command on
// the same connection.
class PaintOnlyPump {
 public:
  // The client's pump is swapped for one that paints but drops user input, and the destructor
  // restores the saved pump, also when the fetch throws.
  explicit PaintOnlyPump(T_TcpIp& client) : client_(client), saved_(client.Pump) {
    client_.Pump = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
  }
  ~PaintOnlyPump() { client_.Pump = saved_; }

 private:
  T_TcpIp& client_;
  std::function<void()> saved_;
};

const QString kAddressMissing = QStringLiteral("サーバーのアドレスが未入力です。");
const QString kLoginFailed = QStringLiteral("ログイン失敗。サーバーのアドレスを確認してください。");

}  // namespace

// Form10 and the line edits must already exist: the lambdas and field pointers below refer to
// them, and Form10->Panel1 is read directly.
void TForm1::BuildDialogs() {
  Confirm = DefaultConfirmBox(this);
  ShowModal = [](QDialog* dialog) { return dialog->exec(); };
  Form5 = new TForm5(this);
  Form5->ChooserTarget = &ChooserTarget;
  Form5->OutputField = Edit4;
  Form5->WorkField = Edit5;
  Form6 = new TForm6(Config, this);
  Form6->PortField = Edit2;
  Form6->CredentialsChanged = [this] { ApplyCredentials(Nntp, Config); };
  Form7 = new TForm7(this);
  Form8 = new TForm8(this);
  Form11 = new TForm11(this);
  // Each lambda reads the line edit when called, so the dialogs always see the directories as
  // currently typed, not as they were at build time.
  Form11->WorkDir = [this] { return Edit5->text().toStdString(); };  // paths are file-system bytes
  Form11->OutDir = [this] { return Edit4->text().toStdString(); };
  Form11->PutDecoderPath = [this](const std::string& path) {
    Form10->Panel1->Edit2->setText(Qs(path));
  };

  TManualDecoder* manual = Form10->Panel1;
  manual->Form11 = Form11;
  manual->OutputDir = [this] { return Edit4->text().toStdString(); };
  manual->WorkDir = [this] { return Edit5->text().toStdString(); };
  // Read at call time, so the manual decoder gets the article the current run is on.
  manual->ArticleNumber = [this] { return static_cast<int64_t>(Run.CurrentArticle); };

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button9, &QPushButton::clicked, this, [this] { Button9Click(); });
  connect(N2, &QAction::triggered, this, [this] { N2Click(); });
  // The filter sits on the viewport, so the release position is in viewport coordinates, which
  // rowAt expects.
  new EventHook(StrSortGrid1->viewport(), QEvent::MouseButtonRelease, [this](QEvent* e) {
    StrSortGrid1MouseUp(static_cast<QMouseEvent*>(e)->position().toPoint());
  });
  ShowGroupLists();
}

// Each dialog is moved to the position the settings store under its window number;
// CollectDialogSettings must use the same pairs so the positions round-trip.
void TForm1::ApplyDialogSettings() {
  Form6->ApplySettings();
  ApplyCredentials(Nntp, Config);
  for (auto [window, number] : {std::pair<QWidget*, int>{Form5, kDirectoryChooser},
                                {Form6, kSettingsDialog},
                                {Form7, kGroupRangeDialog},
                                {Form8, kGroupSettingsList},
                                {Form11, kSplitStatusViewer}}) {
    const WindowPosition& p = Config.Position(number);
    window->move(p.left, p.top);
  }
}

// The reverse of ApplyDialogSettings: the current top-left of each dialog goes back into the
// settings under the same number.
void TForm1::CollectDialogSettings() {
  for (auto [window, number] : {std::pair<QWidget*, int>{Form5, kDirectoryChooser},
                                {Form6, kSettingsDialog},
                                {Form7, kGroupRangeDialog},
                                {Form8, kGroupSettingsList},
                                {Form11, kSplitStatusViewer}})
    Config.Position(number) = {window->x(), window->y()};
}

// The port reaches the client only through the settings, so it is stored before
// ApplyServerSettings reads them.
void TForm1::PrepareServer() {
  Nntp.Hostname = Sjis(Edit1->text());
  Config.SetText("PORT", Sjis(Edit2->text()));
  ApplyServerSettings(Nntp, Config);
}

QString TForm1::LoginFailedText(const std::exception& e) {
  // The user must see why: the server's line, the system's error text, or
  // for a refused certificate the fingerprint that would trust it.
  const auto* refusal = dynamic_cast<const EProtocolError*>(&e);
  // For a protocol error, code 400 with text "x" gives "400 x"; any other exception gives its text
  // alone.
  const std::string reason =
      refusal ? std::to_string(refusal->ErrorCode) + " " + e.what() : std::string(e.what());
  return kLoginFailed + "\n\n" + Qs(reason);
}

void TForm1::ShowGroupLists() {
  // A reset model loses the selection; it stays on its row position, so the
  // next row can be subscribed with another click.
  const auto selected = StrSortGrid1->selectionModel()->selectedRows();
  // -1 means no row was selected, and then none is reselected.
  const int row = selected.isEmpty() ? -1 : selected.front().row();
  // A group unsubscribed keeps its stored line; it is shown as the
  // subscribed list shows it. Bare names (a server's list) are shown as
  // they are, without a copy of a long list.
  const auto keeps_line = [](const std::string& e) { return e.find(' ') != std::string::npos; };
  // The copy is made only when at least one entry has a space; a list of bare names goes to the
  // grid unchanged.
  if (std::any_of(Lists.unsubscribed.begin(), Lists.unsubscribed.end(), keeps_line)) {
    std::vector<std::string> shown;
    shown.reserve(Lists.unsubscribed.size());
    for (const std::string& e : Lists.unsubscribed) shown.push_back(UnsubscribedListText(e));
    StrSortGrid1->SetColumnRows(0, shown);
  } else {
    StrSortGrid1->SetColumnRows(0, Lists.unsubscribed);
  }
  // The old position is clamped to the new length: row 5 in a list now 5 rows long selects row 4,
  // and an empty grid selects nothing.
  if (row >= 0 && StrSortGrid1->RowCount() > 0)
    StrSortGrid1->selectRow(std::min(row, StrSortGrid1->RowCount() - 1));
  Label4->setText(Qs(UnsubscribedLabel(Lists.unsubscribed_count)));
  ShowSubscribedList();
}

// One item per entry in Lists.subscribed, in order, so a list row is also an index into
// Lists.subscribed; clearing drops the selection, which RunEnded restores.
void TForm1::ShowSubscribedList() {
  ListBox2->clear();
  for (const std::string& entry : Lists.subscribed)
    ListBox2->addItem(Qs(SubscribedListText(Groups, entry)));
  Label5->setText(Qs(SubscribedLabel(Lists.subscribed_count)));
}

void TForm1::ShowOverlay(const QString& line) {
  // Over both lists, as high as the subscribed list.
  const int left = StrSortGrid1->x();
  // The width runs from the grid's left edge to the subscribed list's right edge.
  Memo2->setGeometry(left, ListBox2->y(), ListBox2->x() + ListBox2->width() - left, ListBox2->height());
  Memo2->clear();
  Memo2->appendPlainText(line);
  Memo2->show();
  Memo2->raise();
  // Paints the overlay now, before the fetch starts.
  QCoreApplication::processEvents();
}

void TForm1::HideOverlay() { Memo2->hide(); }

void TForm1::Button4Click() {
  if (Edit1->text().isEmpty()) {
    Message(QMessageBox::Critical, kAddressMissing);
    return;
  }
  if (!Confirm(QStringLiteral("有効なニュースグループを取得します。\n"
                              "現在の購読する／しない、既読情報がすべて初期化されます。\n"
                              "数分かかりますが、実行してよろしいですか？")))
    return;
  // A disabled Button4 is what N6Click and ListBox2DblClick test to refuse the group dialog while
  // this fetch runs.
  Button4->setEnabled(false);
  ShowOverlay(QStringLiteral("グループ情報取得中"));
  try {
    // Declared inside the try, so the pump is restored before the catch runs.
    PaintOnlyPump pump(Nntp);
    PrepareServer();
    FetchAllGroups(Nntp, Config, Lists, Groups);
  } catch (const std::exception& e) {
    HideOverlay();
    Button4->setEnabled(true);
    Message(QMessageBox::Critical, LoginFailedText(e));
    // The label is rewritten from the counts as they stand after the failed fetch.
    Label4->setText(Qs(UnsubscribedLabel(Lists.unsubscribed_count)));
    return;
  }
  // The selection is cleared first so ShowGroupLists does not reselect an old row position in the
  // fresh list.
  StrSortGrid1->clearSelection();
  ShowGroupLists();
  HideOverlay();
  Button4->setEnabled(true);
}

void TForm1::Button1Click() {
  if (Edit1->text().isEmpty()) {
    Message(QMessageBox::Critical, kAddressMissing);
    return;
  }
  // LAST is normalised and stored back; the first request in a session asks from LAST, later ones
  // from the previous successful request's time.
  Config.SetDate("LAST", Apply1975Rule(Config.GetDate("LAST")));
  const double since = NewGroupsTime != 0 ? NewGroupsTime : Config.GetDate("LAST");
  if (!Confirm(Qs(FormatShortDate(since)) +
               QStringLiteral("以降に新設されたニュースグループを取得します。\n"
                              "現在の購読する／しない、既読情報には影響ありません。\n"
                              "新グループ表示後に現在の「購読しない」に追加されます。\n"
                              "実行してよろしいですか？")))
    return;
  ShowOverlay(QStringLiteral("新規グループ取得中"));
  // Form11 is emptied first, so it never shows an earlier list.
  Form11->ClearList();
  std::vector<std::string> names;
  try {
    PaintOnlyPump pump(Nntp);
    PrepareServer();
    names = FetchNewGroups(Nntp, Config, since);
  } catch (const std::exception& e) {
    HideOverlay();
    Message(QMessageBox::Critical, LoginFailedText(e));
    return;
  }
  Form11->AddLines(names);
  Label4->setText(Qs(UnsubscribedLabel(Lists.unsubscribed_count)));
  // Set only after a successful fetch; a failure returns above and leaves the previous time.
  NewGroupsTime = Now();
  HideOverlay();

  Form11->Label1->setText(
      QStringLiteral("この窓を閉じると、「購読しない」リストの最後に上記グループが追加されます"));
  Form11->Label2->setText(
      QStringLiteral("注意：「既読情報保存」が実行されない限り、新規リストは保存されません。"));
  Form11->ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
  Form11->PopupEnabled = false;
  Form11->setWindowTitle(QStringLiteral("新規追加ニュースグループ"));
  // Form11 is shared with Button9Click, so the selection mode, popup and title are set here before
  // each showing.
  ShowModal(Form11);
  // The lines Form11 holds when it closes go to the end of the unsubscribed list.
  AppendUnsubscribed(Lists, Form11->Lines());
  ShowGroupLists();
}

void TForm1::Button2Click() {
  const auto selected = StrSortGrid1->selectionModel()->selectedRows();
  if (selected.isEmpty()) return;
  // Only the topmost selected row is subscribed; ShowGroupLists then keeps that row position
  // selected, so repeated clicks take the following rows.
  int top = selected.front().row();
  for (const QModelIndex& at : selected) top = std::min(top, at.row());
  if (!SubscribeRow(Lists, Groups, static_cast<size_t>(top))) return;
  ShowGroupLists();
}

void TForm1::Button3Click() {
  const auto selected = ListBox2->selectedItems();
  if (selected.isEmpty()) return;
  // The list row is the index into Lists.subscribed, since ShowSubscribedList adds one item per
  // entry.
  if (!UnsubscribeEntry(Lists, Groups, static_cast<size_t>(ListBox2->row(selected.front())))) return;
  ShowGroupLists();
}

void TForm1::StrSortGrid1MouseUp(const QPoint& at) {
  // A release below the last row gives -1 and changes nothing.
  const int row = StrSortGrid1->rowAt(at.y());
  if (row < 0) return;
  // ClearAndSelect replaces any multi-row selection with the row under the cursor.
  StrSortGrid1->selectionModel()->setCurrentIndex(StrSortGrid1->model()->index(row, 0),
                                                  QItemSelectionModel::ClearAndSelect);
}

void TForm1::Button9Click() {
  const std::string work = Edit5->text().toStdString();  // paths are file-system bytes
  if (work.empty()) {
    Message(QMessageBox::Critical, QStringLiteral("ワークディレクトリが未指定です。"));
    return;
  }
  // Only an existing work directory is listed; an empty or missing one gets a box instead.
  if (!IsDirectory(work)) {
    Message(QMessageBox::Critical, QStringLiteral("指定されたワークディレクトリが存在しません。"));
    return;
  }
  Form11->ListWorkDir(SepLayout::kKeyOrder);
  Form11->ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Form11->PopupEnabled = true;
  Form11->setWindowTitle(QStringLiteral("分割状況表示"));
  ShowModal(Form11);
}

void TForm1::N2Click() {
  // The dialog's port field is refreshed from the main window before it is shown, non-modally.
  Form6->Edit4->setText(Edit2->text());
  Form6->show();
  Form6->raise();
}

void TForm1::OpenGroupDialog() {
  std::optional<std::string> selected;
  const auto items = ListBox2->selectedItems();
  if (!items.isEmpty()) {
    const int row = ListBox2->row(items.front());
    // The selection is passed only when its row is inside Lists.subscribed; otherwise it stays
    // empty.
    if (row >= 0 && static_cast<size_t>(row) < Lists.subscribed.size()) selected = Lists.subscribed[row];
  }
  Form7->PrepareGroupDialog(Groups, Lists.subscribed, selected);
  Form7->show();
  Form7->raise();
}

void TForm1::N6Click() {
  // Unlike the double-click, the menu item also needs a selected group.
  if (!Button4->isEnabled() || ListBox2->selectedItems().isEmpty()) return;
  OpenGroupDialog();
}

void TForm1::ListBox2DblClick() {
  if (!Button4->isEnabled()) return;
  OpenGroupDialog();
}

void TForm1::Button6Click() {
  // Form5 holds a pointer to ChooserTarget and fills the output directory for 1 and the work
  // directory for 2.
  ChooserTarget = 1;
  Form5->SetDirectory(Edit4->text());
  ShowModal(Form5);
}

void TForm1::Button7Click() {
  ChooserTarget = 2;
  Form5->SetDirectory(Edit5->text());
  ShowModal(Form5);
}

}  // namespace tamso
