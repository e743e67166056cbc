// Start-up, shutdown and the scheduled disconnect of the main window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/nntp_peer.h"
#include "common/qt_app.h"
#include "common/tempdir.h"
#include "shell/program.h"
#include "shell/signals.h"
#include "shell/stalling_spool.h"
#include "state/sjis.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::StallingSpool;

// The files beside the program, a stand-in hupa that copies the run log as
// it finds it when it starts, a stand-in pppd, and a fixed clock.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    fs::create_directory(dir.file("rt"));
    fs::permissions(dir.file("rt"), fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.file("rt").c_str(), 1);
    test::WriteFile(dir.file("hupa"), "#!/bin/sh\ncat '" + dir.file("dedarud.log") +
                                          "' 2>/dev/null > '" + dir.file("hupa-ran.tmp") +
                                          "'\nmv '" + dir.file("hupa-ran.tmp") + "' '" +
                                          dir.file("hupa-ran") + "'\n");
    test::WriteFile(dir.file("pppd"), "");
    chmod(dir.file("hupa").c_str(), 0755);
    chmod(dir.file("pppd").c_str(), 0755);
    for (int n = 1; n <= 3; ++n)
      spool.AddArticle("tamso.shell", n, {{"Subject: article " + std::to_string(n)}, {"text"}});
    peer.SetResponder(&spool);
  }
  ~ShellTest() override {
    peer.SetResponder(nullptr);
    ClearTerminateRequest();
  }

  void Prepare(TForm1& f) {
    f.RunLogFile = dir.file("dedarud.log");
    f.SettingsFile = dir.file("tamso.ini");
    f.BuildRun(EngineFiles::In(dir.str()));
    f.Message = [this](QMessageBox::Icon, const QString& text) { messages.push_back(text); };
    f.Form10->Message = f.Message;
    f.Pause = [this](int ms) { events.push_back("pause " + std::to_string(ms)); };
    f.Clock = [this] { return now; };
    f.Disconnect = {dir.file("pppd"), dir.file("hupa")};
    f.Timer2->stop();  // tests tick it themselves
    f.Edit1->setText("127.0.0.1");
    f.Edit2->setText(QString::number(peer.port()));
    f.Edit4->setText(QString::fromStdString(dir.file("out")));
    f.Edit5->setText(QString::fromStdString(dir.file("work")));
    f.Nntp.Hostname = "127.0.0.1";
    f.Nntp.Port = peer.port();
  }
  // Settings that point the run at the scripted server, for StartUpLoad.
  void WriteSettingsForPeer(const std::string& more_info = "") {
    test::WriteFile(dir.file("tamso.ini"),
                    "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + std::to_string(peer.port()) +
                        "\r\nOUTD=" + dir.file("out") + "\r\nWRKD=" + dir.file("work") + "\r\n" +
                        more_info + "[DECO]\r\nDSIZ=0\r\n");
    test::WriteFile(dir.file("dedarud"), "#NOT\r\n#SUB\r\ntamso.shell 0 0 0 0 0 0 \r\n#END\r\n");
  }
  static int Count(const std::vector<std::string>& commands, const std::string& command) {
    return static_cast<int>(std::count(commands.begin(), commands.end(), command));
  }
  bool QuitSent() const { return Count(peer.Commands(), "QUIT") > 0; }
  bool Exists(const std::string& name) const { return fs::exists(dir.file(name)); }
  std::string Log() const { return test::ReadFile(dir.file("dedarud.log")); }
  // hupa's copy of the run log, once it has run.
  std::string WaitForHupa() {
    for (int i = 0; i < 500 && !Exists("hupa-ran"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::ReadFile(dir.file("hupa-ran"));
  }

  QApplication& app = test::EnsureQtApp();
  test::TempDir dir;
  StallingSpool spool;
  test::NntpPeer peer;
  std::vector<QString> messages;
  std::vector<std::string> events;
  QTime now{12, 0};
};

class FormTest : public ShellTest {
 protected:
  FormTest() { Prepare(form); }
  TForm1 form;
};

constexpr char kStored[] = "#NOT\r\nfj.a\r\n#SUB\r\nfj.test 0 5 9 0 0 0 5 6 \r\n#END\r\n";

TEST_F(FormTest, StartUpLoadsReadStateThenSettings) {
  test::WriteFile(dir.file("dedarud"), kStored);
  test::WriteFile(dir.file("tamso.ini"), "[FORM]\r\nSTATE=1\r\n[INFO]\r\nADDR=news.example\r\n");
  form.Run.InterruptRequests = 3;
  form.Run.ScheduledStop = true;
  form.StartUpLoad();
  EXPECT_EQ(form.Label4->text(), QStringLiteral("購読しない　1"));
  EXPECT_EQ(form.Label5->text(), QStringLiteral("購読する　　1"));
  EXPECT_EQ(form.StrSortGrid1->Cell(0, 0), "fj.a");
  ASSERT_EQ(form.ListBox2->count(), 1);
  EXPECT_EQ(form.Groups.Cell(0, 3), "0");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("news.example"));
  EXPECT_TRUE(form.Form2->isVisible());
  EXPECT_EQ(form.StatusPanel[1]->text(), QStringLiteral("開始待ち"));
  EXPECT_EQ(form.Run.InterruptRequests, 0);
  EXPECT_FALSE(form.Run.ScheduledStop);
  EXPECT_TRUE(messages.empty());
  form.Form2->hide();
}

TEST_F(FormTest, CloseRunsItsStepsInOrderAndStartsHupaLast) {
  test::WriteFile(dir.file("dedarud"), kStored);
  form.StartUpLoad();
  Prepare(form);
  form.CheckBox2->setChecked(true);
  form.Nntp.Login();
  form.Pause = [this](int ms) {
    events.push_back("pause " + std::to_string(ms));
    // Logged out, the state written before the wait, the settings after it.
    EXPECT_TRUE(QuitSent());
    EXPECT_EQ(test::ReadFile(dir.file("dedarud")),
              "#NOT\r\nfj.a\r\n#SUB\r\nfj.test 0 6 0 0 0 0 6\r\n#END\r\n");
    EXPECT_FALSE(Exists("tamso.ini"));
  };
  form.close();
  EXPECT_EQ(events, (std::vector<std::string>{"pause 3000"}));
  EXPECT_FALSE(form.Timer2->isActive());
  EXPECT_TRUE(Exists("tamso.ini"));
  const std::string end = Utf8ToSjis("総受信バイト数　　受信動作無し\r\n#END   ");
  EXPECT_NE(Log().find(end), std::string::npos);
  // hupa finds the run log closed.
  EXPECT_EQ(WaitForHupa(), Log());
  // A second close request (another signal) changes nothing.
  form.close();
  EXPECT_EQ(Log().find(end), Log().rfind(end));
}

TEST_F(FormTest, CloseWithSaveOffWritesSettingsButNotTheReadState) {
  test::WriteFile(dir.file("dedarud"), kStored);
  form.StartUpLoad();
  form.CheckBox1->setChecked(false);
  form.close();
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")), kStored);
  EXPECT_NE(test::ReadFile(dir.file("tamso.ini")).find("SAVE=0\r\n"), std::string::npos);
  EXPECT_TRUE(events.empty());  // no wait either
  EXPECT_FALSE(Exists("hupa-ran"));
}

TEST_F(FormTest, HupaStartsOnlyWhenTheDialUpLayerIsInstalled) {
  form.Disconnect.pppd = dir.file("no-pppd");
  form.CheckBox2->setChecked(true);
  form.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Exists("hupa-ran"));
}

// A dedarud that is there but does not read: the user is told, and no save
// of this process (exit, menu, between groups) replaces it.
TEST_F(FormTest, UnreadableReadStateIsNeverOverwritten) {
  fs::create_symlink("/proc/self/mem", dir.file("dedarud"));
  form.StartUpLoad();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].contains(QStringLiteral("を読み込めません")))
      << messages[0].toStdString();
  EXPECT_TRUE(form.Lists.keep_file);
  form.Lists.subscribed = {"fj.new"};
  form.Lists.subscribed_count = 1;
  form.Groups.SetTableDirty();
  form.N8Click();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].contains(QStringLiteral("上書きしません")));
  form.close();
  EXPECT_EQ(messages.size(), 2u);  // said already
  EXPECT_TRUE(fs::is_symlink(dir.file("dedarud")));
  EXPECT_TRUE(events.empty());  // no wait for a save that did not happen
  EXPECT_TRUE(Exists("tamso.ini"));
}

TEST_F(FormTest, MenuSaveWritesTheStateAndHidesTheProgress) {
  test::WriteFile(dir.file("dedarud"), kStored);
  form.StartUpLoad();
  form.N8->trigger();
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")),
            "#NOT\r\nfj.a\r\n#SUB\r\nfj.test 0 6 0 0 0 0 6\r\n#END\r\n");
  EXPECT_FALSE(form.Form3->isVisible());
  EXPECT_EQ(form.ApplicationTitle(), "Tamso ver1.0");
}

TEST_F(FormTest, SignalsCloseTheWindowAsTheCloseBoxDoes) {
  form.CheckBox1->setChecked(false);
  TSignalCloser closer([this] { form.close(); });
  // Also from the mini window, where the main window is hidden.
  form.show();
  form.SpeedButton4->click();
  ASSERT_FALSE(form.isVisible());
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    raise(sig);
    QTRY_VERIFY(form.Closed);
  }
  EXPECT_EQ(Log().find("#END"), Log().rfind("#END"));
}

// A directory tamso.ini cannot hold: at a close by the user a box says it;
// at a logout (a signal) nobody would click it, so the run log keeps it and
// the close goes on to its end.
TEST_F(FormTest, ACloseByASignalLogsWhatABoxWouldSay) {
  const QString unstorable = QString::fromStdString(dir.file("r\xC3\xA9sum\xC3\xA9"));
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal);
    TForm1 f;
    Prepare(f);
    f.CheckBox1->setChecked(false);
    f.Edit4->setText(unstorable);
    messages.clear();
    fs::remove(dir.file("dedarud.log"));
    TSignalCloser closer([&f] { f.CloseUnattended(); });
    if (signal) {
      raise(SIGTERM);
      QTRY_VERIFY(f.Closed);
    } else {
      f.close();
    }
    EXPECT_EQ(messages.size(), signal ? 0u : 1u);
    const std::string log = Log();
    EXPECT_EQ(log.find(Utf8ToSjis("このディレクトリ名は設定ファイルに保存できません")) !=
                  std::string::npos,
              signal)
        << SjisToUtf8(log);
    EXPECT_NE(log.find("#END"), std::string::npos);
    EXPECT_TRUE(Exists("tamso.ini"));
  }
}

// NZB読込 refuses such a directory as the start button does, instead of
// fetching into the one stored before.
TEST_F(FormTest, NzbDownloadRefusesADirectoryTheSettingsCannotHold) {
  form.Edit4->setText(QString::fromStdString(dir.file("r\xC3\xA9sum\xC3\xA9")));
  test::WriteFile(dir.file("a.nzb"), "<nzb/>");
  EXPECT_FALSE(form.FetchNzbFiles({dir.file("a.nzb")}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].contains(QStringLiteral("別のディレクトリを指定してください")));
  EXPECT_TRUE(peer.Commands().empty());
}

// The scheduler, minute by minute.
struct TickCase {
  int set_hour, set_minute, hour, minute;
  bool connected, stop, force;
};

void PrintTo(const TickCase& c, std::ostream* os) {
  *os << c.set_hour << ":" << c.set_minute << " at " << c.hour << ":" << c.minute
      << (c.connected ? " connected" : "");
}

class TickTest : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickTest, StopAndForce) {
  const TickCase& c = GetParam();
  const SchedulerTick t = ScheduleTick(c.set_hour, c.set_minute, c.hour, c.minute, c.connected);
  EXPECT_EQ(t.request_stop, c.stop);
  EXPECT_EQ(t.force, c.force);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, TickTest,
    ::testing::Values(
        TickCase{7, 55, 7, 54, true, false, false}, TickCase{7, 55, 7, 55, true, true, false},
        TickCase{7, 55, 7, 55, false, true, false}, TickCase{7, 55, 7, 58, true, false, false},
        TickCase{7, 55, 7, 59, true, false, true}, TickCase{7, 55, 7, 59, false, false, false},
        TickCase{7, 55, 8, 0, true, false, true}, TickCase{23, 55, 23, 56, true, false, false},
        TickCase{23, 55, 23, 59, true, false, true}, TickCase{23, 55, 0, 0, true, false, false},
        TickCase{23, 56, 23, 59, true, false, false}, TickCase{23, 56, 0, 2, true, false, false},
        // Ticked long after the set time: the first connected tick forces.
        TickCase{3, 0, 12, 0, true, false, true}));

TEST_F(FormTest, TimerRequestsTheStopAtTheSetMinute) {
  form.SpinEdit1->setValue(7);
  form.SpinEdit2->setValue(55);
  now = QTime(7, 55, 10);
  form.Timer1Timer();  // not ticked: nothing
  EXPECT_EQ(form.Run.InterruptRequests, 0);
  form.CheckBox2->setChecked(true);
  form.Run.InterruptRequests = 1;  // the interrupt button was pressed too
  form.Timer1Timer();
  EXPECT_EQ(form.Run.InterruptRequests, 2);
  EXPECT_TRUE(form.Run.ScheduledStop);
  now = QTime(7, 56);
  form.Timer1Timer();
  EXPECT_EQ(form.Run.InterruptRequests, 2);
  EXPECT_TRUE(form.Run.ScheduledStop);  // for the rest of the program's life
}

TEST_F(FormTest, ForcedDisconnectOnlyWithAConnectedClient) {
  form.CheckBox2->setChecked(true);
  form.SpinEdit1->setValue(7);
  form.SpinEdit2->setValue(55);
  now = QTime(7, 59, 30);
  form.Timer1Timer();
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(form.Timer1->isActive());

  form.Nntp.Login();
  form.Timer1Timer();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], QStringLiteral("強制切断しました。07:59:30"));
  EXPECT_FALSE(form.Timer1->isActive());
  WaitForHupa();
  EXPECT_TRUE(Exists("hupa-ran"));
  EXPECT_FALSE(form.Closed);  // Tamso itself runs on
  EXPECT_FALSE(QuitSent());   // nor logs out
  // A click on the box, either way, arms the scheduler again.
  form.CheckBox2->click();
  EXPECT_TRUE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 60000);
}

// The set minute comes during a run: the run stops at its next article, the
// window closes and saves, and hupa starts after the run log's last line.
TEST_F(FormTest, ScheduledStopEndsARunAndStartsHupa) {
  WriteSettingsForPeer("AUTO=1\r\nHOUR=7\r\nMINS=55\r\n");
  form.StartUpLoad();
  ASSERT_TRUE(form.CheckBox2->isChecked());
  EXPECT_TRUE(messages.empty());
  now = QTime(7, 55);
  spool.stall_body = 2;  // the minute comes while the second article is awaited
  spool.stall = 500ms;
  bool ticked = false;
  form.Nntp.Pump = [&] {
    if (!ticked && form.Run.CurrentArticle == 2) {
      ticked = true;
      form.Timer1Timer();
    }
    form.ProcessEvents();
  };
  EXPECT_EQ(form.Button5Click(), RunOutcome::kClosing);
  EXPECT_TRUE(form.Closed);
  EXPECT_TRUE(form.Groups.IsArticleDone(0, 2));  // the article under way is finished
  EXPECT_FALSE(form.Groups.IsArticleDone(0, 3));
  EXPECT_NE(test::ReadFile(dir.file("dedarud")).find("tamso.shell 3 2 "), std::string::npos);
  const std::string seen_by_hupa = WaitForHupa();
  EXPECT_EQ(seen_by_hupa, Log());
  EXPECT_EQ(seen_by_hupa.substr(seen_by_hupa.rfind("#END")).size(), 28u);
}

TEST_F(FormTest, TickingTheBoxWarnsOfEachMissingFile) {
  const QString check = QStringLiteral("\nこのままでは自動切断できません。確認してください。");
  form.Disconnect = {dir.file("no-pppd"), dir.file("no-hupa")};
  form.CheckBox2->setChecked(true);
  ASSERT_EQ(messages.size(), 2u);
  // Each names the place it looked.
  EXPECT_EQ(messages[0], QStringLiteral("pppd がありません（") +
                             QString::fromStdString(dir.file("no-pppd")) +
                             QStringLiteral("）。") + check);
  EXPECT_EQ(messages[1], QStringLiteral("hupa がありません（") +
                             QString::fromStdString(dir.file("no-hupa")) +
                             QStringLiteral("）。") + check);
  EXPECT_TRUE(form.CheckBox2->isChecked());
  form.CheckBox2->setChecked(false);
  EXPECT_EQ(messages.size(), 2u);
  form.Disconnect = {dir.file("pppd"), dir.file("no-hupa")};
  form.CheckBox2->setChecked(true);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[2].startsWith(QStringLiteral("hupa がありません")));
}

TEST_F(FormTest, LoadingTheSettingsRunsTheBoxChecks) {
  test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nAUTO=1\r\n");
  form.Disconnect.hupa = dir.file("no-hupa");
  form.StartUpLoad();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].startsWith(QStringLiteral("hupa がありません")));
}

// The program block: "S" runs before the main window first shows.
struct ArgsCase {
  std::vector<std::string> args;
  bool runs;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << "args";
  for (const auto& a : c.args) *os << " " << a;
}

class ProgramTest : public ShellTest, public ::testing::WithParamInterface<ArgsCase> {
 protected:
  ProgramTest() {
    WriteSettingsForPeer();
    Prepare(form);
  }
  TamsoProgram program;
  TForm1& form = *program.Form1;
};

TEST_P(ProgramTest, CommandLineRun) {
  bool pumped = false;
  form.Nntp.Pump = [&] {
    pumped = true;
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(program.Form4->isVisible());
    form.ProcessEvents();
  };
  ASSERT_TRUE(program.Start(GetParam().args));
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(pumped, GetParam().runs);
  EXPECT_EQ(peer.Connections(), GetParam().runs ? 1 : 0);
  const std::string log = Log();
  // Loaded first: the group block follows the start line.
  ASSERT_EQ(log.rfind("#START", 0), 0u);
  EXPECT_EQ(log.find("tamso.shell(0)") != std::string::npos, GetParam().runs) << log;
  EXPECT_EQ(form.Groups.Cell(0, 2), GetParam().runs ? "3" : "0");
}

INSTANTIATE_TEST_SUITE_P(Args, ProgramTest,
                         ::testing::Values(ArgsCase{{"S"}, true}, ArgsCase{{"S", "x"}, true},
                                           ArgsCase{{"s"}, false}, ArgsCase{{}, false},
                                           ArgsCase{{"x", "S"}, false}));

// SIGTERM while the run from the command line waits for an article: the run
// lets go, the shutdown saves, and the program ends without its event loop.
TEST_F(ProgramTest, SigtermDuringTheRunSavesAndEnds) {
  spool.stall_body = 3;
  TSignalCloser closer([this] { form.close(); });
  bool sent = false;
  form.Nntp.Pump = [&] {
    if (!sent && form.Run.CurrentArticle == 3) {  // waiting for the third
      sent = true;
      raise(SIGTERM);
    }
    form.ProcessEvents();
  };
  ASSERT_TRUE(program.Start({"S"}));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(form.Closed);
  EXPECT_EQ(program.Exec(), 0);  // at once
  EXPECT_FALSE(form.isVisible());
  const std::string saved = test::ReadFile(dir.file("dedarud"));
  EXPECT_NE(saved.find("tamso.shell 3 2 "), std::string::npos) << saved;
  EXPECT_EQ(events, (std::vector<std::string>{"pause 3000"}));
  const std::string log = Log();
  EXPECT_EQ(log.find("#END"), log.rfind("#END"));
  EXPECT_EQ(log.substr(log.rfind("\r\n", log.size() - 3) + 2, 4), "#END");
}

}  // namespace
}  // namespace tamso
