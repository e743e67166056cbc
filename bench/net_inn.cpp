// Fetching every article of a group from a local INN with HEAD and BODY, as
// the receive run does. Needs INN with the test articles on 127.0.0.1:119:
//   sudo scripts/inn-start.sh /tmp/inn && build/test/bench/bench_net_inn
//   sudo scripts/inn-stop.sh /tmp/inn
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/nntp.h"

namespace {

int64_t TextBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const std::string& line : lines) n += static_cast<int64_t>(line.size()) + 2;
  return n;
}

void BM_FetchGroupFromInn(benchmark::State& state) {
  tamso::T_NNTP nntp;
  nntp.Hostname = "127.0.0.1";
  try {
    nntp.Login();
  } catch (const std::exception& e) {
    state.SkipWithError(
        ("no INN on 127.0.0.1:119 (scripts/inn-start.sh starts one): " + std::string(e.what()))
            .c_str());
    return;
  }
  int64_t bytes = 0;
  int64_t articles = 0;
  for (auto _ : state) {
    const tamso::GroupRange range = nntp.SelectGroup("tamso.test.bulk");
    nntp.StatArticle(range.first);
    nntp.FetchHead();
    bytes += TextBytes(nntp.ArticleLines);
    nntp.FetchBody();
    bytes += TextBytes(nntp.ArticleLines);
    ++articles;
    for (;;) {
      try {
        nntp.FetchNext();
      } catch (const tamso::EProtocolError&) {
        break;  // end of the group
      }
      bytes += TextBytes(nntp.ArticleLines);
      ++articles;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(articles);
}
BENCHMARK(BM_FetchGroupFromInn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
