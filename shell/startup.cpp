// The main window's part in start-up and shutdown: its creation, the loading
// of the read state and the settings, the read-state saves, and the close.
#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "groups/settings_dialog.h"
#include "receive/runlog.h"
#include "receive/session.h"
#include "shell/main_window.h"
#include "state/filehelpers.h"
#include "state/journal.h"
#include "state/sjis.h"

namespace tamso {

void TForm1::FormCreate() {
  LayoutHeight = 453;
  ApplyHeight();
  NewGroupsTime = 0;
  Run.TotalBytes = 0;
  for (QProgressBar* bar : {ProgressBar1, ProgressBar2, ProgressBar3}) bar->setMinimum(0);
  ProgressBar1->setMaximum(5);
  Form3 = std::make_unique<TForm3>([this](const std::string& t) { SetApplicationTitle(t); });
  Disconnect.hupa = HupaPath();
  Clock = [] { return QTime::currentTime(); };
  Pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // Also when loading the settings ticks the box, so its checks run then.
  connect(CheckBox2, &QCheckBox::toggled, this, [this] { CheckBox2Click(); });
  connect(N8, &QAction::triggered, this, [this] { N8Click(); });
}

void TForm1::CreateSingleInstance() {
  SingleInstance1 = std::make_unique<TSingleInstance>();
  SingleInstance1->UniqueName = "Xleay80";
  SingleInstance1->DupInstAction = diActivateFirst;
  SingleInstance1->OnDuplicate = [this](TSingleInstance&) { SingleInstance1Duplicate(); };
  SingleInstance1->Loaded();
}

void TForm1::SingleInstance1Duplicate() {
  Message(QMessageBox::Warning, QStringLiteral("二重起動禁止"));
}

void TForm1::StartUpLoad() {
  Nntp.User.clear();
  Nntp.Password.clear();
  Run = RunState();
  ShowGroupLists();
  try {
    LoadReadState(ReadStateFile, Lists, Groups);
  } catch (const ReadStateReadError& e) {
    // Lists.keep_file is set now: no save of this process replaces the file.
    Message(QMessageBox::Warning,
            Qs(e.what()) + QStringLiteral("\n既読情報はこのファイルに保存しません。"));
  }
  ShowGroupLists();
  const bool table_shown = LoadSettings(Config, SettingsFile);
  ApplySettings();
  if (Form2) Form2->setVisible(table_shown);
  Form6->UpdateSettingsControls();
  Status.ResetStatus(Utf8ToSjis("開始待ち"));
  ProgressBar3->setValue(0);
}

void TForm1::WriteReadState() {
  SaveReadStateWithLast(ReadStateFile, Lists, Groups, Config, NewGroupsTime, Form3.get());
}

bool TForm1::SaveReadStateNow(bool quiet_when_kept) {
  try {
    WriteReadState();
  } catch (const ReadStateKeptError& e) {
    if (!quiet_when_kept) Message(QMessageBox::Warning, Qs(e.what()));
    return false;
  } catch (const ReadStateWriteError& e) {
    Message(QMessageBox::Critical, Qs(e.what()));
    return false;
  }
  return true;
}

void TForm1::N8Click() {
  SaveReadStateNow(false);
  Form3->hide();
}

void TForm1::FormClose() {
  try {
    Nntp.Logout();
  } catch (...) {
    // The state is saved also when the connection is already gone.
  }
  Timer2->stop();
  // The start-up message said so already when the file did not read.
  if (CheckBox1->isChecked()) {
    if (SaveReadStateNow(true)) Pause(3000);
  } else {
    // Saving is off: what this process handed off is not kept either.
    ClearJournal(JournalPath(ReadStateFile));
  }
  N7Click();
  WriteTransferSummary(Run, RunLogFile);
  WriteRunLog(kRunLogClose, Run, "", RunLogFile);
  if (CheckBox2->isChecked()) StartHupa(Disconnect);
}

}  // namespace tamso
