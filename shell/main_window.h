#pragma once
// The main window: toolbar, settings sections, group lists, activity view,
// progress row and status bar. Its sections fold away one by one and its
// size follows them, never the mouse.
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>
#include <string>

#include "decode/all_dec.h"
#include "groups/StrSortGrid.h"
#include "net/nntp.h"
#include "receive/engine.h"
#include "receive/runstate.h"
#include "receive/session.h"
#include "receive/status.h"
#include "shell/SysCtrls.h"
#include "shell/disconnect.h"
#include "shell/mini_window.h"
#include "shell/save_window.h"
#include "state/grouptable.h"
#include "state/readstate.h"
#include "state/settings.h"
#include "ui/helpers.h"

class QDialog;

namespace tamso {

class TForm5;
class TForm6;
class TForm7;
class TForm8;
class TForm11;

class TForm1 : public QMainWindow, public StatusSink {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Toolbar.
  QWidget* ToolBar1;
  QToolButton* SpeedButton1;  // server and local-disk sections
  QToolButton* SpeedButton2;  // newsgroup section
  QToolButton* SpeedButton3;  // status section
  QToolButton* SpeedButton4;  // mini window
  QToolButton* Button5;       // start
  QToolButton* Button8;       // interrupt
  QWidget* Panel1;
  QCheckBox* CheckBox2;
  QSpinBox* SpinEdit1;
  QSpinBox* SpinEdit2;
  QWidget* Panel2;
  QCheckBox* CheckBox1;

  // Server and local-disk sections.
  QGroupBox* GroupBox2;
  QLabel* Label1;
  QLineEdit* Edit1;
  QLabel* Label6;  // port, hidden
  QLineEdit* Edit2;
  QGroupBox* GroupBox3;
  QLabel* Label2;
  QLineEdit* Edit4;
  QPushButton* Button6;
  QLabel* Label3;
  QLineEdit* Edit5;
  QPushButton* Button7;
  QPushButton* Button9;

  // Newsgroup section.
  QGroupBox* GroupBox1;
  QLabel* Label4;
  TStrSortGrid* StrSortGrid1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* Button4;
  QPushButton* Button1;
  QLabel* Label5;
  QListWidget* ListBox2;
  QPlainTextEdit* Memo2;

  // Status section and progress row.
  QPlainTextEdit* Memo1;
  QTextEdit* RichEdit1;
  QLabel* Panel4;
  QLabel* Label7;
  QProgressBar* ProgressBar1;
  QLabel* Label8;
  QProgressBar* ProgressBar2;
  QLabel* Label9;
  QProgressBar* ProgressBar3;
  QStatusBar* StatusBar1;
  QLabel* StatusPanel[4];

  // Menus.
  QMenu* N1;
  QAction* N2;
  QAction* N6;
  QAction* N8;
  QAction* N7;
  QAction* Exit1;
  QMenu* N3;
  QAction* N4;
  QAction* N5;
  QAction* N9;  // "NZB読込 ..."
  QAction* N10;  // the manual decoder: the mini window with its panel open

  QTimer* Timer1;  // scheduled disconnect, every minute
  QTimer* Timer2;  // run clock, every second
  QTimer* Timer3;  // completion flash
  int Timer3Tag = 0;

  // The settings while the program runs, and their file.
  Settings Config;
  std::string SettingsFile;
  // Rows of the subscribed groups; the status display reads the current one.
  GroupTable Groups;

  int LayoutHeight = 453;
  int ChooserTarget = 0;  // 1 output directory, 2 work directory
  RunState Run;
  StatusDisplay Status;

  // The other windows this one shows and hides.
  std::unique_ptr<TForm10> Form10;
  QWidget* Form2 = nullptr;  // the group-table window
  void SetGroupTableWindow(QWidget* window) { Form2 = window; }
  QDialog* VersionDialog() const { return version_dialog_.get(); }

  MessageBoxFn Message;
  ConfirmFn Confirm;  // warning box with OK and Cancel
  // Shows a dialog modally; tests act on the dialog here instead.
  std::function<int(QDialog*)> ShowModal;
  // The run log; beside the program unless a test moves it.
  std::string RunLogFile;
  // The help (empty: the shipped one) and the program that opens it.
  std::string HelpFile;
  QString HelpViewer = QStringLiteral("xdg-open");

  // The application title, as the status display last set it.
  const std::string& ApplicationTitle() const { return application_title_; }

  // The main window's settings and the positions of its windows from the
  // model, and back into it.
  void ApplySettings();
  void CollectSettings();

  // The news client and the decoder every part of the window shares.
  T_NNTP Nntp;
  TDecode Decoder;
  // The two group lists and the stored lines of the subscribed groups; the
  // lists' widgets show them (ShowGroupLists after a change from outside).
  GroupLists Lists;
  double NewGroupsTime = 0;  // last new-groups fetch since start; 0 = none

  // Dialogs, created with the window and reused.
  TForm5* Form5 = nullptr;   // directory chooser
  TForm6* Form6 = nullptr;   // settings
  TForm7* Form7 = nullptr;   // per-group range
  TForm8* Form8 = nullptr;   // group settings list
  TForm11* Form11 = nullptr; // split-status viewer, new-groups list

  void ShowGroupLists();
  // The subscribed list alone, as after a pass.
  void ShowSubscribedList();
  // The server's address, port and TLS settings onto the client.
  void PrepareServer();
  static QString LoginFailedText(const std::exception& e);
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void StrSortGrid1MouseUp(const QPoint& at);
  void Button9Click();
  void N2Click();

  // The receive run behind the start and interrupt buttons and Timer2.
  std::unique_ptr<ReceiveEngine> Engine;
  // The picture pane over the unsubscribed grid, and the picture in it.
  QWidget* Panel5;
  QLabel* Image1;
  // Set once the window has accepted its close: the shutdown has run.
  bool Closed = false;
  // The close was no user's (a signal at logout, the scheduled stop): the
  // close shows no box (nobody would click it) and logs its messages.
  bool UnattendedClose = false;
  void CloseUnattended();
  // A message box, or a run log line during an unattended close.
  void Notice(QMessageBox::Icon icon, const QString& text);
  // The output and work directories can be stored (tamso.ini is Shift-JIS);
  // else a box says which, and nothing may start.
  bool DirectoriesStorable();
  // An NZB download is under way: the receive run and the menu wait for it.
  bool NzbActive = false;

  // Starts a pass (the start button, the argument "S"); returns when the run
  // ends or waits for its restart.
  RunOutcome Button5Click();
  // (Re)builds the engine over the window's client, decoder, settings, group
  // table and lists; tests move its files.
  void BuildRun(EngineFiles files);
  void Label4DblClick();

  void ArrangePanels();
  void Button8Click();
  void N1Click();
  // "NZB読込 ...": the chosen NZB files fetched into the output directory.
  void N9Click();
  void N10Click();
  // The download itself (file-system paths); false when one could not run.
  bool FetchNzbFiles(const std::vector<std::string>& paths);
  void N4Click();
  void N5Click();
  void N6Click();
  void N7Click();
  void Exit1Click();
  void SpeedButton4Click();
  void ListBox2DblClick();
  void Button6Click();
  void Button7Click();
  void Timer2Timer();
  void Timer3Timer();
  void FormClose();

  // Start-up, shutdown, the single-instance guard and the scheduled
  // disconnect (startup.cpp, scheduler.cpp).
  std::string ReadStateFile;  // the engine's too (BuildRun)
  std::unique_ptr<TSingleInstance> SingleInstance1;
  std::unique_ptr<TForm3> Form3;  // save progress
  DisconnectFiles Disconnect;
  std::function<QTime()> Clock;       // the scheduler's time of day
  std::function<void(int ms)> Pause;  // the wait after the exit save
  void FormCreate();
  void CreateSingleInstance();
  void SingleInstance1Duplicate();
  // The run log's start line, the read state and the settings.
  void StartUpLoad();
  SessionFiles Files() const;
  // Writes dedarud and then LAST; throws ReadStateWriteError, and
  // ReadStateKeptError when the file did not read at start-up.
  void WriteReadState();
  void N8Click();
  void CheckBox2Click();
  void Timer1Timer();

  // StatusSink
  void SetStatusPanel(int index, const std::string& text) override;
  void SetApplicationTitle(const std::string& text) override;
  void SetMiniLabels(const std::string& label1, const std::string& label2,
                     const std::string& label3) override;
  void ResetProgress() override;
  void ShowBingo(bool on) override;
  void ProcessEvents() override;
  void SetProgressMax(int bar, int64_t maximum) override;
  void SetProgress(int bar, int64_t value) override;
  void StepProgress(int bar, int64_t by) override;
  void ClearActivity() override;
  void AddActivityLine(const std::string& text) override;
  void AddResultLine(const std::string& utf8) override;
  void ClearArticleView() override;
  void AddArticleLine(const std::string& text) override;
  void ShowPicturePane(bool on) override;
  void ShowPicture(int width, int height, const std::string& rgb) override;
  void ClearPicture() override;
  void ShowError(const std::string& text) override;
  void LockControlsForRun(bool running) override;
  void CloseMainWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildToolBar(QWidget* central);
  void BuildSettingsSections(QWidget* central);
  void BuildNewsgroupSection(QWidget* central);
  void BuildStatusSection(QWidget* central);
  void BuildMenus();
  void BuildDialogs();
  void ApplyDialogSettings();
  void CollectDialogSettings();
  void ShowOverlay(const QString& line);
  void HideOverlay();
  void OpenGroupDialog();
  void ApplyHeight();
  void RestartRun();
  void RunEnded(RunOutcome outcome);
  void BuildPicturePane();
  QProgressBar* Bar(int bar) const;

  std::unique_ptr<QWidget> group_table_window_;
  std::unique_ptr<QDialog> version_dialog_;
  std::string application_title_;
};

}  // namespace tamso
