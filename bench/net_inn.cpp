// Fetching every article of a group from a local INN with HEAD and BODY, as
// the receive run does: through innd's port, through a standalone reader in
// the clear, and through the same kind of reader over TLS (from the first
// byte and after STARTTLS), so the cost of TLS shows in one run. Needs INN
// with the test articles and the readers of scripts/inn-start.sh:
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

struct Reader {
  uint16_t port;
  tamso::TTlsMode tls;
  bool auth;
};

void FetchGroup(benchmark::State& state, Reader reader) {
  tamso::T_NNTP nntp;
  nntp.Hostname = "localhost";
  nntp.Port = reader.port;
  nntp.Tls = reader.tls;
  // The authority scripts/inn-start.sh made for its TLS readers.
  nntp.TlsCaFile = "/var/lib/news/tamso-tls/ca.pem";
  if (reader.auth) {
    nntp.User = "tamso";
    nntp.Password = "tamso-test";
  }
  try {
    nntp.Login();
    nntp.SelectGroup("tamso.test.bulk");
  } catch (const std::exception& e) {
    state.SkipWithError(("no INN reader on port " + std::to_string(reader.port) +
                         " (scripts/inn-start.sh starts them): " + std::string(e.what()))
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

BENCHMARK_CAPTURE(FetchGroup, Innd, Reader{119, tamso::TTlsMode::Off, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(FetchGroup, Plain, Reader{11119, tamso::TTlsMode::Off, true})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(FetchGroup, Tls, Reader{11563, tamso::TTlsMode::Implicit, true})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(FetchGroup, StartTls, Reader{11564, tamso::TTlsMode::StartTls, true})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
