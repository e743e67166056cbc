// The single-instance guard: the component, the raise request, and two real
// starts of the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/qt_app.h"
#include "common/tempdir.h"
#include "shell/main_window.h"
#include "shell/stalling_spool.h"
#include "state/filehelpers.h"
#include "state/instance_lock.h"
#include "state/sjis.h"

extern char** environ;

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    fs::create_directory(rt);
    fs::permissions(rt, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  }
  ~InstanceTest() override { ClearTerminateRequest(); }

  QApplication& app = test::EnsureQtApp();
  test::TempDir dir;
  std::string rt = dir.file("rt");
};

TEST_F(InstanceTest, OneComponentPerProcess) {
  auto first = std::make_unique<TSingleInstance>();
  EXPECT_EQ(first->UniqueName.rfind("Ident", 0), 0u);
  EXPECT_EQ(first->ErrorMessage, Utf8ToSjis("すでに起動されています"));
  try {
    TSingleInstance second;
    FAIL() << "a second component";
  } catch (const EMultiSingleInstance& e) {
    EXPECT_STREQ(e.what(), "Only single component allowed");
  }
  first.reset();
  EXPECT_NO_THROW(TSingleInstance());
}

struct DupCase {
  TDupInstAction action;
  bool throws;
};

class DuplicateTest : public InstanceTest, public ::testing::WithParamInterface<DupCase> {};

TEST_P(DuplicateTest, NameHeldElsewhere) {
  InstanceLock other;
  ASSERT_EQ(other.Acquire("Xleay80"), InstanceLock::kAcquired);
  TSingleInstance c;
  c.UniqueName = "Xleay80";
  c.DupInstAction = GetParam().action;
  c.ErrorMessage = "busy";
  int duplicates = 0;
  c.OnDuplicate = [&](TSingleInstance&) {
    ++duplicates;
    EXPECT_FALSE(TerminateRequested());  // called first
  };
  if (GetParam().throws) {
    try {
      c.Loaded();
      FAIL() << "no exception";
    } catch (const EMultiAppInstance& e) {
      EXPECT_STREQ(e.what(), "busy");
    }
    EXPECT_FALSE(TerminateRequested());
  } else {
    c.Loaded();
    EXPECT_TRUE(TerminateRequested());
  }
  EXPECT_EQ(duplicates, 1);
  EXPECT_FALSE(c.Holds());
}

INSTANTIATE_TEST_SUITE_P(Actions, DuplicateTest,
                         ::testing::Values(DupCase{diActivateFirst, false},
                                           DupCase{diException, true},
                                           DupCase{diTerminate, false}));

TEST_F(InstanceTest, FreeNameIsHeldUntilTheComponentGoes) {
  {
    TSingleInstance c;
    c.UniqueName = "Xleay80";
    c.OnDuplicate = [](TSingleInstance&) { FAIL(); };
    c.Loaded();
    EXPECT_TRUE(c.Holds());
    EXPECT_FALSE(TerminateRequested());
    InstanceLock probe;
    EXPECT_EQ(probe.Acquire("Xleay80"), InstanceLock::kHeld);
  }
  InstanceLock probe;
  EXPECT_EQ(probe.Acquire("Xleay80"), InstanceLock::kAcquired);
}

// A process that holds only the main window's name still stops a new start.
TEST_F(InstanceTest, MainWindowWarnsOfADuplicate) {
  InstanceLock other;
  ASSERT_EQ(other.Acquire("Xleay80"), InstanceLock::kAcquired);
  TForm1 form;
  std::vector<QString> messages;
  form.Message = [&](QMessageBox::Icon icon, const QString& text) {
    EXPECT_EQ(icon, QMessageBox::Warning);
    messages.push_back(text);
  };
  form.CreateSingleInstance();
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("二重起動禁止")});
  EXPECT_TRUE(TerminateRequested());
}

TEST_F(InstanceTest, ALaterStartRaisesTheFirst) {
  int raised = 0;
  TActivationServer server([&] { ++raised; });
  ASSERT_TRUE(server.Listen());
  EXPECT_TRUE(FindFirstInstance());
  QTRY_COMPARE(raised, 1);
  // The process-wide guard asks too when it finds the name held.
  InstanceLock other;
  ASSERT_EQ(other.AcquireForStateFiles("Tamso1998"), InstanceLock::kAcquired);
  EXPECT_FALSE(CheckSingleInstance("Tamso1998", true));
  EXPECT_TRUE(TerminateRequested());
  QTRY_COMPARE(raised, 2);
}

TEST_F(InstanceTest, NoFirstInstanceToRaise) { EXPECT_FALSE(FindFirstInstance()); }

// tamso-run holds the files: nothing comes forward, and the start says who.
TEST_F(InstanceTest, AProgramWithoutAWindowIsNamed) {
  InstanceLock other;
  ASSERT_EQ(other.AcquireForStateFiles("Tamso1998"), InstanceLock::kAcquired);
  const std::string lock = StateDirectory() + "Tamso1998.lock";
  // What the holder wrote: this test's program and process.
  EXPECT_EQ(InstanceLock::Holder("Tamso1998", StateDirectory()),
            InstanceLock::HolderProgram("Tamso1998", StateDirectory()) + " (PID " +
                std::to_string(getpid()) + ")");
  test::WriteFile(lock, "4242 tamso-run\n");
  int raised = 0;
  TActivationServer server([&] { ++raised; });
  ASSERT_TRUE(server.Listen());
  std::string refusal;
  EXPECT_FALSE(CheckSingleInstance("Tamso1998", true, &refusal));
  EXPECT_TRUE(TerminateRequested());
  EXPECT_NE(refusal.find("tamso-run (PID 4242)"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(lock), std::string::npos) << refusal;
  QTest::qWait(100);
  EXPECT_EQ(raised, 0);
  // Text that is no holder's line is not shown.
  test::WriteFile(lock, "\x1b[2J 12\n");
  EXPECT_EQ(InstanceLock::Holder("Tamso1998", StateDirectory()), "");
}

// The real program, copied so that its files lie in a directory of the
// test's own.
class TwoStartsTest : public InstanceTest {
 protected:
  TwoStartsTest() {
    fs::copy_file(TAMSO_EXE, dir.file("tamso"));
    env_text = {"XDG_RUNTIME_DIR=" + rt, "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("QT_QPA_PLATFORM="))
        env_text.emplace_back(v);
    }
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
  }
  ~TwoStartsTest() override {
    for (pid_t pid : running) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  pid_t Start(std::vector<std::string> args = {}) {
    std::string exe = dir.file("tamso");
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    running.push_back(pid);
    return pid;
  }
  // The exit status, or -1 when the process is still running after `limit`.
  int WaitEnd(pid_t pid, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    std::erase(running, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const { return test::ReadFile(dir.file("dedarud.log")); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Up and loaded: the start line is written after the guard.
  bool WaitStarted() {
    for (int i = 0; i < 1500; ++i) {
      if (Log().find("#START") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Contents and modification times of the files a start could touch.
  std::vector<std::string> Snapshot() const {
    std::vector<std::string> s;
    for (const char* name : {"dedarud", "tamso.ini", "dedarud.log"}) {
      struct stat st {};
      stat(dir.file(name).c_str(), &st);
      s.push_back(test::ReadFile(dir.file(name)) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
    }
    return s;
  }

  std::vector<std::string> env_text;
  std::vector<char*> env;
  std::vector<pid_t> running;
};

TEST_F(TwoStartsTest, SecondStartTouchesNoFileAndSigtermSavesTheFirst) {
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n#SUB\r\nfj.test 0 5 9 0 0 0 5 6 \r\n#END\r\n");
  test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nADDR=news.example\r\n");
  test::WriteFile(dir.file("dedarud.log"), "old\r\n");
  const pid_t first = Start();
  ASSERT_TRUE(WaitStarted());
  const auto before = Snapshot();
  EXPECT_EQ(WaitEnd(Start()), 0);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(WaitEnd(first, 0ms), -1);  // still running

  // A desktop shutdown: the first one saves its state and ends.
  kill(first, SIGTERM);
  EXPECT_EQ(WaitEnd(first), 0);
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")),
            "#NOT\r\n\r\n#SUB\r\nfj.test 0 6 0 0 0 0 6\r\n#END\r\n");
  const std::string log = Log();
  EXPECT_EQ(log.rfind("old\r\n#START ", 0), 0u) << log;
  EXPECT_EQ(Count(log, "#START"), 1u);
  EXPECT_EQ(Count(log, "#END"), 1u);
  EXPECT_NE(log.find(Utf8ToSjis("総受信バイト数　　受信動作無し\r\n#END   ")), std::string::npos);
  EXPECT_NE(test::ReadFile(dir.file("tamso.ini")).find("ADDR=news.example"), std::string::npos);
}

TEST_F(TwoStartsTest, TwoStartsAtOnceLeaveOneRunning) {
  test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nSAVE=0\r\n");
  const pid_t a = Start(), b = Start();
  // One ends by itself at once; the other runs until it is told to end.
  pid_t ended = 0;
  for (int i = 0; i < 1500 && !ended; ++i) {
    for (pid_t p : {a, b})
      if (!ended && WaitEnd(p, 0ms) == 0) ended = p;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(ended, 0);
  const pid_t survivor = ended == a ? b : a;
  ASSERT_TRUE(WaitStarted());
  EXPECT_EQ(WaitEnd(survivor, 300ms), -1);
  kill(survivor, SIGINT);
  EXPECT_EQ(WaitEnd(survivor), 0);
  EXPECT_EQ(Count(Log(), "#START"), 1u);
  EXPECT_EQ(Count(Log(), "#END"), 1u);
  EXPECT_FALSE(fs::exists(dir.file("dedarud")));  // SAVE off
}

// A desktop shutdown in the middle of a run started with "S": the run lets
// go, the state is saved and the process ends.
TEST_F(TwoStartsTest, SigtermDuringARunSavesAndEndsTheProcess) {
  test::StallingSpool spool;
  for (int n = 1; n <= 3; ++n)
    spool.AddArticle("tamso.shell", n, {{"Subject: article " + std::to_string(n)}, {"text"}});
  spool.stall_body = 3;
  test::NntpPeer peer;
  peer.SetResponder(&spool);
  test::WriteFile(dir.file("tamso.ini"),
                  "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + std::to_string(peer.port()) +
                      "\r\nOUTD=" + dir.file("out") + "\r\nWRKD=" + dir.file("work") +
                      "\r\n[DECO]\r\nDSIZ=0\r\n");
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n#SUB\r\ntamso.shell 0 0 0 0 0 0 \r\n#END\r\n");
  const pid_t tamso = Start({"S"});
  auto bodies = [&] {
    size_t n = 0;
    for (const auto& c : peer.Commands()) n += c == "BODY" || c.starts_with("BODY ");
    return n;
  };
  for (int i = 0; i < 1500 && bodies() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(bodies(), 3u);
  // Bodies may be asked for ahead; the first two are small and done long
  // before the third's answer comes.
  std::this_thread::sleep_for(500ms);
  kill(tamso, SIGTERM);
  EXPECT_EQ(WaitEnd(tamso, 8s), 0);  // not after the stall
  const std::string saved = test::ReadFile(dir.file("dedarud"));
  EXPECT_NE(saved.find("tamso.shell 3 2 "), std::string::npos) << saved;
  const std::string log = Log();
  EXPECT_EQ(Count(log, "#END"), 1u);
  EXPECT_EQ(log.substr(log.rfind("#END")).size(), 28u) << log;  // the last line
  peer.SetResponder(nullptr);
}

}  // namespace
}  // namespace tamso
