// tamso-run as cron starts it: a copy of the program in a directory with its
// files, talking to the scripted news server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "common/test_certs.h"
#include "receive/faulty_spool.h"
#include "receive/uuencode.h"
#include "state/instance_lock.h"
#include "state/readstate.h"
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

// Name -> contents of the files in a directory (none when it is missing).
std::map<std::string, std::string> FilesIn(const std::string& path) {
  std::map<std::string, std::string> all;
  if (fs::is_directory(path))
    for (const auto& e : fs::directory_iterator(path))
      all[e.path().filename().string()] = test::ReadFile(e.path().string());
  return all;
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
    return RunIn(args, shell, no_locale, dir.str());
  }
  // The same with XDG_RUNTIME_DIR set to `runtime`, or unset when empty.
  Result RunIn(Lines args, const std::string& shell, bool no_locale, const std::string& runtime) {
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
    std::vector<std::string> env_strings = {"HOME=" + dir.str()};
    if (!runtime.empty()) env_strings.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (!no_locale) env_strings.push_back("LC_ALL=C.UTF-8");
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t id = 0;
    EXPECT_EQ(posix_spawn(&id, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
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
  Lines env;  // more of the program's environment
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

// The account names a file as it is on disk, also with characters
// Shift-JIS has no form for; only the Shift-JIS logs mark them.
TEST_F(TamsoRunTest, TheAccountNamesFilesAsTheyAreOnDisk) {
  Lines body = test::Base64Lines(std::string(3000, 'r'));
  spool.AddArticle("fj.test", 4,
                   {{"Path: p", "Subject: resume", "From: a@b", "MIME-Version: 1.0",
                     "Content-Type: application/octet-stream; "
                     "name=\"=?UTF-8?B?csOpc3Vtw6kg44OH44O844K/LmJpbg==?=\"",
                     "Content-Transfer-Encoding: base64"},
                    body});
  const Result r = Run({});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_TRUE(fs::exists(Out("résumé データ.bin")));
  EXPECT_NE(r.err.find("書込　 " + Out("résumé データ.bin") + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("〓"), std::string::npos) << r.err;
}

TEST_F(TamsoRunTest, AGroupSubscribedAgainKeepsItsReadMarks) {
  ASSERT_EQ(Run({}).exit, 0);
  ASSERT_EQ(Run({"--unsubscribe", "fj.test"}).exit, 0);
  // The unsubscribed entry keeps the group's line, across the save.
  EXPECT_NE(test::ReadFile(dir.file("dedarud")).find("#NOT\r\nfj.test 3 3 "), std::string::npos)
      << test::ReadFile(dir.file("dedarud"));
  ASSERT_EQ(Run({"--subscribe", "fj.test"}).exit, 0);
  const Result r = Run({});
  EXPECT_EQ(r.exit, 0) << r.err;
  int heads = 0;
  for (const auto& c : peer.Commands()) heads += c.starts_with("HEAD");
  EXPECT_EQ(heads, 3);  // nothing fetched twice
}

std::string NzbOf(const std::vector<int64_t>& numbers) {
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n";
  for (int64_t n : numbers) {
    const std::string id = NewsSpool::MessageId("fj.test", n);
    xml += "<file poster=\"a\" subject=\"&quot;f" + std::to_string(n) +
           ".bin&quot; (1/1)\"><segments><segment number=\"1\">" + id.substr(1, id.size() - 2) +
           "</segment></segments></file>\n";
  }
  return xml + "</nzb>\n";
}

TEST_F(TamsoRunTest, NzbFilesAreFetchedOnceAndMissingOnesReported) {
  test::WriteFile(dir.file("a.nzb"), NzbOf({1, 2}));
  Result r = Run({"--nzb", dir.file("a.nzb")});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::exists(Out("f1.bin")));
  EXPECT_TRUE(fs::exists(Out("f2.bin")));
  r = Run({"--nzb", dir.file("a.nzb")});
  EXPECT_EQ(r.exit, 0) << r.err;
  int bodies = 0;
  for (const auto& c : peer.Commands()) bodies += c.starts_with("BODY <");
  EXPECT_EQ(bodies, 2);  // the second run fetched nothing

  // Article 9 is not on the server: the file is named with its missing count.
  test::WriteFile(dir.file("b.nzb"), NzbOf({3, 9}));
  r = Run({"--nzb", dir.file("b.nzb")});
  EXPECT_EQ(r.exit, 6) << r.err;
  EXPECT_TRUE(fs::exists(Out("f3.bin")));
  EXPECT_NE(r.err.find("f9.bin（欠落 1/1"), std::string::npos) << r.err;
  EXPECT_NE(test::ReadFile(dir.file("dedarud.log")).find(Utf8ToSjis("f9.bin（欠落 1/1")),
            std::string::npos);
}

TEST_F(TamsoRunTest, AnNzbDownloadKilledHalfwayGoesOnWhereItStopped) {
  test::WriteFile(dir.file("a.nzb"), NzbOf({1, 2, 3}));
  const std::string third = "BODY " + NewsSpool::MessageId("fj.test", 3);
  std::atomic<bool> killed{false};
  spool.fault = [&](const test::Command& c) -> std::optional<PeerSteps> {
    if (c.line != third || killed.exchange(true)) return std::nullopt;
    // Once the first file is on disk the program dies without a word.
    for (int i = 0; i < 200 && !fs::exists(Out("f1.bin")); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // and its record
    if (pid_t p = pid.load()) ::kill(p, SIGKILL);
    return PeerSteps{PeerStep::Pause(200ms)};
  };
  Result r = Run({"--nzb", dir.file("a.nzb")});
  EXPECT_EQ(r.exit, 128 + SIGKILL) << r.err;
  r = Run({"--nzb", dir.file("a.nzb")});
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_TRUE(fs::exists(Out(f))) << f;
  int first = 0;
  for (const auto& c : peer.Commands()) first += c == "BODY " + NewsSpool::MessageId("fj.test", 1);
  EXPECT_EQ(first, 1);  // what was done before the kill was not fetched again
}

TEST_F(TamsoRunTest, AnUnreadableNzbFailsWithItsReason) {
  test::WriteFile(dir.file("bad.nzb"),
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [<!ENTITY a \"aa\">]>\n<nzb/>\n");
  Result r = Run({"--nzb", dir.file("bad.nzb")});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("NZB"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"--nzb"}).exit, 2);
  EXPECT_TRUE(peer.Commands().empty());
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

// The window program (or another tamso-run) holds the lock beside the
// files, whatever runtime directory either of them has: tamso-run then
// touches no file.
TEST_F(TamsoRunTest, AnotherTamsoRunningExitsWithFour) {
  const std::string before = test::ReadFile(dir.file("dedarud"));
  {
    InstanceLock window;
    ASSERT_EQ(window.Acquire("Tamso1998", dir.str()), InstanceLock::kAcquired);
    fs::create_directory(dir.file("rt"));
    // As cron starts it (no runtime directory), as a desktop session does,
    // and with a runtime directory of its own.
    for (const std::string& runtime : {std::string(), dir.str(), dir.file("rt")}) {
      const Result r = RunIn({}, "", false, runtime);
      EXPECT_EQ(r.exit, 4) << runtime << ": " << r.err;
      EXPECT_NE(r.err.find("running already"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(peer.Commands().empty());
    EXPECT_EQ(test::ReadFile(dir.file("dedarud")), before);
    EXPECT_FALSE(fs::exists(dir.file("dedarud.log")));
  }
  EXPECT_EQ(RunIn({}, "", false, "").exit, 0);
}

// A lock that cannot be taken is no reason to run unguarded.
TEST_F(TamsoRunTest, LockThatCannotBeTakenRefusesToRun) {
  fs::create_directory(dir.file("Tamso1998.lock"));
  const std::string before = test::ReadFile(dir.file("dedarud"));
  const Result r = RunIn({}, "", false, "");
  EXPECT_EQ(r.exit, 4) << r.err;
  EXPECT_NE(r.err.find("cannot take the lock " + dir.file("Tamso1998.lock")), std::string::npos)
      << r.err;
  EXPECT_TRUE(peer.Commands().empty());
  EXPECT_EQ(test::ReadFile(dir.file("dedarud")), before);
}

// The output on a file system that fills up during the pass: exit 5, and
// nothing that is not on disk counts as done; once there is room again, the
// next pass completes with every file right. A tmpfs of its own, or a
// file-size limit where nothing can be mounted.
TEST_F(TamsoRunTest, FullDiskStopsThePassAndTheNextOneCompletes) {
  const std::string small = dir.file("small");
  fs::create_directory(small);
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=160k") == 0;
  struct Unmount {
    const std::string& path;
    bool active;
    ~Unmount() {
      if (active) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{small, mounted};
  std::map<std::string, std::string> want;  // the files of articles 4 to 9
  for (int n = 4; n <= 9; ++n) {
    const std::string name = "d" + std::to_string(n) + ".bin";
    want[name] = std::string(40000, static_cast<char>('a' + n));
    spool.AddArticle("fj.test", n, {{"Path: p", "Subject: " + name}, test::Uuencode(want[name], name)});
  }
  test::WriteFile(dir.file("tamso.ini"),
                  "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + std::to_string(peer.port()) +
                      "\r\nOUTD=" + small + "/out\r\nWRKD=" + small + "/work\r\n");

  const Result full = Run({}, mounted ? "" : "trap '' XFSZ; ulimit -f 30");
  EXPECT_EQ(full.exit, 5) << full.err;
  EXPECT_NE(full.err.find(" に書き込めません"), std::string::npos) << full.err;
  GroupLists lists;
  GroupTable table;
  ASSERT_TRUE(LoadReadState(dir.file("dedarud"), lists, table));
  // Below the read mark, or in the done list.
  auto done = [&](int n) { return n < std::stoi(table.Cell(0, 2)) || table.IsArticleDone(0, n); };
  int on_disk = 0;
  for (int n = 1; n <= 3; ++n)  // the small files of the first articles fit
    EXPECT_TRUE(done(n) && fs::exists(small + "/out/f" + std::to_string(n) + ".bin"));
  for (const auto& [name, bytes] : want) {
    const int n = name[1] - '0';
    const bool there = fs::exists(small + "/out/" + name);
    on_disk += there;
    // Done exactly when its file is there, and whole.
    EXPECT_EQ(done(n), there) << name;
    if (there) {
      EXPECT_TRUE(test::ReadFile(small + "/out/" + name) == bytes) << name;
    }
  }
  EXPECT_LT(on_disk, 6);
  for (const auto& e : fs::directory_iterator(small + "/out"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tamso-")) << e.path();

  if (mounted) {
    ASSERT_EQ(::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=4m"), 0);
  }
  const Result again = Run({});
  EXPECT_EQ(again.exit, 0) << again.err;
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(small + "/out"))
    if (!e.path().filename().string().starts_with("f"))
      got[e.path().filename().string()] = test::ReadFile(e.path().string());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(std::distance(fs::directory_iterator(small + "/out"), {}), 9);
}


// SIGKILL at a dozen moments drawn with a fixed seed (a command of the pass,
// then a few milliseconds more), then one pass to the end: every file once
// and right, the work directory clean. After any kill, no file under its
// real name is cut.
TEST_F(TamsoRunTest, KilledPassesThenOnePassLeaveEveryFileOnceAndRight) {
  std::map<std::string, std::string> want;
  int64_t n = 3;
  auto post = [&](const std::string& subject, const Lines& body) {
    spool.AddArticle("fj.test", ++n, {{"Path: p", "Subject: " + subject, "From: a@b"}, body});
  };
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "whole" + std::to_string(i) + ".bin";
    want[name] = std::string(30000 + 5000 * i, static_cast<char>('A' + i));
    post(name, test::Uuencode(want[name], name));
  }
  for (int i = 0; i < 60000; ++i) want["split.bin"] += static_cast<char>(i * 7 + i / 13);
  const Lines split = test::Uuencode(want["split.bin"], "split.bin");
  const size_t third = split.size() / 3 + 1;
  for (size_t k = 0; k < 3; ++k)
    post("split.bin [" + std::to_string(k + 1) + "/3]",
         Lines(split.begin() + k * third, split.begin() + std::min(split.size(), (k + 1) * third)));
  for (int i = 0; i < 240000; ++i) want["big.bin"] += static_cast<char>(i * 13 + i / 7);
  for (size_t k = 0; k < 6; ++k) {
    const std::string p = std::to_string(k + 1);
    Lines body = test::Yenc(want["big.bin"].substr(k * 40000, 40000),
                            "=ybegin part=" + p + " total=6 line=128 size=240000 name=big.bin",
                            "=yend size=40000 part=" + p);
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string(k * 40000 + 1) +
                                      " end=" + std::to_string((k + 1) * 40000));
    post("[1/1] - \"big.bin\" yEnc (" + p + "/6)", body);
  }

  std::mt19937 moments(1717);
  std::uniform_int_distribution<int> command(1, 40), extra_ms(0, 20);
  for (int kill = 1; kill <= 12; ++kill) {
    const int at = command(moments), ms = extra_ms(moments);
    std::atomic<int> seen{0};
    spool.fault = [&](const test::Command&) -> std::optional<PeerSteps> {
      if (++seen == at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(pid, SIGKILL);
      }
      return std::nullopt;
    };
    Run({});
    spool.fault = nullptr;
    for (const auto& [name, bytes] : FilesIn(dir.file("out"))) {
      if (name.starts_with(".tamso-")) continue;  // the next run's to remove
      EXPECT_TRUE(want.count(name) || name.starts_with("f")) << kill << ": " << name;
      if (want.count(name)) {
        EXPECT_TRUE(bytes == want[name]) << kill << ": " << name << " is cut";
      }
    }
  }

  const Result r = Run({});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto out = FilesIn(dir.file("out"));
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_EQ(out.erase(f), 1u) << f;
  Lines names;
  for (const auto& [name, bytes] : out) names.push_back(name);
  EXPECT_EQ(names, (Lines{"big.bin", "split.bin", "whole1.bin", "whole2.bin", "whole3.bin"}));
  EXPECT_TRUE(out == want);
  // Only what a clean pass leaves there: the notes of finished yEnc postings
  // and the record of which files each posting brought.
  for (const auto& [name, bytes] : FilesIn(dir.file("work")))
    EXPECT_TRUE(name.ends_with(".yset") || name.starts_with("tamso-posting-")) << name;
  EXPECT_FALSE(fs::exists(dir.file("dedarud.jnl")));
}

// Killed at each step of a durability point (files under temporary names,
// the intent records, each file taking its name, each of a set's parts
// removed, before the articles' records), then one pass: every file once
// and right, the work directory empty, no journal left.
TEST_F(TamsoRunTest, KilledAtEachStepOfAHandOffThenOnePassLeaveEveryFileOnceAndRight) {
  // f1..f3 (articles 1-3), two attachments of one name in article 4, a set
  // of three parts in 5-7. Files take their names in that order; the set's
  // two parts stored first are removed once its file has its name.
  std::map<std::string, std::string> want;
  want["twin.bin"] = std::string(5000, 'x');
  want["twin_0.bin"] = std::string(7000, 'y');
  Lines twin = {"--=_b_="};
  for (const char* name : {"twin.bin", "twin_0.bin"}) {
    twin.insert(twin.end(), {"Content-Type: application/octet-stream; name=\"twin.bin\"",
                             "Content-Transfer-Encoding: base64", ""});
    const Lines b64 = test::Base64Lines(want[name]);
    twin.insert(twin.end(), b64.begin(), b64.end());
    twin.insert(twin.end(), {"", "--=_b_="});
  }
  twin.back() = "--=_b_=--";
  spool.AddArticle("fj.test", 4,
                   {{"Path: p", "Subject: twins", "From: a@b", "MIME-Version: 1.0",
                     "Content-Type: multipart/mixed; boundary=\"=_b_=\""},
                    twin});
  for (int i = 0; i < 60000; ++i) want["split.bin"] += static_cast<char>(i * 7 + i / 13);
  const Lines split = test::Uuencode(want["split.bin"], "split.bin");
  const size_t third = split.size() / 3 + 1;
  for (size_t k = 0; k < 3; ++k)
    spool.AddArticle(
        "fj.test", static_cast<int64_t>(5 + k),
        {{"Path: p", "Subject: split.bin [" + std::to_string(k + 1) + "/3]", "From: a@b"},
         Lines(split.begin() + k * third, split.begin() + std::min(split.size(), (k + 1) * third))});
  // What a clean pass makes of f1..f3.
  ASSERT_EQ(Run({}).exit, 0);
  for (int n = 1; n <= 3; ++n) {
    const std::string name = "f" + std::to_string(n) + ".bin";
    want[name] = test::ReadFile(Out(name));
  }
  ASSERT_TRUE(test::ReadFile(Out("twin_0.bin")) == want["twin_0.bin"]);
  ASSERT_TRUE(test::ReadFile(Out("split.bin")) == want["split.bin"]);

  // The pass's one durability point, at the group's end: data synced, the
  // records written, the intents, each rename (the three files, the twins,
  // the set's file; the set's parts, stored and used within the same
  // stretch, never take names), then the articles' records.
  const char* points[] = {
      "synced:1",    // everything under temporary names, nothing noted
      "recorded:1",  // the same, records written
      "intent:1",    // everything noted, nothing named
      "renamed:1",   // f1 named
      "renamed:4",   // one twin named, the other not
      "renamed:6",   // every file named
      "placed:1",    // the articles not recorded
  };
  for (const char* point : points) {
    SCOPED_TRACE(point);
    fs::remove_all(dir.file("out"));
    fs::remove_all(dir.file("work"));
    fs::remove(dir.file("dedarud.jnl"));
    test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\nfj.test 0 0 0 0 0 0\r\n#END\r\n");
    env = {std::string("TAMSO_KILL_AT=") + point};
    EXPECT_EQ(Run({}).exit, 128 + SIGKILL);
    env.clear();
    for (const auto& [name, bytes] : FilesIn(dir.file("out"))) {
      if (name.starts_with(".tamso-")) continue;
      EXPECT_TRUE(want.count(name) && bytes == want[name]) << name << " is cut or unknown";
    }
    const Result r = Run({});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(FilesIn(dir.file("out")) == want);
    for (const auto& [name, bytes] : FilesIn(dir.file("work")))
      if (!name.starts_with("tamso-posting-")) ADD_FAILURE() << name << " left";
    EXPECT_FALSE(fs::exists(dir.file("dedarud.jnl")));
    // The start finished what the journal said, none of it refused.
    EXPECT_EQ(test::ReadFile(dir.file("dedarud.log")).find(Utf8ToSjis("引き渡しを取り消しました")),
              std::string::npos);
  }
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
                  "--connections", "2", "--user", "me", "--password-file", dir.file("pw"), "--output", dir.file("out"),
                  "--work", dir.file("work"), "--subscribe", "fj.test", "--subscribe", "fj.other",
                  "--unsubscribe", "fj.other", "--tls-ca", "ca.pem", "--tls-pin", std::string(64, 'a'),
                  "--unpack-delete", "off", "--show"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(peer.Commands().empty());
  // What was written, then what --show shows, on standard output.
  EXPECT_NE(r.out.find("tamso.ini: ADDR=127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tamso.ini: PASS=(set)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dedarud: unsubscribe fj.other\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("login me (password set)"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subscribed fj.test\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("subscribed fj.other"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("par2 on unpack on unpack-delete off\n"), std::string::npos) << r.out;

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
  EXPECT_NE(ini.find("CONN=2\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("UNPACKDEL=0\r\n"), std::string::npos) << ini;
  // A relative CA file is taken from where the command ran.
  EXPECT_NE(ini.find("TLSCA=/"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ca.pem\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("TLSPIN=" + std::string(64, 'a') + "\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("s3cr3t"), std::string::npos) << ini;
  struct stat st {};
  ASSERT_EQ(::stat((config + "tamso.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The scripted server serves one connection at a time.
  ASSERT_EQ(Run({"--connections", "1"}).exit, 0);

  // The lock sits beside the read state it guards, not beside the program.
  // --show only reads: it shows while another holds the lock.
  {
    InstanceLock window;
    ASSERT_EQ(window.Acquire("Tamso1998", state), InstanceLock::kAcquired);
    r = Run({});
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_NE(r.err.find("(PID " + std::to_string(getpid()) + ")"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(state + "dedarud.log"));
    r = Run({"--show"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("subscribed fj.test\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir.file("bin/Tamso1998.lock")));

  r = Run({});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) EXPECT_TRUE(fs::exists(Out(f))) << f;
  EXPECT_NE(test::ReadFile(state + "dedarud").find("fj.test 3 3 3 0 0 0 3\r\n"),
            std::string::npos);
  EXPECT_TRUE(test::ReadFile(state + "dedarud.log").starts_with("#START "));
  for (const char* f : {"tamso.ini", "dedarud", "dedarud.log"})
    EXPECT_FALSE(fs::exists(dir.file(std::string("bin/") + f))) << f;
}

// Backup servers set up without the window: added, changed by name, listed
// by --show (never a password) and removed.
TEST_F(TamsoRunTest, BackupServersAreSetUpListedAndRemoved) {
  test::WriteFile(dir.file("pw"), "b4ckup\n");
  Result r = Run({"--backup-server", "block.example.org", "--backup-tls", "tls", "--backup-user",
                  "anna", "--backup-password-file", dir.file("pw"), "--backup-connections", "4",
                  "--backup-server", "[::1]:1199", "--backup-level", "1", "--show"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("backup block.example.org port 563 tls tls connections 4 level 0 login "
                       "anna (password set)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("backup ::1 port 1199 tls off connections 1 level 1 login off\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("b4ckup"), std::string::npos) << r.out;
  std::string ini = test::ReadFile(dir.file("tamso.ini"));
  EXPECT_NE(ini.find("[BACKUP1]\r\nADDR=block.example.org\r\nPORT=563\r\nTLS=1\r\n"),
            std::string::npos)
      << ini;
  EXPECT_NE(ini.find("[BACKUP2]\r\nADDR=::1\r\nPORT=1199\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("b4ckup"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ADDR=127.0.0.1\r\n"), std::string::npos) << ini;  // the main one stays

  // Named again: changed in place, not added.
  r = Run({"--backup-server", "BLOCK.example.org", "--backup-no-login", "--backup-level", "2",
           "--remove-backup", "::1", "--show"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("backup block.example.org port 563 tls tls connections 4 level 2 login "
                       "off\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\nbackup ::1"), std::string::npos) << r.out;
  // The set-up says what it wrote.
  EXPECT_NE(r.out.find("tamso.ini: backup ::1 removed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tamso.ini: backup BLOCK.example.org login off level 2\n"),
            std::string::npos)
      << r.out;
  ini = test::ReadFile(dir.file("tamso.ini"));
  EXPECT_NE(ini.find("[BACKUP2]\r\nADDR=\r\n"), std::string::npos) << ini;
}

TEST_F(TamsoRunTest, BadSetUpOptionsChangeNothing) {
  const std::string ini = test::ReadFile(dir.file("tamso.ini"));
  const std::string state = test::ReadFile(dir.file("dedarud"));
  const std::vector<Lines> cases = {
      {"--password", "secret"},     {"--password=secret"},       {"--port", "0"},
      {"--port", "119x"},           {"--tls", "maybe"},          {"--subscribe", "a b"},
      {"--server"},                 {"--unsubscribe", "fj.none"}, {"--password-file", "/nonexistent"},
      {"--connections", "0"},       {"--connections", "17"},      {"--tls-pin", "12:34"},
      {"--tls-pin", std::string(64, 'g')},
      {"--backup-tls", "tls"},      {"--backup-server", "a b"},  {"--backup-server", "h:0"},
      {"--backup-server", "h", "--backup-level", "10"},
      {"--backup-server", "h", "--backup-connections", "17"},
      {"--backup-server", "h", "--backup-password", "secret"},
      {"--backup-server", "h", "--backup-password-file", "/nonexistent"},
      {"--remove-backup", "none.example.org"},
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
