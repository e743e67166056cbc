#include "hupa/Ras.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/tempdir.h"

extern char** environ;

namespace hupa {
namespace {

namespace fs = std::filesystem;
using tamso::test::TempDir;
using tamso::test::WriteFile;

pid_t Spawn(const std::string& program, std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env), 0);
  return pid;
}

// The program with no arguments, its standard error into `err`.
pid_t SpawnTo(const std::string& program, char** env, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// 0 while running; else the signal that ended it, or -1 for a normal exit.
int EndedBy(pid_t pid, bool wait = true) {
  int status = 0;
  if (waitpid(pid, &status, wait ? 0 : WNOHANG) == 0) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Stand-ins for pppd: a copy of sleep named pppd, so that the kernel calls
// it "pppd" as it would the real one.
class RasTest : public ::testing::Test {
 protected:
  RasTest() {
    fs::create_directory(run);
    fs::copy_file("/bin/sleep", dir.file("pppd"));
  }
  ~RasTest() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t StartPppd() { return Keep(Spawn(dir.file("pppd"), {"60"})); }
  pid_t StartOther() { return Keep(Spawn("/bin/sleep", {"60"})); }
  pid_t Keep(pid_t pid) {
    started.push_back(pid);
    return pid;
  }
  void PidFile(const std::string& name, const std::string& text) {
    WriteFile(run + "/" + name, text);
  }
  void Reaped(pid_t pid) { std::erase(started, pid); }

  TempDir dir;
  std::string run = dir.file("run");
  std::vector<pid_t> started;
};

TEST_F(RasTest, EveryPppdGetsSigtermAndAPause) {
  const pid_t a = StartPppd(), b = StartPppd();
  PidFile("ppp0.pid", std::to_string(a) + "\nppp0\n");
  PidFile("ppp-provider.pid", std::to_string(a) + "\n");  // the same pppd by its link name
  PidFile("ppp1.pid", std::to_string(b) + "\nppp1\n");
  int pauses = 0;
  EXPECT_EQ(HangUpAll(run, [&] { ++pauses; }), 2);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(EndedBy(a), SIGTERM);
  EXPECT_EQ(EndedBy(b), SIGTERM);
  Reaped(a);
  Reaped(b);
}

TEST_F(RasTest, StaleAndForeignPidFilesHarmNothing) {
  const pid_t other = StartOther();  // took over the number of a pppd that died
  const pid_t pppd = StartPppd();
  pid_t gone = Spawn("/bin/true", {});
  waitpid(gone, nullptr, 0);
  PidFile("ppp0.pid", std::to_string(other) + "\n");
  PidFile("ppp1.pid", std::to_string(gone) + "\n");
  // Numbers that would reach a whole process group, every process, or init.
  int n = 2;
  for (const char* text : {"0\n", "1\n", "-1\n", "", "12ab\n", " 1\n", "99999999999\n"})
    PidFile("ppp" + std::to_string(n++) + ".pid", text);
  PidFile("vpn.pid", std::to_string(pppd) + "\n");  // not a pppd pid file
  PidFile("ppp6.lock", std::to_string(pppd) + "\n");
  std::vector<RasConn> conns;
  ASSERT_TRUE(RasEnumConnections(run, conns));
  EXPECT_TRUE(conns.empty());
  int pauses = 0;
  EXPECT_EQ(HangUpAll(run, [&] { ++pauses; }), 0);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(EndedBy(other, false), 0);
  EXPECT_EQ(EndedBy(pppd, false), 0);
}

TEST_F(RasTest, ANumberReusedAfterTheEnumerationIsNotSignalled) {
  const pid_t other = StartOther();
  EXPECT_FALSE(RasHangUp({other, "ppp0.pid"}));
  EXPECT_EQ(EndedBy(other, false), 0);
}

TEST_F(RasTest, FailedEnumerationHangsUpNothing) {
  const pid_t pppd = StartPppd();
  PidFile("ppp0.pid", std::to_string(pppd) + "\n");
  std::vector<RasConn> conns{{pppd, "x"}};
  EXPECT_FALSE(RasEnumConnections(run + "/missing", conns));
  EXPECT_TRUE(conns.empty());
  int pauses = 0;
  EXPECT_EQ(HangUpAll(run + "/missing", [&] { ++pauses; }), 0);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(EndedBy(pppd, false), 0);
}

#ifdef HUPA_EXE
// With a display the window follows the hang-up; without one (a logout, a
// session already gone) the hang-up alone, and still a clean end.
TEST_F(RasTest, TheProgramHangsUpWithAndWithoutADisplay) {
  for (const char* platform : {"QT_QPA_PLATFORM=offscreen", ""}) {
    SCOPED_TRACE(platform);
    const pid_t pppd = StartPppd();
    PidFile("ppp0.pid", std::to_string(pppd) + "\nppp0\n");
    std::vector<std::string> env_text{"HUPA_PID_DIR=" + run};
    if (*platform) env_text.emplace_back(platform);
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HUPA_PID_DIR=") && !v.starts_with("QT_QPA_PLATFORM=") &&
          !v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY="))
        env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t hupa = SpawnTo(HUPA_EXE, env.data(), dir.file("err"));
    EXPECT_EQ(EndedBy(pppd), SIGTERM);
    Reaped(pppd);
    int status = 0;
    ASSERT_EQ(waitpid(hupa, &status, 0), hupa);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Three seconds for the line to go down (then the window for a second).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(tamso::test::ReadFile(dir.file("err")).find("1 本切断しました"), std::string::npos);

    // Nothing to hang up: said so, not "disconnecting".
    fs::remove(run + "/ppp0.pid");
    const pid_t idle = SpawnTo(HUPA_EXE, env.data(), dir.file("err"));
    ASSERT_EQ(waitpid(idle, &status, 0), idle);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(tamso::test::ReadFile(dir.file("err")).find("切断する回線はありません"),
              std::string::npos);
  }
}
#endif

}  // namespace
}  // namespace hupa
