// Peak resident memory of the whole tamso-run process for a pass whose
// largest article is 10 MB (uuencoded), served by the in-process news
// server, decoded (second argument 1) or stored raw (0). Counter
// peak_rss_MB; the target is below 48 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "common/nntp_peer.h"
#include "common/tempdir.h"

extern char** environ;

namespace {

using tamso::test::NewsSpool;
using tamso::test::NntpPeer;

NewsSpool::Article UuArticle(int n, size_t bytes) {
  NewsSpool::Article a;
  a.head = {"Path: peer", "From: bench@peer", "Subject: big" + std::to_string(n) + ".bin"};
  a.body.push_back("begin 644 big" + std::to_string(n) + ".bin");
  for (size_t i = 0; i * 62 < bytes; ++i)
    a.body.push_back("M" + std::string(60, static_cast<char>('!' + (i * 7 + n) % 64)));
  a.body.push_back("`");
  a.body.push_back("end");
  return a;
}

void BM_TamsoRunPeakRss(benchmark::State& state) {
  const size_t largest = static_cast<size_t>(state.range(0)) << 20;
  NewsSpool spool;
  spool.AddArticle("bench.rss", 1, UuArticle(1, 100000));
  spool.AddArticle("bench.rss", 2, UuArticle(2, largest));
  spool.AddArticle("bench.rss", 3, UuArticle(3, largest / 2));
  NntpPeer peer;
  peer.SetResponder(&spool);
  double peak_mb = 0;
  for (auto _ : state) {
    tamso::test::TempDir dir;
    const std::string program = dir.file("tamso-run");
    std::filesystem::copy_file(TAMSO_RUN_BINARY, program);
    tamso::test::WriteFile(dir.file("tamso.ini"),
                           "[INFO]\r\nADDR=127.0.0.1\r\nPORT=" + std::to_string(peer.port()) +
                               "\r\nOUTD=" + dir.str() + "out\r\nWRKD=" + dir.str() +
                               "work\r\n[DECO]\r\nDECO=" + std::to_string(state.range(1)) +
                               "\r\nSIZE1=1\r\n");
    tamso::test::WriteFile(dir.file("dedarud"),
                           "#NOT\r\n\r\n#SUB\r\nbench.rss 0 0 0 0 0 0\r\n#END\r\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start tamso-run");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The program's own high-water mark, read while it runs: the rusage of a
    // spawned child also counts the parent's memory from before the exec.
    int status = 0;
    double hwm_kb = 0;
    const std::string proc = "/proc/" + std::to_string(pid) + "/status";
    while (waitpid(pid, &status, WNOHANG) == 0) {
      std::ifstream in(proc);
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) hwm_kb = std::max(hwm_kb, std::stod(line.substr(6)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tamso-run failed");
    peak_mb = std::max(peak_mb, hwm_kb / 1024);
  }
  state.counters["peak_rss_MB"] = peak_mb;
}
BENCHMARK(BM_TamsoRunPeakRss)->Args({1, 1})->Args({10, 1})->Args({10, 0})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
