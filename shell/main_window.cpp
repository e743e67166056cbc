/*
 * Builds the main window from widgets placed at fixed coordinates: a toolbar, three sections that
 * can be hidden (server and disk settings, newsgroup lists, status), progress bars, a four-panel
 * status bar, menus, timers, the mini window, the group table window and a version dialog. The
 * constructor builds every widget first, then the dialogs, picture pane and run, then fills the
 * controls from Config, stacks the visible sections and calls FormCreate last. CollectSettings
 * copies control values and window positions back into Config, which N7Click writes to the
 * settings file. A close while the engine runs is refused; the first accepted close runs FormClose
 * and ends the event loop.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QProcess>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "groups/group_table_window.h"
#include "receive/dirs.h"
#include "receive/runlog.h"
#include "state/filehelpers.h"
#include "state/places.h"
#include "tamso_config.h"

namespace tamso {

namespace {

QFrame* Separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setFixedWidth(8);
  return line;
}

// The icon comes from the parent's style. Buttons are flat 27x27 squares that raise under the
// pointer.
QToolButton* ToolButton(QWidget* parent, QStyle::StandardPixmap icon, const QString& hint) {
  auto* b = new QToolButton(parent);
  b->setIcon(parent->style()->standardIcon(icon));
  b->setToolTip(hint);
  b->setFixedSize(27, 27);
  b->setAutoRaise(true);
  return b;
}

// Everything in this window is placed by absolute geometry rather than layouts; the height
// defaults to 14 pixels.
QLabel* Label(const QString& text, QWidget* parent, int x, int y, int w, int h = 14) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(x, y, w, h);
  return l;
}

QPushButton* Button(const QString& text, QWidget* parent, int x, int y, int w, int h) {
  auto* b = new QPushButton(text, parent);
  b->setGeometry(x, y, w, h);
  return b;
}

QLineEdit* Edit(const QString& text, QWidget* parent, int x, int y, int w) {
  auto* e = new QLineEdit(text, parent);
  e->setGeometry(x, y, w, 22);
  return e;
}

// A null window is skipped, so a position can be applied whether or not that window exists.
void MoveTo(QWidget* window, const WindowPosition& p) {
  if (window) window->move(p.left, p.top);
}

// Overwrites the stored position with the window's current top-left corner; a null window leaves
// the stored value as it is.
void TakeFrom(const QWidget* window, WindowPosition& p) {
  if (window) p = {window->x(), window->y()};
}

}  // namespace

// Status reads group cells through a lambda over Groups, so each lookup sees the table as it is at
// that moment.
TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      SettingsFile(FilePlacesOfThisProgram().SettingsFile()),
      Status(*this, Run, [this](int32_t row, int32_t col) { return Groups.Cell(row, col); }),
      Message(DefaultMessageBox(this)),
      RunLogFile(RunLogPath()) {
  setWindowTitle(QStringLiteral("Reriv　ｖｅｒ１．０"));
  setFont(GothicFont(12));

  auto* central = new QWidget(this);
  setCentralWidget(central);
  BuildToolBar(central);
  BuildSettingsSections(central);
  BuildNewsgroupSection(central);
  BuildStatusSection(central);
  BuildMenus();

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFixedHeight(23);
  // The designed widths of the four status panels; for the fourth this is only a minimum.
  const int widths[4] = {85, 120, 240, 100};
  for (int i = 0; i < 4; ++i) {
    StatusPanel[i] = new QLabel(StatusBar1);
    StatusPanel[i]->setTextFormat(Qt::PlainText);  // group names come from the server
    StatusPanel[i]->setFont(GothicFont(12, true));
    StatusPanel[i]->setFrameShape(QFrame::Panel);
    StatusPanel[i]->setFrameShadow(QFrame::Sunken);
    // The last panel reaches to the right edge, so the transfer text has room.
    if (i < 3) {
      StatusPanel[i]->setFixedWidth(widths[i]);
      StatusBar1->addWidget(StatusPanel[i]);
    } else {
      StatusPanel[i]->setMinimumWidth(widths[i]);
      // Stretch factor 1 gives all spare width to the last panel.
      StatusBar1->addWidget(StatusPanel[i], 1);
    }
  }
  setStatusBar(StatusBar1);

  Timer1 = new QTimer(this);
  Timer1->setInterval(60000);
  Timer1->start();
  Timer2 = new QTimer(this);
  // Timer2 calls Timer2Timer once a second from construction on.
  Timer2->setInterval(1000);
  connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
  Timer2->start();
  Timer3 = new QTimer(this);
  // Timer3 is not started here; it runs only while ShowBingo(true) has set it going at 50 ms.
  Timer3->setInterval(0);
  connect(Timer3, &QTimer::timeout, this, [this] { Timer3Timer(); });

  Form10 = std::make_unique<TForm10>(this);
  // The group table window is owned through group_table_window_. Form2 is a plain alias, and other
  // methods test it for null.
  group_table_window_ = std::make_unique<TForm2>(Groups);
  Form2 = group_table_window_.get();

  version_dialog_ = std::make_unique<QDialog>(this);
  version_dialog_->setWindowTitle(QStringLiteral("バージョン情報"));
  auto* vbox = new QVBoxLayout(version_dialog_.get());
  vbox->addWidget(
      new QLabel(QStringLiteral("Tamso Ver" TAMSO_VERSION), version_dialog_.get()));
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, version_dialog_.get());
  connect(ok, &QDialogButtonBox::accepted, version_dialog_.get(), &QDialog::accept);
  vbox->addWidget(ok);

  BuildDialogs();
  BuildPicturePane();
  BuildRun(EngineFiles::In(FilePlacesOfThisProgram().state_dir));
  ApplySettings();  // the designed values until a settings file is loaded
  // All three section toggles are still checked here, so ArrangePanels stacks every section and
  // fixes the full height.
  ArrangePanels();
  // FormCreate runs last, once every widget, dialog and the run exist.
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildToolBar(QWidget* central) {
  ToolBar1 = new QWidget(central);
  ToolBar1->setGeometry(0, 0, 640, 33);
  auto* row = new QHBoxLayout(ToolBar1);
  row->setContentsMargins(4, 3, 4, 3);
  row->setSpacing(0);

  SpeedButton1 = ToolButton(ToolBar1, QStyle::SP_ComputerIcon, QStringLiteral("設定部分を隠します"));
  SpeedButton2 =
      ToolButton(ToolBar1, QStyle::SP_FileDialogListView, QStringLiteral("ニュースグループの設定部分を隠します"));
  SpeedButton3 =
      ToolButton(ToolBar1, QStyle::SP_FileDialogInfoView, QStringLiteral("ステータス表示部分を隠します"));
  // Every section toggle starts checked, so every section is shown; toggling any of them re-stacks
  // the sections through ArrangePanels.
  for (QToolButton* b : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    b->setCheckable(true);
    b->setChecked(true);
    connect(b, &QToolButton::toggled, this, [this] { ArrangePanels(); });
    row->addWidget(b);
  }
  row->addWidget(Separator(ToolBar1));
  SpeedButton4 = ToolButton(ToolBar1, QStyle::SP_TitleBarMinButton, QStringLiteral("小窓にします"));
  connect(SpeedButton4, &QToolButton::clicked, this, [this] { SpeedButton4Click(); });
  row->addWidget(SpeedButton4);
  row->addWidget(Separator(ToolBar1));
  Button5 = ToolButton(ToolBar1, QStyle::SP_MediaPlay, QStringLiteral("自動受信開始！"));
  Button8 = ToolButton(ToolBar1, QStyle::SP_MediaStop, QStringLiteral("切りのいいところで自動受信中断"));
  connect(Button8, &QToolButton::clicked, this, [this] { Button8Click(); });
  row->addWidget(Button5);
  row->addWidget(Button8);
  row->addWidget(Separator(ToolBar1));

  Panel1 = new QWidget(ToolBar1);
  auto* p1 = new QHBoxLayout(Panel1);
  p1->setContentsMargins(2, 0, 2, 0);
  p1->setSpacing(2);
  // The hour and minute of the scheduled disconnect, bounded to a valid time of day.
  CheckBox2 = new QCheckBox(QStringLiteral("定時自動切断（0～23）時"), Panel1);
  SpinEdit1 = new QSpinBox(Panel1);
  SpinEdit1->setRange(0, 23);
  SpinEdit2 = new QSpinBox(Panel1);
  SpinEdit2->setRange(0, 59);
  p1->addWidget(CheckBox2);
  p1->addWidget(SpinEdit1);
  p1->addWidget(new QLabel(QStringLiteral("時"), Panel1));
  p1->addWidget(SpinEdit2);
  p1->addWidget(new QLabel(QStringLiteral("分"), Panel1));
  row->addWidget(Panel1);
  row->addWidget(Separator(ToolBar1));

  Panel2 = new QWidget(ToolBar1);
  auto* p2 = new QHBoxLayout(Panel2);
  p2->setContentsMargins(2, 0, 2, 0);
  CheckBox1 = new QCheckBox(QStringLiteral("終了時に設定を保存"), Panel2);
  p2->addWidget(CheckBox1);
  row->addWidget(Panel2);
  row->addStretch(1);
}

void TForm1::BuildSettingsSections(QWidget* central) {
  GroupBox2 = new QGroupBox(QStringLiteral("サーバーの設定"), central);
  GroupBox2->setGeometry(4, 40, 224, 69);
  Label1 = Label(QStringLiteral("NNTPサーバーアドレス"), GroupBox2, 8, 20, 208);
  Edit1 = Edit(QString(), GroupBox2, 8, 38, 208);
  // The port field is built but never shown; its text still goes from Config into Edit2 and back
  // unchanged.
  Label6 = Label(QStringLiteral("ポート"), GroupBox2, 8, 20, 40);
  Edit2 = Edit(QString(), GroupBox2, 150, 38, 60);
  Label6->hide();
  Edit2->hide();

  GroupBox3 = new QGroupBox(QStringLiteral("ローカルディスクの設定"), central);
  GroupBox3->setGeometry(232, 40, 404, 69);
  Label2 = Label(QStringLiteral("出力ディレクトリ"), GroupBox3, 8, 20, 100);
  Edit4 = Edit(QString(), GroupBox3, 108, 16, 150);
  Button6 = Button(QStringLiteral("参照 ..."), GroupBox3, 262, 16, 56, 22);
  Label3 = Label(QStringLiteral("ワークディレクトリ"), GroupBox3, 8, 44, 100);
  Edit5 = Edit(QString(), GroupBox3, 108, 40, 150);
  Button7 = Button(QStringLiteral("参照 ..."), GroupBox3, 262, 40, 56, 22);
  Button9 = Button(QStringLiteral("分割状況 ..."), GroupBox3, 322, 16, 76, 46);
  connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  connect(Button7, &QPushButton::clicked, this, [this] { Button7Click(); });
  // A double-click in either directory field opens the same chooser as its 参照 button (see
  // eventFilter).
  Edit4->installEventFilter(this);
  Edit5->installEventFilter(this);
}

void TForm1::BuildNewsgroupSection(QWidget* central) {
  GroupBox1 = new QGroupBox(QStringLiteral("ニュースグループの設定"), central);
  GroupBox1->setGeometry(4, 112, 632, 161);
  Label4 = Label(QStringLiteral("購読しない"), GroupBox1, 8, 16, 200);
  StrSortGrid1 = new TStrSortGrid(GroupBox1);
  StrSortGrid1->setGeometry(8, 32, 250, 122);
  // The grid starts empty and unsorted, with no fixed header rows.
  StrSortGrid1->SortOps = soNon;
  StrSortGrid1->SetFixedRows(0);
  StrSortGrid1->SetRowCount(0);
  StrSortGrid1->SetColWidth(0, 228);
  StrSortGrid1->SetDefaultRowHeight(13);
  StrSortGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StrSortGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StrSortGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StrSortGrid1->setShowGrid(false);

  Button2 = Button(QStringLiteral("購読→"), GroupBox1, 266, 36, 112, 24);
  Button3 = Button(QStringLiteral("←購読しない"), GroupBox1, 266, 64, 112, 24);
  Button4 = Button(QStringLiteral("NewsGroup取得"), GroupBox1, 266, 98, 112, 24);
  Button1 = Button(QStringLiteral("新しいGroup取得"), GroupBox1, 266, 126, 112, 24);

  Label5 = Label(QStringLiteral("購読する"), GroupBox1, 386, 16, 200);
  ListBox2 = new QListWidget(GroupBox1);
  ListBox2->setGeometry(386, 32, 238, 122);
  ListBox2->setSelectionMode(QAbstractItemView::SingleSelection);
  // The filter sits on the viewport because that is where the list's mouse double-clicks arrive.
  ListBox2->viewport()->installEventFilter(this);

  // Laid over both lists while a group list is fetched.
  Memo2 = new QPlainTextEdit(GroupBox1);
  // Spans x 8 to 624, covering both lists and the buttons between them.
  Memo2->setGeometry(8, 32, 616, 122);
  Memo2->setReadOnly(true);
  Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo2->setFont(MinchoFont(64, true));
  Memo2->hide();
}

void TForm1::BuildStatusSection(QWidget* central) {
  Memo1 = new QPlainTextEdit(central);
  Memo1->setGeometry(4, 276, 300, 85);
  Memo1->setReadOnly(true);
  RichEdit1 = new QTextEdit(central);
  RichEdit1->setGeometry(308, 276, 328, 85);
  RichEdit1->setReadOnly(true);

  // Lies over Memo1's area, hidden until ShowBingo shows it.
  Panel4 = new QLabel(central);
  Panel4->setGeometry(4, 276, 157, 77);
  Panel4->setFont(GothicFont(48, true));
  Panel4->setAlignment(Qt::AlignCenter);
  Panel4->setAutoFillBackground(true);
  Panel4->setBackgroundRole(QPalette::Window);
  Panel4->setFrameShape(QFrame::Panel);
  Panel4->hide();

  Label7 = Label(QStringLiteral("工程"), central, 4, 364, 30, 17);
  ProgressBar1 = new QProgressBar(central);
  ProgressBar1->setGeometry(36, 364, 150, 17);
  // ProgressBar1 counts from 0 to 5; the other two keep the default range until someone sets one.
  ProgressBar1->setRange(0, 5);
  Label8 = Label(QStringLiteral("記事数"), central, 196, 364, 42, 17);
  ProgressBar2 = new QProgressBar(central);
  ProgressBar2->setGeometry(240, 364, 170, 17);
  Label9 = Label(QStringLiteral("グループ"), central, 420, 364, 50, 17);
  ProgressBar3 = new QProgressBar(central);
  ProgressBar3->setGeometry(472, 364, 162, 17);
  for (QProgressBar* bar : {ProgressBar1, ProgressBar2, ProgressBar3}) {
    bar->setTextVisible(false);
    bar->setValue(0);
  }
}

void TForm1::BuildMenus() {
  N1 = menuBar()->addMenu(QStringLiteral("設定"));
  N2 = N1->addAction(QStringLiteral("設定 ..."));
  N6 = N1->addAction(QStringLiteral("グループの設定 ..."));
  N8 = N1->addAction(QStringLiteral("既読情報の保存"));
  N7 = N1->addAction(QStringLiteral("設定の保存"));
  N1->addSeparator();
  N9 = N1->addAction(QStringLiteral("NZB読込 ..."));
  // The manual decoder lives in the mini window, behind its dot; the menu
  // shows where it is.
  N10 = N1->addAction(QStringLiteral("手動デコード（小窓の「．」） ..."));
  N1->addSeparator();
  Exit1 = N1->addAction(QStringLiteral("終了"));
  N3 = menuBar()->addMenu(QStringLiteral("ヘルプ"));
  N4 = N3->addAction(QStringLiteral("ヘルプ ..."));
  N5 = N3->addAction(QStringLiteral("バージョン ..."));
  // Which actions are enabled is refreshed each time the 設定 menu opens, through N1Click.
  connect(N1, &QMenu::aboutToShow, this, [this] { N1Click(); });
  connect(N6, &QAction::triggered, this, [this] { N6Click(); });
  connect(N7, &QAction::triggered, this, [this] { N7Click(); });
  connect(N9, &QAction::triggered, this, [this] { N9Click(); });
  connect(N10, &QAction::triggered, this, [this] { N10Click(); });
  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
  connect(N4, &QAction::triggered, this, [this] { N4Click(); });
  connect(N5, &QAction::triggered, this, [this] { N5Click(); });
}

void TForm1::ApplySettings() {
  // A Windows drive in OUTD or WRKD becomes the download directory here.
  ReplaceWindowsDirectories(Config);
  // Config's strings pass through Qs into the controls; CollectSettings stores them back through
  // Sjis.
  Edit1->setText(Qs(Config.GetText("ADDR")));
  Edit2->setText(Qs(Config.GetText("PORT")));
  CheckBox1->setChecked(Config.GetBool("SAVE"));
  Edit4->setText(Qs(Config.GetText("OUTD")));
  Edit5->setText(Qs(Config.GetText("WRKD")));
  CheckBox2->setChecked(Config.GetBool("AUTO"));
  SpinEdit1->setValue(Config.GetInt("HOUR"));
  SpinEdit2->setValue(Config.GetInt("MINS"));
  // Positions are applied after the control values. MoveTo skips any window that does not exist
  // yet.
  MoveTo(this, Config.Position(kMainWindow));
  MoveTo(Form2, Config.Position(kGroupTableWindow));
  MoveTo(version_dialog_.get(), Config.Position(kVersionWindow));
  MoveTo(Form10.get(), Config.Position(kMiniWindow));
  ApplyDialogSettings();
}

// Mirrors ApplySettings, except for STATE, which records whether the group table window is visible
// and is not read back there.
void TForm1::CollectSettings() {
  Config.SetText("ADDR", Sjis(Edit1->text()));
  Config.SetText("PORT", Sjis(Edit2->text()));
  Config.SetBool("SAVE", CheckBox1->isChecked());
  // A directory without a Shift-JIS form would be stored as another one
  // ("?" for each such character): the stored one stays, and the user hears.
  for (auto [edit, key] : {std::pair{Edit4, "OUTD"}, std::pair{Edit5, "WRKD"}}) {
    if (HasSjisForm(edit->text())) {
      Config.SetText(key, Sjis(edit->text()));
    } else {
      // This warning comes at every collect while the field holds such a name, for example at each
      // 設定の保存.
      Notice(QMessageBox::Warning,
             edit->text() +
                 QStringLiteral("\nこのディレクトリ名は設定ファイルに保存できません。"
                                "設定ファイルには以前のディレクトリ（") +
                 Qs(Config.GetText(key)) + QStringLiteral("）が残ります。"));
    }
  }
  Config.SetBool("AUTO", CheckBox2->isChecked());
  Config.SetInt("HOUR", SpinEdit1->value());
  Config.SetInt("MINS", SpinEdit2->value());
  Config.SetBool("STATE", Form2 && Form2->isVisible());
  TakeFrom(this, Config.Position(kMainWindow));
  TakeFrom(Form2, Config.Position(kGroupTableWindow));
  TakeFrom(version_dialog_.get(), Config.Position(kVersionWindow));
  TakeFrom(Form10.get(), Config.Position(kMiniWindow));
  CollectDialogSettings();
}

// Collects first, then writes. On a SettingsWriteError the user sees the message, and Config keeps
// the collected values.
void TForm1::N7Click() {
  CollectSettings();
  try {
    WriteSettings(Config, SettingsFile);
  } catch (const SettingsWriteError& e) {
    Message(QMessageBox::Critical, Qs(e.what()));
  }
}

// With all sections shown: y = 40, then 40 + 69 + 3 = 112 for GroupBox1, then 112 + 161 + 3 = 276
// for the memos, then 276 + 85 + 3 = 364 for the progress row, and a height of 364 + 23 + 66 =
// 453. With the settings sections hidden, everything moves up 72 pixels and the height is 381.
void TForm1::ArrangePanels() {
  int y = 40;
  if (SpeedButton1->isChecked()) {
    GroupBox2->move(GroupBox2->x(), 40);
    GroupBox3->move(GroupBox3->x(), 40);
    GroupBox2->show();
    GroupBox3->show();
    y = 40 + GroupBox3->height() + 3;
  } else {
    GroupBox2->hide();
    GroupBox3->hide();
  }
  if (SpeedButton2->isChecked()) {
    GroupBox1->move(GroupBox1->x(), y);
    GroupBox1->show();
    y += GroupBox1->height() + 3;
  } else {
    GroupBox1->hide();
  }
  if (SpeedButton3->isChecked()) {
    Memo1->move(Memo1->x(), y);
    RichEdit1->move(RichEdit1->x(), y);
    // Panel4 follows the memos but is not shown here; whether it is visible is up to ShowBingo,
    // and it is hidden with the section.
    Panel4->move(Panel4->x(), y);
    Memo1->show();
    RichEdit1->show();
    y += Memo1->height() + 3;
  } else {
    Memo1->hide();
    RichEdit1->hide();
    Panel4->hide();
  }
  // The progress row always stays visible; it only moves up or down.
  for (QWidget* w : std::initializer_list<QWidget*>{Label7, ProgressBar1, Label8, ProgressBar2,
                                                    Label9, ProgressBar3}) {
    w->move(w->x(), y);
  }
  y += StatusBar1->height() + 66;
  LayoutHeight = y;
  ApplyHeight();
}

// The width stays 640 and only the height follows the shown sections.
void TForm1::ApplyHeight() {
  // Neither the border nor maximising can change the size.
  setFixedSize(640, LayoutHeight);
}

// A maximise is undone at once: the flag is cleared and the fixed size is applied again.
void TForm1::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
    setWindowState(windowState() & ~Qt::WindowMaximized);
    ApplyHeight();
  }
}

void TForm1::Button8Click() {
  // After more than five interrupt requests, counted before this one, the group table window is
  // brought up as well.
  if (Engine->InterruptRequests() > 5 && Form2) Form2->show();
  Engine->Interrupt();
  Button8->setToolTip(QStringLiteral("中断受け付け済み"));
}

void TForm1::N1Click() {
  // Nothing in this menu may disturb a running receive.
  const bool idle = !Engine->RunActive() && !NzbActive;
  // Only these actions are toggled; 手動デコード and the ヘルプ menu stay enabled during a run.
  for (QAction* a : {N2, N6, N8, N7, N9, Exit1}) a->setEnabled(idle);
}

void TForm1::N4Click() {
  // An empty HelpFile means the help page shipped with the program.
  const QString path = QString::fromStdString(
      HelpFile.empty() ? ShippedFile("tamso-help.html", TAMSO_DATA_FROM_BIN "/tamso/tamso-help.html")
                       : HelpFile);
  if (!QFileInfo::exists(path)) {
    Message(QMessageBox::Warning, QStringLiteral("ヘルプファイルが見つかりません。\n") + path);
    return;
  }
  const QString cannot =
      QStringLiteral("ヘルプを表示できません（ブラウザーが見つからないか、開けませんでした）。\n"
                     "このファイルをブラウザーで開いてください:\n") +
      path;
  // The desktop's opener fails only after it has started (no browser):
  // its end is watched, so that the user is told where the help is. No
  // parent: a browser it runs must outlive this window.
  auto* opener = new QProcess();
  connect(opener, &QProcess::finished, this, [this, opener, cannot](int code, QProcess::ExitStatus how) {
    opener->deleteLater();
    if (how != QProcess::NormalExit || code != 0) Message(QMessageBox::Warning, cannot);
  });
  // Only FailedToStart is handled here, because Qt emits no finished signal in that case. For
  // other errors finished follows, and that handler deletes the opener.
  connect(opener, &QProcess::errorOccurred, this, [this, opener, cannot](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    opener->deleteLater();
    Message(QMessageBox::Warning, cannot);
  });
  // HelpViewer gets the help file's URL as its only argument. The handlers use this window as
  // their context, so they are dropped if the window goes first.
  opener->start(HelpViewer, {QUrl::fromLocalFile(path).toString()});
}

// Modal: returns when the dialog is closed.
void TForm1::N5Click() { version_dialog_->exec(); }

// Goes through closeEvent, so a running engine can still hold the window open.
void TForm1::Exit1Click() { close(); }

// Switches to the mini window first, then opens its decoder the way a double-click on its label
// would.
void TForm1::N10Click() {
  SpeedButton4Click();
  Form10->Label4DblClick();
}

// Both the main window and the group table window are hidden; only the mini window stays on
// screen.
void TForm1::SpeedButton4Click() {
  Form10->show();
  hide();
  if (Form2) Form2->hide();
}

// Each 50 ms tick fades the text from white toward red: a tag of 25 gives (255, 230, 230) and 250
// gives (255, 5, 5). The next step, 275, resets the tag to 0 without repainting, so each cycle
// lasts 11 ticks.
void TForm1::Timer3Timer() {
  Timer3Tag += 25;
  if (Timer3Tag > 255) {
    Timer3Tag = 0;
    return;
  }
  QPalette p = Panel4->palette();
  p.setColor(QPalette::WindowText, QColor(255, 255 - Timer3Tag, 255 - Timer3Tag));
  Panel4->setPalette(p);
  Panel4->setText(QStringLiteral("ＢＩＮＧＯ"));
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Engine && Engine->Running()) {
    // The run lets go at its next check; whoever started it closes again.
    Engine->RequestClose();
    event->ignore();
    return;
  }
  // Once a close has been accepted, later closes skip FormClose, so it runs only once.
  if (Closed) {
    event->accept();
    return;
  }
  Closed = true;
  FormClose();
  event->accept();
  // Ends the event loop even while other top-level windows, such as the mini window, are still
  // open.
  QCoreApplication::exit(0);
}

// Double-clicks on the watched widgets are turned into the matching handlers, and the event then
// still goes to the base filter.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == Edit4) Button6Click();
    if (watched == Edit5) Button7Click();
    if (watched == ListBox2->viewport()) ListBox2DblClick();
    if (watched == Label4) Label4DblClick();
  }
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::SetStatusPanel(int index, const std::string& text) {
  // An index outside 0 to 3 is ignored.
  if (index < 0 || index >= 4) return;
  // A long reason (a refused certificate with its fingerprint) does not fit
  // its panel: the tooltip holds it whole.
  StatusPanel[index]->setText(Qs(text));
  StatusPanel[index]->setToolTip(Qs(text).trimmed());
}

void TForm1::SetApplicationTitle(const std::string& text) {
  // The desktop shows it beside every window title, as a taskbar entry would.
  application_title_ = text;
  // Stores the text and sets it as the application display name.
  QGuiApplication::setApplicationDisplayName(Qs(text));
}

void TForm1::SetMiniLabels(const std::string& label1, const std::string& label2,
                           const std::string& label3) {
  Form10->Label1->setText(Qs(label1));
  Form10->Label2->setText(Qs(label2));
  Form10->Label3->setText(Qs(label3));
}

// Only the step and article bars are cleared; the group bar keeps its value.
void TForm1::ResetProgress() {
  ProgressBar1->setValue(0);
  ProgressBar2->setValue(0);
}

// On: the flash timer starts at 50 ms and Panel4 is raised above the memos. Off: the timer stops
// and the panel is hidden.
void TForm1::ShowBingo(bool on) {
  if (on) {
    Timer3->setInterval(50);
    Timer3->start();
    Panel4->show();
    Panel4->raise();
    return;
  }
  Timer3->stop();
  Timer3->setInterval(0);
  Panel4->hide();
  // Every status panel gets the application palette's text colour back, whatever colour it was
  // given before.
  for (QLabel* panel : StatusPanel) {
    QPalette p = panel->palette();
    p.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::WindowText));
    panel->setPalette(p);
  }
  StatusPanel[1]->clear();
}

// Lets pending events such as repaints and clicks run while a long operation holds the thread.
void TForm1::ProcessEvents() { QCoreApplication::processEvents(); }

}  // namespace tamso
