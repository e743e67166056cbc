// Receiving a large article body from an in-process loopback server into
// ArticleLines: the client's line splitting and dot-unstuffing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/nntp_peer.h"
#include "net/nntp.h"

namespace {

using tamso::test::NntpPeer;
using tamso::test::PeerResponder;
using tamso::test::PeerStep;
using tamso::test::PeerSteps;

// Answers BODY with a body of 62-byte lines (60 characters and CR LF), some
// of them dot-stuffed, as uuencoded postings look.
class BodyServer : public PeerResponder {
 public:
  explicit BodyServer(size_t bytes) {
    std::string text = "222 1 <bench@peer> body\r\n";
    text.reserve(bytes + 64);
    size_t n = 0;
    while (text.size() + 62 <= bytes) {
      std::string line(60, static_cast<char>('!' + n % 64));
      if (n % 97 == 0) line[0] = line[1] = '.';  // a stuffed dot line
      text += line;
      text += "\r\n";
      ++n;
    }
    text += ".\r\n";
    size_ = text.size();
    body_ = std::make_shared<const std::string>(std::move(text));
  }
  PeerSteps OnCommand(const std::string& command) override {
    if (command == "BODY") return {PeerStep::Send(body_)};
    return PeerResponder::OnCommand(command);
  }
  size_t size() const { return size_; }

 private:
  std::shared_ptr<const std::string> body_;
  size_t size_ = 0;
};

void BM_FetchBody(benchmark::State& state) {
  BodyServer server(static_cast<size_t>(state.range(0)) << 20);
  NntpPeer peer;
  peer.SetResponder(&server);
  tamso::T_NNTP nntp;
  nntp.Hostname = "127.0.0.1";
  nntp.Port = peer.port();
  nntp.Login();
  for (auto _ : state) {
    nntp.FetchBody();
    benchmark::DoNotOptimize(nntp.ArticleLines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * server.size()));
  nntp.Logout();
}
BENCHMARK(BM_FetchBody)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
