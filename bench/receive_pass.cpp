// A receive pass over a group of large uuencoded articles from the
// in-process news server, beside a plain fetch of the same articles with the
// client alone, and the same pass through a proxy that holds every chunk back
// 25 ms each way, as a distant server would; and the NZB download over one
// and four connections through a proxy that also caps each connection at
// 4 MB/s, as providers do. Counters: wire_ratio = bytes the server sent per
// byte of the articles (each article fetched once: about 1.0); link_ratio =
// real time per time the bytes need at 4 MB/s times the connections.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "decode/all_dec.h"
#include "net/nntp.h"
#include "receive/engine.h"
#include "receive/fetchpool.h"
#include "receive/nzb.h"
#include "receive/nzbrun.h"
#include "state/journal.h"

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
    const std::string verb = command.substr(0, 4);
    if (verb != "HEAD" && verb != "BODY") return NewsSpool::OnCommand(command);
    int64_t n = current_;
    // By Message-ID ("<n.group@peer>") the current article stays.
    const bool by_id = command.size() > 5 && command[5] == '<';
    if (command.size() > 5) n = std::stoll(command.substr(by_id ? 6 : 5));
    auto& texts = verb == "HEAD" ? heads_ : bodies_;
    if (!texts.count(n)) return NewsSpool::OnCommand(command);
    if (!by_id) current_ = n;
    return {PeerStep::Send(texts[n])};
  }
  // Header, empty line and body of all articles, as the article buffers hold them.
  uint64_t article_bytes() const { return article_bytes_; }

 private:
  std::map<int64_t, std::shared_ptr<const std::string>> heads_, bodies_;
  uint64_t article_bytes_ = 0;
};

constexpr int kArticles = 20;
constexpr size_t kBodyBytes = 2 << 20;

// Forwards TCP connections, the k-th to upstream k (mod their number), every
// chunk held back by `delay` each way; with `bytes_per_second`, what goes to
// the client is also limited to that rate per connection.
class DelayProxy {
 public:
  DelayProxy(std::vector<uint16_t> upstreams, std::chrono::milliseconds delay,
             double bytes_per_second = 0)
      : upstreams_(std::move(upstreams)), delay_(delay), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DelayProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the end
  };
  struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Chunk> q;
    size_t queued = 0;
  };

  void Accept() {
    for (size_t k = 0;; ++k) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstreams_[k % upstreams_.size()]);
      ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
      Forward(client, server, 0);
      Forward(server, client, rate_);
    }
  }
  void Forward(int from, int to, double rate) {
    auto pipe = std::make_shared<Pipe>();
    // A limited link holds about a second in flight, as a TCP window would.
    const size_t max_queued = rate > 0 ? static_cast<size_t>(rate) : SIZE_MAX;
    threads_.emplace_back([this, from, pipe, max_queued] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        std::unique_lock lock(pipe->m);
        pipe->cv.wait(lock, [&] { return pipe->queued < max_queued; });
        pipe->q.push_back({std::chrono::steady_clock::now() + delay_,
                           n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string()});
        pipe->queued += pipe->q.back().bytes.size();
        pipe->cv.notify_all();
        if (n <= 0) return;
      }
    });
    threads_.emplace_back([from, to, pipe, rate] {
      std::chrono::steady_clock::time_point link_free{};
      for (;;) {
        Chunk c;
        {
          std::unique_lock lock(pipe->m);
          pipe->cv.wait(lock, [&] { return !pipe->q.empty(); });
          c = std::move(pipe->q.front());
          pipe->q.pop_front();
          pipe->queued -= c.bytes.size();
          pipe->cv.notify_all();
        }
        // On a limited link a chunk also waits for the bytes before it.
        auto due = c.due;
        if (rate > 0) {
          due = std::max(due, link_free) +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(c.bytes.size()) / rate));
          link_free = due;
        }
        std::this_thread::sleep_until(due);
        if (c.bytes.empty()) {
          ::shutdown(to, SHUT_WR);
          ::shutdown(from, SHUT_RD);
          return;
        }
        for (size_t done = 0; done < c.bytes.size();) {
          const ssize_t n = ::send(to, c.bytes.data() + done, c.bytes.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
    });
  }

  std::vector<uint16_t> upstreams_;
  std::chrono::milliseconds delay_;
  double rate_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

struct NullView : tamso::StatusSink {
  void SetStatusPanel(int, const std::string&) override {}
  void SetApplicationTitle(const std::string&) override {}
  void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
  void ResetProgress() override {}
  void ShowBingo(bool) override {}
  void ProcessEvents() override {}
};

struct PassOptions {
  bool arec = true;
  bool decode = true;
  bool pipelined = true;
  bool store = true;  // false: raw mode's size filter drops every article
  bool journal = true;  // false: no hand-off journal beside the read state
};

// One pass over the group from `port`, fresh state; false when it fails.
// CONN is `connections`; `extra_ports`, when given, are where the extra ones
// go (servers of their own on loopback; through a proxy they take `port`).
bool Pass(uint16_t port, const char* group, PassOptions o, int connections = 1,
          const std::vector<uint16_t>& extra_ports = {}) {
  tamso::test::TempDir dir;
  tamso::T_NNTP client;
  tamso::TDecode decoder;
  tamso::Settings settings;
  settings.SetText("ADDR", "127.0.0.1");
  settings.SetText("PORT", std::to_string(port));
  settings.SetText("OUTD", dir.str() + "out");
  settings.SetText("WRKD", dir.str() + "work");
  settings.SetBool("DSIZ", false);
  settings.SetBool("AREC", o.arec);
  settings.SetBool("DECO", o.decode);
  if (!o.store) {
    settings.SetBool("SIZE2", true);  // only articles below 1 KB are kept
    settings.SetInt("SIZE", 1);
  }
  tamso::GroupTable table;
  tamso::GroupLists lists;
  lists.subscribed = {group};
  table.SetTableDirty();
  tamso::RunState run;
  NullView view;
  tamso::StatusDisplay status(view, run);
  tamso::EngineFiles files = tamso::EngineFiles::In(dir.str());
  if (!o.journal) files.journal.clear();
  tamso::ReceiveEngine engine(client, decoder, settings, table, lists, run, status, files);
  engine.Pipelining = o.pipelined;
  settings.SetInt("CONN", connections);
  if (!extra_ports.empty())
    engine.ExtraConnection = [&extra_ports](tamso::T_NNTP& c, int index) {
      c.Port = extra_ports[static_cast<size_t>(index)];
    };
  return engine.Start() == tamso::RunOutcome::kComplete;
}

void BM_ReceivePass(benchmark::State& state) {
  LargeGroup spool(kArticles, kBodyBytes);
  NntpPeer peer;
  peer.SetResponder(&spool);
  uint64_t wire = 0;
  for (auto _ : state) {
    const uint64_t before = peer.BytesSent();
    if (!Pass(peer.port(), kGroup,
              {state.range(0) != 0, state.range(1) != 0, true, state.range(2) != 0}))
      state.SkipWithError("pass failed");
    wire += peer.BytesSent() - before;
  }
  const double articles = static_cast<double>(spool.article_bytes()) * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(articles));
  state.counters["wire_ratio"] = static_cast<double>(wire) / articles;
}
// Arguments: AREC, DECO, whether anything is stored. {0, 0, 0} is the
// run's own cost: fetch, status and bookkeeping without decoding or files.
BENCHMARK(BM_ReceivePass)
    ->ArgNames({"arec", "decode", "store"})
    ->Args({1, 1, 1})
    ->Args({0, 1, 1})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// 88 parts of 750 kB through the proxy: 25 ms each way, or no delay; with
// pipelining or one command at a time. Compare the times of the same
// pipelining with and without the delay.
void BM_ReceivePassDistant(benchmark::State& state) {
  static LargeGroup spool(88, 750 * 1000);
  NntpPeer peer;
  peer.SetResponder(&spool);
  DelayProxy proxy({peer.port()}, std::chrono::milliseconds(state.range(0)));
  uint64_t wire = 0;
  for (auto _ : state) {
    const uint64_t before = peer.BytesSent();
    if (!Pass(proxy.port(), kGroup, {true, true, state.range(1) != 0}))
      state.SkipWithError("pass failed");
    wire += peer.BytesSent() - before;
  }
  const double articles = static_cast<double>(spool.article_bytes()) * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(articles));
  state.counters["wire_ratio"] = static_cast<double>(wire) / articles;
}
BENCHMARK(BM_ReceivePassDistant)
    ->ArgNames({"delay_ms", "pipelined"})
    ->Args({0, 1})
    ->Args({25, 1})
    ->Args({0, 0})
    ->Args({25, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The distant articles as an NZB lists them, one file each.
std::string Nzb(int articles) {
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n";
  for (int n = 1; n <= articles; ++n) {
    const std::string id = NewsSpool::MessageId(kGroup, n);
    xml += "<file poster=\"bench\" subject=\"large" + std::to_string(n) +
           ".bin (1/1)\"><segments><segment number=\"1\">" + id.substr(1, id.size() - 2) +
           "</segment></segments></file>\n";
  }
  return xml + "</nzb>\n";
}

// `ports`: one per connection, or one for all.
bool NzbPass(const std::vector<uint16_t>& ports, int connections, const std::string& xml) {
  tamso::test::TempDir dir;
  tamso::NzbDocument doc;
  std::string error;
  if (!tamso::ParseNzb(xml, doc, error)) return false;
  tamso::FetchPool pool(connections, [&ports](tamso::T_NNTP& client, int index) {
    client.Hostname = "127.0.0.1";
    client.Port = ports[static_cast<size_t>(index) % ports.size()];
  });
  tamso::TDecode decoder;
  tamso::NzbDownload download(pool, decoder);
  download.OutDir = dir.str() + "out/";
  download.WorkDir = dir.str() + "work/";
  const auto outcome = download.Run(doc, tamso::NzbDownload::KeyOf(xml));
  pool.Close();
  return outcome == tamso::NzbOutcome::kComplete;
}

// 88 parts of 750 kB through a link of 4 MB/s per connection with 25 ms
// each way (or on loopback): the group pass and the NZB download over one
// connection and over several.
void BM_Connections(benchmark::State& state) {
  static LargeGroup spool(88, 750 * 1000);
  const bool nzb = state.range(0) != 0;
  const int connections = static_cast<int>(state.range(1));
  const bool limited = state.range(2) != 0;
  constexpr double kRate = 4e6;
  // The scripted server takes one connection at a time: one each, with a
  // responder each (it keeps the connection's group and article); the
  // copies share the articles' bytes.
  std::vector<std::unique_ptr<NntpPeer>> peers;
  std::vector<std::unique_ptr<LargeGroup>> spools;
  std::vector<uint16_t> ports;
  for (int i = 0; i < connections; ++i) {
    spools.push_back(std::make_unique<LargeGroup>(spool));
    peers.push_back(std::make_unique<NntpPeer>());
    peers.back()->SetResponder(spools.back().get());
    ports.push_back(peers.back()->port());
  }
  std::unique_ptr<DelayProxy> proxy;
  if (limited) proxy = std::make_unique<DelayProxy>(ports, std::chrono::milliseconds(25), kRate);
  const uint16_t port = limited ? proxy->port() : ports[0];
  const std::string xml = Nzb(88);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint16_t> extra =
        limited ? std::vector<uint16_t>{} : std::vector<uint16_t>(ports.begin() + 1, ports.end());
    if (!(nzb ? NzbPass(limited ? std::vector<uint16_t>{port} : ports, connections, xml)
              : Pass(port, kGroup, {}, connections, extra)))
      state.SkipWithError("pass failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  proxy.reset();
  for (auto& p : peers) p->SetResponder(nullptr);
  const double bytes = static_cast<double>(spool.article_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  if (limited)
    state.counters["link_ratio"] =
        seconds / static_cast<double>(state.iterations()) / (bytes / (kRate * connections));
}
BENCHMARK(BM_Connections)
    ->ArgNames({"nzb", "conn", "limited"})
    ->Args({0, 1, 1})
    ->Args({0, 3, 1})
    ->Args({0, 4, 1})
    ->Args({1, 1, 1})
    ->Args({1, 4, 1})
    ->Args({0, 1, 0})
    ->Args({0, 4, 0})
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The 64 MB posting (88 parts of 750 kB) with and without the hand-off
// journal: its synced record after every article is what a kill costs
// nothing to recover from. Compare the two times.
void BM_ReceivePassJournal(benchmark::State& state) {
  static LargeGroup spool(88, 750 * 1000);
  NntpPeer peer;
  peer.SetResponder(&spool);
  for (auto _ : state) {
    PassOptions o;
    o.journal = state.range(0) != 0;
    if (!Pass(peer.port(), kGroup, o)) state.SkipWithError("pass failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(spool.article_bytes() * state.iterations()));
}
BENCHMARK(BM_ReceivePassJournal)
    ->ArgNames({"journal"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The journal's work in such a pass, without the rest of it: 88 records
// naming a decoded file each, the save's sync of their directory (which a
// pass without the journal makes after every file) and the removal after
// the save. Its time over the pass's shows its share, which the pass's own
// spread (its files' syncs) hides.
void BM_JournalOfAPass(benchmark::State& state) {
  tamso::test::TempDir dir;
  const std::string journal = tamso::JournalPath(dir.file("dedarud"));
  const std::vector<std::string> renamed{dir.file("large.bin")};
  for (auto _ : state) {
    for (int n = 1; n <= 88; ++n) tamso::AppendJournal(journal, kGroup, n, renamed);
    if (!tamso::SyncJournalFiles(journal)) state.SkipWithError("sync failed");
    tamso::ClearJournal(journal);
  }
}
BENCHMARK(BM_JournalOfAPass)->Unit(benchmark::kMillisecond)->UseRealTime();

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
