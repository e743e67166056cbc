// The main window's part in start-up and shutdown: its creation, the loading
// of the read state and the settings, the read-state saves, and the close.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "groups/settings_dialog.h"
#include "receive/runlog.h"
#include "receive/session.h"
#include "shell/main_window.h"
#include "state/dates.h"
#include "state/filehelpers.h"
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
  // The wait after the exit save: the save window keeps painting (it showed
  // black while a plain sleep held the event loop); clicks wait.
  Pause = [](int ms) {
    QEventLoop wait;
    QTimer::singleShot(ms, &wait, &QEventLoop::quit);
    wait.exec(QEventLoop::ExcludeUserInputEvents);
  };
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

SessionFiles TForm1::Files() const { return {SettingsFile, ReadStateFile, RunLogFile}; }

void TForm1::StartUpLoad() {
  ShowGroupLists();
  const SessionStart start = StartSession(Files(), Config, Lists, Groups, Run);
  if (!start.read_state_error.empty()) {
    // Lists.keep_file is set now: no save of this process replaces the file.
    Message(QMessageBox::Warning, Qs(start.read_state_error) +
                                      QStringLiteral("\n既読情報はこのファイルに保存しません。"));
  }
  ShowGroupLists();
  ApplySettings();
  if (Form2) Form2->setVisible(start.table_shown);
  Form6->UpdateSettingsControls();
  Status.ResetStatus(Sjis(QStringLiteral("開始待ち")));
  ProgressBar3->setValue(0);
}

void TForm1::WriteReadState() {
  SaveReadStateWithLast(ReadStateFile, Lists, Groups, Config, NewGroupsTime, Form3.get());
}

void TForm1::N8Click() {
  try {
    WriteReadState();
  } catch (const ReadStateKeptError& e) {
    Message(QMessageBox::Warning, Qs(e.what()));
  } catch (const ReadStateWriteError& e) {
    Message(QMessageBox::Critical, Qs(e.what()));
  }
  Form3->hide();
}

void TForm1::FormClose() {
  Timer2->stop();
  Timer1->stop();  // the scheduled disconnect: the close is under way
  SessionEnd end;
  end.save = CheckBox1->isChecked();
  end.new_groups_time = NewGroupsTime;
  end.progress = Form3.get();
  end.ReadStateDone = [this](ReadStateEnd state, const std::string& reason) {
    // A file that did not read was reported at start-up already.
    if (state == ReadStateEnd::kFailed) Notice(QMessageBox::Critical, Qs(reason));
    if (state == ReadStateEnd::kSaved) Pause(3000);
  };
  end.CollectSettings = [this] { CollectSettings(); };
  const SessionEndResult result = EndSession(Nntp, Files(), Config, Lists, Groups, Run, end);
  if (!result.settings_error.empty()) Notice(QMessageBox::Critical, Qs(result.settings_error));
  if (CheckBox2->isChecked()) StartHupa(Disconnect);
}

void TForm1::CloseUnattended() {
  UnattendedClose = true;
  close();
}

void TForm1::Notice(QMessageBox::Icon icon, const QString& text) {
  // A logout or a scheduled stop: nobody clicks a box, and the close must
  // not wait for one. The run log keeps the message instead.
  if (UnattendedClose) {
    AppendLine(DateTimeText(Now()) + "  " + Utf8ToSjisMarked(text.simplified().toStdString()),
               RunLogFile);
    return;
  }
  if (Message) Message(icon, text);
}

}  // namespace tamso
