// tamso-run killed with SIGKILL at moments drawn with a fixed seed, then run
// to the end against INN: every file once and right, the work directory
// clean, whatever moment a kill hit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "receive/inn/engine_inn.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;

// The files of a directory (not its subdirectories) by name.
std::map<std::string, std::string> FilesIn(const std::string& path) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(path)) return files;
  for (const auto& e : fs::directory_iterator(path))
    if (e.is_regular_file()) files[e.path().filename().string()] = test::ReadFile(e.path().string());
  return files;
}

Lines Names(const std::map<std::string, std::string>& files) {
  Lines names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

TEST_F(EngineInnTest, KilledPassesThenOnePassLeaveEveryFileOnceAndRight) {
  const int64_t start = Last(kA) + 1;
  test::WriteFile(dir.file("dedarud"), "#NOT\r\n\r\n#SUB\r\n" + std::string(kA) + " 0 " +
                                           std::to_string(start) + " 0 0 0 0\r\n#END\r\n");
  std::map<std::string, std::string> want;
  int articles = 0;
  // Whole files, a uuencoded posting split in three, a yEnc file in six parts.
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "whole" + std::to_string(i) + ".bin";
    want[name] = Bytes(60000 + 7000 * i, 10 + i);
    Post(kA, name, {}, test::Uuencode(want[name], name));
    ++articles;
  }
  want["split.bin"] = Bytes(150000, 20);
  const Lines split = test::Uuencode(want["split.bin"], "split.bin");
  const size_t third = split.size() / 3 + 1;
  for (size_t k = 0; k < 3; ++k) {
    Post(kA, "split.bin [" + std::to_string(k + 1) + "/3]", {},
         Lines(split.begin() + k * third, split.begin() + std::min(split.size(), (k + 1) * third)));
    ++articles;
  }
  want["big.bin"] = Bytes(600000, 21);
  const size_t part = 100000;
  for (size_t k = 0; k < 6; ++k) {
    const std::string n = std::to_string(k + 1);
    Lines body = test::Yenc(want["big.bin"].substr(k * part, part),
                            "=ybegin part=" + n + " total=6 line=128 size=600000 name=big.bin",
                            "=yend size=100000 part=" + n);
    body.insert(body.begin() + 1, "=ypart begin=" + std::to_string(k * part + 1) +
                                      " end=" + std::to_string((k + 1) * part));
    Post(kA, "[1/1] - \"big.bin\" yEnc (" + n + "/6)", {}, body);
    ++articles;
  }
  AwaitArticles(kA, start + articles - 1);

  // Nothing under a real name is ever cut or there twice, after any kill.
  auto check = [&](const std::string& when) {
    for (const auto& [name, bytes] : FilesIn(dir.file("out"))) {
      if (name.starts_with(".tamso-")) continue;  // a kill's leftover, the next run's to remove
      ASSERT_TRUE(want.count(name)) << when << ": " << name;
      EXPECT_TRUE(bytes == want[name]) << when << ": " << name << " is cut or wrong";
    }
  };
  std::mt19937 moments(1717);
  std::uniform_int_distribution<int> delay_ms(0, 900);
  for (int kill = 1; kill <= 12; ++kill) {
    const int ms = delay_ms(moments);
    const pid_t pid = StartProgram();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    check("kill " + std::to_string(kill) + " after " + std::to_string(ms) + " ms");
  }

  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  const auto out = FilesIn(dir.file("out"));
  EXPECT_EQ(Names(out), Names(want));
  EXPECT_TRUE(out == want);  // each one right
  // Only what a clean pass leaves there: the notes of finished yEnc postings
  // and the record of which files each posting brought.
  for (const auto& [name, bytes] : FilesIn(dir.file("work")))
    EXPECT_TRUE(name.ends_with(".yset") || name.starts_with("tamso-posting-")) << name;
  EXPECT_FALSE(fs::exists(dir.file("dedarud.jnl")));
  // The next pass finds nothing left to do.
  ASSERT_EQ(RunProgram(), 0) << test::ReadFile(dir.file("stderr"));
  EXPECT_EQ(FilesIn(dir.file("out")).size(), want.size());
}

}  // namespace
}  // namespace tamso
