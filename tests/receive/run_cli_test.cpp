// tamso-run as cron starts it: a copy of the program in a directory with its
// files, talking to the scripted news server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "receive/faulty_spool.h"
#include "state/instance_lock.h"
#include "state/sjis.h"
#include "tamso_config.h"

extern char** environ;

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::NewsSpool;
using test::PeerStep;
using test::PeerSteps;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

Lines Uu(const std::string& name, size_t lines) {
  Lines body{"begin 644 " + name};
  for (size_t i = 0; i < lines; ++i) body.push_back("M" + std::string(60, char('!' + i % 60)));
  body.push_back("`");
  body.push_back("end");
  return body;
}

struct Result {
  int exit = -1;
  std::string err;
  std::string out;
};

class TamsoRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.SetResponder(&spool);
    program = dir.file("tamso-run");
    fs::copy_file(TAMSO_RUN_BINARY, program);
    for (int n = 1; n <= 3; ++n)
      spool.AddArticle("fj.test", n,
                       {{"Path: p", "Subject: f" + std::to_string(n), "From: a@b"},
                        Uu("f" + std::to_string(n) + ".bin", 300)});
    WriteIni(std::to_string(peer.port()));
    test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\nfj.test 0 0 0 0 0 0\r\n#END\r\n");
  }
  void WriteIni(const std::string& port) {
    test::WriteFile(dir.file("tamso.ini"), "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + port +
                                               "\r\nOUTD=" + dir.str() + "out\r\nWRKD=" +
                                               dir.str() + "work\r\n");
  }
  // Runs the program (through bash when `shell` sets limits first), in a
  // UTF-8 locale or, as cron does, with no locale at all.
  Result Run(Lines args, const std::string& shell = "", bool no_locale = false) {
    Lines argv;
    if (shell.empty()) {
      argv.push_back(program);
      argv.insert(argv.end(), args.begin(), args.end());
    } else {
      argv = {"/bin/bash", "-c", shell + "; exec '" + program + "'"};
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env_strings = {"HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + dir.str()};
    if (!no_locale) env_strings.push_back("LC_ALL=C.UTF-8");
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t id = 0;
    EXPECT_EQ(posix_spawn(&id, cargv[0], &actions, nullptr, cargv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pid = id;
    int status = 0;
    waitpid(id, &status, 0);
    pid = 0;
    Result r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = test::ReadFile(dir.file("stderr"));
    r.out = test::ReadFile(dir.file("stdout"));
    return r;
  }
  std::string Out(const std::string& name) const { return dir.file("out/" + name); }

  test::FaultySpool spool;
  test::NntpPeer peer;
  test::TempDir dir;
  std::string program;
  std::atomic<pid_t> pid{0};
};

TEST_F(TamsoRunTest, CompletePassThenNothingToFetch) {
  Result r = Run({});
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_TRUE(fs::exists(Out(f))) << f;
  EXPECT_NE(r.err.find("NNTP切断済  受信終了  再受信可能"), std::string::npos) << r.err;
  EXPECT_NE(test::ReadFile(dir.file("dedarud")).find("fj.test 3 3 3 0 0 0 3\r\n"),
            std::string::npos);
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_TRUE(log.starts_with("#START ")) << log;
  EXPECT_NE(log.find(Utf8ToSjis("        読込記事数  3\r\n")), std::string::npos);
  EXPECT_NE(log.find("\r\n#END   "), std::string::npos);

  r = Run({});
  EXPECT_EQ(r.exit, 0) << r.err;
  int heads = 0;
  for (const auto& c : peer.Commands()) heads += c.starts_with("HEAD");
  EXPECT_EQ(heads, 3);
}

TEST_F(TamsoRunTest, WithoutALocaleTextIsUtf8AndThePassIsAccountedFor) {
  // Under cron: no LANG, no LC_*; the C locale's ASCII has no Japanese.
  const Result r = Run({}, "", true);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("NNTP切断済  受信終了  再受信可能"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("??"), std::string::npos) << r.err;
  // The account of the pass: a line per file written.
  EXPECT_NE(r.err.find("今回の受信: ファイル 3 件、不一致 0 件、分割待ち 0 件"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("書込　 " + Out("f2.bin")), std::string::npos) << r.err;
  // A pass shorter than a counted second still received bytes.
  const std::string log = test::ReadFile(dir.file("dedarud.log"));
  EXPECT_NE(log.find(Utf8ToSjis("総受信バイト数　Total=")), std::string::npos) << SjisToUtf8(log);
  EXPECT_EQ(log.find(Utf8ToSjis("受信動作無し")), std::string::npos);
}

TEST_F(TamsoRunTest, TlsFromTheSettingsFileRefusesAnUnknownCertificateWithItsFingerprint) {
  const test::TestCertificate self = test::SelfSigned();
  peer.UseTls(self);
  const std::string ini = test::ReadFile(dir.file("tamso.ini"));  // ends in [INFO]
  test::WriteFile(dir.file("tamso.ini"), ini + "TLS=1\r\n");
  Result r = Run({});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find(self.fingerprint), std::string::npos) << r.err;
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(self.fingerprint), std::string::npos);

  test::WriteFile(dir.file("tamso.ini"), ini + "TLS=1\r\nTLSPIN=" + self.fingerprint + "\r\n");
  r = Run({});
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_TRUE(fs::exists(Out(f))) << f;
}

TEST_F(TamsoRunTest, RestartsAfterADroppedConnection) {
  bool once = false;
  spool.fault = [&](const test::Command& c) -> std::optional<PeerSteps> {
    if (once || c.verb != "BODY" || c.article != 2) return std::nullopt;
    once = true;
    return PeerSteps{PeerStep::Send("222 2 <x>\r\nM!!!!"), PeerStep::Reset()};
  };
  const Result r = Run({});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::exists(Out("f3.bin")));
  EXPECT_GE(peer.Connections(), 2);
}

TEST_F(TamsoRunTest, SigtermStopsAfterTheArticleAndSavesTheReadState) {
  // The signal comes while the server sends the body of 2; the program is
  // then on article 1 or 2 (its commands go out ahead) and finishes it.
  spool.fault = [&](const test::Command& c) -> std::optional<PeerSteps> {
    if (c.verb != "BODY" || c.article != 2) return std::nullopt;
    kill(pid, SIGTERM);
    PeerSteps steps = spool.NewsSpool::OnCommand(c.line);
    steps.insert(steps.begin() + 1, PeerStep::Pause(300ms));
    return steps;
  };
  const Result r = Run({});
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.err.find("再開待ち"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(Out("f1.bin")));
  EXPECT_FALSE(fs::exists(Out("f3.bin")));
  const std::string last = fs::exists(Out("f2.bin")) ? "2" : "1";
  EXPECT_NE(test::ReadFile(dir.file("dedarud")).find("fj.test 3 " + last + " "),
            std::string::npos)
      << test::ReadFile(dir.file("dedarud"));
}

TEST_F(TamsoRunTest, FailedWriteExitsWithFiveNamingTheFile) {
  // 16 KB per file: the second article's 18 KB file does not fit.
  spool.AddArticle("fj.test", 4, {{"Path: p", "Subject: big"}, Uu("big.bin", 400)});
  const Result r = Run({}, "trap '' XFSZ; ulimit -f 16");
  EXPECT_EQ(r.exit, 5) << r.err;
  EXPECT_NE(r.err.find(Out("big.bin") + " に書き込めません"), std::string::npos) << r.err;
  EXPECT_NE(test::ReadFile(dir.file("dedarud")).find("fj.test 4 3 4 0 0 0 3\r\n"),
            std::string::npos)
      << test::ReadFile(dir.file("dedarud"));
}

TEST_F(TamsoRunTest, ExitCodesOfRunsThatCannotStart) {
  Result r = Run({"--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("usage: tamso-run")) << r.out;
  r = Run({"--bogus"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("usage: tamso-run"), std::string::npos);

  WriteIni("1");  // nothing listens there
  r = Run({});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("NNTP FALSE  ログイン失敗"), std::string::npos) << r.err;

  fs::remove(dir.file("dedarud"));
  r = Run({});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("購読するニュースグループが未指定です。"), std::string::npos) << r.err;
}

// The window program holds the same lock: tamso-run then touches no file.
TEST_F(TamsoRunTest, AnotherTamsoRunningExitsWithFour) {
  InstanceLock window;
  ASSERT_EQ(window.Acquire("Tamso1998", dir.str()), InstanceLock::kAcquired);
  const std::string before = test::ReadFile(dir.file("dedarud"));
  Result r = Run({});
  EXPECT_EQ(r.exit, 4) << r.err;
  EXPECT_NE(r.err.find("running already"), std::string::npos) << r.err;
  EXPECT_TRUE(peer.Commands().empty());
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")), before);
  EXPECT_FALSE(fs::exists(dir.file("dedarud.log")));
  window.Release();
  EXPECT_EQ(Run({}).exit, 0);
}

// An installed tamso-run (no tamso.ini beside it, outside the build tree):
// set up from nothing without the window, then a pass with a login.
TEST_F(TamsoRunTest, HeadlessSetUpKeepsFilesUnderTheUsersDirectories) {
  fs::create_directories(dir.file("bin"));
  program = dir.file("bin/tamso-run");
  fs::copy_file(TAMSO_RUN_BINARY, program);
  spool.RequireLogin("me", "s3cr3t");
  test::WriteFile(dir.file("pw"), "s3cr3t\n");
  Result r = Run({"--server", "127.0.0.1", "--port", std::to_string(peer.port()), "--tls", "off",
                  "--user", "me", "--password-file", dir.file("pw"), "--output", dir.file("out"),
                  "--work", dir.file("work"), "--subscribe", "fj.test", "--subscribe", "fj.other",
                  "--unsubscribe", "fj.other", "--show"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(peer.Commands().empty());
  EXPECT_NE(r.err.find("login me (password set)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("subscribed fj.test\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("subscribed fj.other"), std::string::npos) << r.err;

  const std::string config = dir.file(".config/tamso/");
  const std::string state = dir.file(".local/state/tamso/");
  for (const std::string& d : {config, state}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  const std::string ini = test::ReadFile(config + "tamso.ini");
  EXPECT_NE(ini.find("ADDR=127.0.0.1\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("USER=me\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("s3cr3t"), std::string::npos) << ini;
  struct stat st {};
  ASSERT_EQ(::stat((config + "tamso.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  r = Run({});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_TRUE(fs::exists(Out(f))) << f;
  EXPECT_NE(test::ReadFile(state + "dedarud").find("fj.test 3 3 3 0 0 0 3\r\n"),
            std::string::npos);
  EXPECT_TRUE(test::ReadFile(state + "dedarud.log").starts_with("#START "));
  for (const char* f : {"tamso.ini", "dedarud", "dedarud.log"})
    EXPECT_FALSE(fs::exists(dir.file(std::string("bin/") + f))) << f;
}

TEST_F(TamsoRunTest, BadSetUpOptionsChangeNothing) {
  const std::string ini = test::ReadFile(dir.file("tamso.ini"));
  const std::string state = test::ReadFile(dir.file("dedarud"));
  const std::vector<Lines> cases = {
      {"--password", "secret"},     {"--password=secret"},       {"--port", "0"},
      {"--port", "119x"},           {"--tls", "maybe"},          {"--subscribe", "a b"},
      {"--server"},                 {"--unsubscribe", "fj.none"}, {"--password-file", "/nonexistent"},
  };
  for (const Lines& args : cases) {
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::ReadFile(dir.file("tamso.ini")), ini);
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")), state);
  EXPECT_TRUE(peer.Commands().empty());
}

TEST_F(TamsoRunTest, VersionIsTheProjectsVersion) {
  const Result r = Run({"--version"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "tamso-run " TAMSO_VERSION "\n");
}

}  // namespace
}  // namespace tamso
