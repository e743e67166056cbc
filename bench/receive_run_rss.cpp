// Peak resident memory of the whole tamso-run process for a pass whose
// largest article is 10 MB (uuencoded), served by the in-process news
// server, decoded (second argument 1) or stored raw (0). Counter
// peak_rss_MB; the target is below 48 MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "tamso_run_process.h"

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
    const std::string program = tamso::bench::PrepareTamsoRun(
        dir, peer.port(), "bench.rss", "DECO=" + std::to_string(state.range(1)) + "\r\nSIZE1=1\r\n");
    const auto run = tamso::bench::RunWatched(program, std::chrono::milliseconds(2));
    if (!run.started) {
      state.SkipWithError("cannot start tamso-run");
      break;
    }
    if (!run.ok) state.SkipWithError("tamso-run failed");
    peak_mb = std::max(peak_mb, run.peak_kb / 1024);
  }
  state.counters["peak_rss_MB"] = peak_mb;
}
BENCHMARK(BM_TamsoRunPeakRss)->Args({1, 1})->Args({10, 1})->Args({10, 0})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
