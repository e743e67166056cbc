// A receive pass over a group of large uuencoded articles from the
// in-process news server, beside a plain fetch of the same articles with the
// client alone. Counters: wire_ratio = bytes the server sent per byte of the
// articles (the pass fetches each article once: about 1.0).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "decode/all_dec.h"
#include "net/nntp.h"
#include "receive/engine.h"

namespace {

using tamso::test::NewsSpool;
using tamso::test::NntpPeer;
using tamso::test::PeerStep;
using tamso::test::PeerSteps;

constexpr const char* kGroup = "bench.large";

// Serves the group's heads and bodies from texts built once.
class LargeGroup : public NewsSpool {
 public:
  LargeGroup(int articles, size_t body_bytes) {
    for (int n = 1; n <= articles; ++n) {
      Article a;
      a.head = {"Path: peer", "From: bench@peer", "Subject: large" + std::to_string(n) + ".bin",
                "Message-ID: " + MessageId(kGroup, n)};
      a.body.push_back("begin 644 large" + std::to_string(n) + ".bin");
      for (size_t i = 0; i * 62 < body_bytes; ++i)
        a.body.push_back("M" + std::string(60, static_cast<char>('!' + (i + n) % 64)));
      a.body.push_back("`");
      a.body.push_back("end");
      for (const auto& l : a.head) article_bytes_ += l.size() + 2;
      for (const auto& l : a.body) article_bytes_ += l.size() + 2;
      article_bytes_ += 2;
      const std::string id = std::to_string(n) + " " + MessageId(kGroup, n);
      heads_[n] = std::make_shared<const std::string>("221 " + id + "\r\n" +
                                                      tamso::test::NntpText(a.head));
      bodies_[n] = std::make_shared<const std::string>("222 " + id + "\r\n" +
                                                       tamso::test::NntpText(a.body));
      AddArticle(kGroup, n, {a.head, {}});
    }
  }
  PeerSteps OnCommand(const std::string& command) override {
    if (command == "HEAD" && heads_.count(current_)) return {PeerStep::Send(heads_[current_])};
    if (command == "BODY" && bodies_.count(current_)) return {PeerStep::Send(bodies_[current_])};
    return NewsSpool::OnCommand(command);
  }
  // Header, empty line and body of all articles, as the article buffers hold them.
  uint64_t article_bytes() const { return article_bytes_; }

 private:
  std::map<int64_t, std::shared_ptr<const std::string>> heads_, bodies_;
  uint64_t article_bytes_ = 0;
};

constexpr int kArticles = 20;
constexpr size_t kBodyBytes = 2 << 20;

void BM_ReceivePass(benchmark::State& state) {
  LargeGroup spool(kArticles, kBodyBytes);
  NntpPeer peer;
  peer.SetResponder(&spool);
  uint64_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tamso::test::TempDir dir;
    tamso::T_NNTP client;
    tamso::TDecode decoder;
    tamso::Settings settings;
    settings.SetText("ADDR", "127.0.0.1");
    settings.SetText("PORT", std::to_string(peer.port()));
    settings.SetText("OUTD", dir.str() + "out");
    settings.SetText("WRKD", dir.str() + "work");
    settings.SetBool("DSIZ", false);
    settings.SetBool("AREC", state.range(0) != 0);
    settings.SetBool("DECO", state.range(1) != 0);
    tamso::GroupTable table;
    tamso::GroupLists lists;
    lists.subscribed = {kGroup};
    table.SetTableDirty();
    tamso::RunState run;
    struct : tamso::StatusSink {
      void SetStatusPanel(int, const std::string&) override {}
      void SetApplicationTitle(const std::string&) override {}
      void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
      void ResetProgress() override {}
      void ShowBingo(bool) override {}
      void ProcessEvents() override {}
    } view;
    tamso::StatusDisplay status(view, run);
    tamso::ReceiveEngine engine(client, decoder, settings, table, lists, run, status,
                                tamso::EngineFiles::In(dir.str()));
    const uint64_t before = peer.BytesSent();
    state.ResumeTiming();
    if (engine.Start() != tamso::RunOutcome::kComplete) state.SkipWithError("pass failed");
    state.PauseTiming();
    wire += peer.BytesSent() - before;
    state.ResumeTiming();
  }
  const double articles = static_cast<double>(spool.article_bytes()) * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(articles));
  state.counters["wire_ratio"] = static_cast<double>(wire) / articles;
}
BENCHMARK(BM_ReceivePass)->Args({1, 1})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same articles with the client alone: no decoding, no files.
void BM_PlainFetch(benchmark::State& state) {
  LargeGroup spool(kArticles, kBodyBytes);
  NntpPeer peer;
  peer.SetResponder(&spool);
  tamso::T_NNTP client;
  client.Hostname = "127.0.0.1";
  client.Port = peer.port();
  client.Login();
  for (auto _ : state) {
    client.SelectGroup(kGroup);
    client.StatArticle(1);
    for (int n = 1; n <= kArticles; ++n) {
      client.FetchHead();
      client.FetchBody();
      benchmark::DoNotOptimize(client.ArticleLines.data());
      if (n < kArticles) client.NextArticle();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(spool.article_bytes() * state.iterations()));
  client.Logout();
}
BENCHMARK(BM_PlainFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
