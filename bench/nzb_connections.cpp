// Fetching 88 articles of 750 kB through a proxy that makes every connection
// look like one to a distant provider: 25 ms each way and at most 4 MB/s. The
// NZB download over 1 and 4 connections, beside the group pass over the same
// articles (one connection, as it always was). Counter: link_ratio = real time
// per time the bytes need at 4 MB/s times the connections (the best a pass
// can do is about 1.0).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "decode/all_dec.h"
#include "receive/engine.h"
#include "receive/fetchpool.h"
#include "receive/nzb.h"
#include "receive/nzbrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamso::test::NewsSpool;
using tamso::test::NntpPeer;
using tamso::test::PeerStep;
using tamso::test::PeerSteps;

constexpr const char* kGroup = "bench.nzb";
constexpr int kArticles = 88;
// Each body gets 62-byte steps while i * 62 < 750000, so i runs 0 through 12096: 12097 data lines
// of 61 characters, plus the begin, "`" and end lines.
constexpr size_t kBodyBytes = 750 * 1000;
// Applied per connection, only on the proxy's server-to-client direction; link_ratio divides by it
// times the connections.
constexpr double kLinkBytesPerSecond = 4e6;
// Added to every chunk in both directions, so each command and reply round trip costs at least 50
// ms through the proxy.
constexpr auto kDelay = std::chrono::milliseconds(25);

// Articles of uuencoded data, served by number (the group pass) or by
// Message-ID (the NZB), from texts built once.
class Articles : public NewsSpool {
 public:
  // Builds the 221 and 222 reply texts once, each with the number and Message-ID on its status
  // line; bytes_ sums heads and bodies, which is what the benchmark reports as processed.
  Articles() {
    for (int n = 1; n <= kArticles; ++n) {
      Article a;
      a.head = {"Path: peer", "From: bench@peer", "Subject: part" + std::to_string(n) + ".bin",
                "Message-ID: " + MessageId(kGroup, n)};
      a.body.push_back("begin 644 part" + std::to_string(n) + ".bin");
      for (size_t i = 0; i * 62 < kBodyBytes; ++i)
        a.body.push_back("M" + std::string(60, static_cast<char>('!' + (i + n) % 64)));
      a.body.push_back("`");
      a.body.push_back("end");
      const std::string id = std::to_string(n) + " " + MessageId(kGroup, n);
      heads_[n] = std::make_shared<const std::string>("221 " + id + "\r\n" +
                                                      tamso::test::NntpText(a.head));
      bodies_[n] = std::make_shared<const std::string>("222 " + id + "\r\n" +
                                                       tamso::test::NntpText(a.body));
      bytes_ += heads_[n]->size() + bodies_[n]->size();
      // The spool is given the head and an empty body; the full bodies come only from OnCommand
      // below.
      AddArticle(kGroup, n, {a.head, {}});
    }
  }
  // Only HEAD and BODY are answered here; everything else goes to NewsSpool. Without an argument
  // the number is current_; a numeric argument also sets current_; a Message-ID argument does not
  // change it.
  PeerSteps OnCommand(const std::string& command) override {
    const std::string verb = command.substr(0, 4);
    if (verb != "HEAD" && verb != "BODY") return NewsSpool::OnCommand(command);
    int64_t n = current_;
    const std::string arg = command.size() > 5 ? command.substr(5) : "";
    if (arg.starts_with("<")) {
      // stoll reads the leading digits and stops at the first '.', so "<17.bench.nzb@peer>" gives
      // 17.
      n = std::stoll(arg.substr(1));  // "<n.group@peer>"
    } else if (!arg.empty()) {
      n = std::stoll(arg);
      current_ = n;
    }
    auto& texts = verb == "HEAD" ? heads_ : bodies_;
    // A number with no text here falls back to NewsSpool, which decides the reply.
    if (!texts.count(n)) return NewsSpool::OnCommand(command);
    return {PeerStep::Send(texts[n])};
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::map<int64_t, std::shared_ptr<const std::string>> heads_, bodies_;
  uint64_t bytes_ = 0;
};

// One listening port; the k-th connection goes to upstream k (mod their
// number), every chunk held back `kDelay` each way, and what goes to the
// client limited to kLinkBytesPerSecond per connection.
class LinkProxy {
 public:
  // sin_port stays zero, so the kernel picks the port and getsockname reads it back; the acceptor
  // starts only after port_ is set.
  explicit LinkProxy(std::vector<uint16_t> upstreams) : upstreams_(std::move(upstreams)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Shutting the listener makes accept fail so Accept returns; the joins then wait until every
  // forwarded connection has ended in both directions.
  ~LinkProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  // due is the receive time plus kDelay; an empty chunk stands for the end of the stream,
  // including a recv error.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end
  };
  // Shared by one reader and one writer thread; queued counts the bytes waiting in q and one cv
  // wakes both sides.
  struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Chunk> q;
    size_t queued = 0;
  };

  void Accept() {
    // k counts accepted connections, so upstreams are used in turn: with 4 ports the fifth
    // connection goes to port 0 again.
    for (size_t k = 0;; ++k) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstreams_[k % upstreams_.size()]);
      ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int on = 1;
      // Without TCP_NODELAY short command lines could be held back, adding delay beyond kDelay.
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Commands toward the server pass unthrottled; only replies to the client are limited to the
      // link rate.
      Forward(client, server, false);
      Forward(server, client, true);
    }
  }
  void Forward(int from, int to, bool limited) {
    auto pipe = std::make_shared<Pipe>();
    // About a second of the link in flight, as a window would hold.
    constexpr size_t kMaxQueued = 4 << 20;
    threads_.emplace_back([from, pipe] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        std::unique_lock lock(pipe->m);
        // The reader stops taking bytes from the socket while 4 MB wait; the check comes before
        // the push, so the queue can exceed the bound by up to one 64 kB read.
        pipe->cv.wait(lock, [&] { return pipe->queued < kMaxQueued; });
        pipe->q.push_back({Clock::now() + kDelay,
                           n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string()});
        pipe->queued += n > 0 ? static_cast<size_t>(n) : 0;
        pipe->cv.notify_all();
        if (n <= 0) return;
      }
    });
    threads_.emplace_back([from, to, pipe, limited] {
      // The moment the simulated link has finished the bytes before; starting at the epoch lets
      // the first chunk go at its due time.
      Clock::time_point link_free{};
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
        // The chunk leaves once it has crossed the distance and the link
        // has carried the bytes before it and its own.
        Clock::time_point ready = c.due;
        if (limited) {
          // A 65536-byte chunk takes 65536 / 4e6 = 16.4 ms; due at 25 ms with the link free at 30
          // ms, it starts at 30 ms and leaves at 46.4 ms.
          const auto start = std::max(c.due, link_free);
          link_free = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(c.bytes.size() / kLinkBytesPerSecond));
          ready = link_free;
        }
        std::this_thread::sleep_until(ready);
        // The end chunk half-closes toward the destination and stops reading the source, passing
        // EOF on; the sockets are not closed here.
        if (c.bytes.empty()) {
          ::shutdown(to, SHUT_WR);
          ::shutdown(from, SHUT_RD);
          return;
        }
        for (size_t done = 0; done < c.bytes.size();) {
          const ssize_t n = ::send(to, c.bytes.data() + done, c.bytes.size() - done, MSG_NOSIGNAL);
          // On a failed send the rest of this chunk is dropped and the writer goes on with the
          // next.
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
    });
  }

  std::vector<uint16_t> upstreams_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

// One file per article with a single segment; substr(1, size - 2) strips the first and last
// characters of the Message-ID, the angle brackets.
std::string Nzb() {
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n";
  for (int n = 1; n <= kArticles; ++n) {
    const std::string id = NewsSpool::MessageId(kGroup, n);
    xml += "<file poster=\"bench\" subject=\"part" + std::to_string(n) +
           ".bin (1/1)\"><segments><segment bytes=\"750000\" number=\"1\">" +
           id.substr(1, id.size() - 2) + "</segment></segments></file>\n";
  }
  return xml + "</nzb>\n";
}

// Discards every status call so the engine runs without a display.
struct NullView : tamso::StatusSink {
  void SetStatusPanel(int, const std::string&) override {}
  void SetApplicationTitle(const std::string&) override {}
  void SetMiniLabels(const std::string&, const std::string&, const std::string&) override {}
  void ResetProgress() override {}
  void ShowBingo(bool) override {}
  void ProcessEvents() override {}
};

// A whole receive run over the subscribed group in a fresh temporary directory; true only if Start
// reports kComplete.
bool GroupPass(uint16_t port) {
  tamso::test::TempDir dir;
  tamso::T_NNTP client;
  tamso::TDecode decoder;
  tamso::Settings settings;
  settings.SetText("ADDR", "127.0.0.1");
  settings.SetText("PORT", std::to_string(port));
  settings.SetText("OUTD", dir.str() + "out");
  settings.SetText("WRKD", dir.str() + "work");
  settings.SetBool("DSIZ", false);
  tamso::GroupTable table;
  tamso::GroupLists lists;
  lists.subscribed = {kGroup};
  table.SetTableDirty();
  tamso::RunState run;
  NullView view;
  tamso::StatusDisplay status(view, run);
  tamso::ReceiveEngine engine(client, decoder, settings, table, lists, run, status,
                              tamso::EngineFiles::In(dir.str()));
  return engine.Start() == tamso::RunOutcome::kComplete;
}

bool NzbPass(uint16_t port, int connections) {
  tamso::test::TempDir dir;
  const std::string xml = Nzb();
  tamso::NzbDocument doc;
  std::string error;
  if (!tamso::ParseNzb(xml, doc, error)) return false;
  // Each pooled client is pointed at the given port through this setup callback.
  tamso::FetchPool pool(connections, [port](tamso::T_NNTP& client, int) {
    client.Hostname = "127.0.0.1";
    client.Port = port;
  });
  tamso::TDecode decoder;
  tamso::NzbDownload download(pool, decoder);
  download.OutDir = dir.str() + "out/";
  download.WorkDir = dir.str() + "work/";
  // The pool is closed after Run whatever the outcome.
  const bool ok = download.Run(doc, tamso::NzbDownload::KeyOf(xml)) == tamso::NzbOutcome::kComplete;
  pool.Close();
  return ok;
}

// Arguments: 0 the group pass, 1 the NZB; the connections; 1 through the
// proxy, 0 on loopback.
void BM_Connections(benchmark::State& state) {
  const bool nzb = state.range(0) != 0;
  const int connections = static_cast<int>(state.range(1));
  const bool distant = state.range(2) != 0;
  // Static so the 88 texts are built once for all six configurations.
  static Articles articles;
  std::vector<std::unique_ptr<NntpPeer>> peers;
  std::vector<uint16_t> ports;
  // One peer per connection, all sharing the responder; on loopback only ports[0] is used, so all
  // four NZB connections reach the same peer.
  for (int i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<NntpPeer>());
    peers.back()->SetResponder(&articles);
    ports.push_back(peers.back()->port());
  }
  std::unique_ptr<LinkProxy> proxy;
  if (distant) proxy = std::make_unique<LinkProxy>(ports);
  const uint16_t port = distant ? proxy->port() : ports[0];
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The time includes the whole pass with its setup; a failed pass is reported but its time
    // still counts.
    if (!(nzb ? NzbPass(port, connections) : GroupPass(port))) state.SkipWithError("pass failed");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Reset before the peers go away so its destructor joins the forwarding threads while the
  // upstream sockets still exist.
  proxy.reset();
  for (auto& p : peers) p->SetResponder(nullptr);
  const double bytes = static_cast<double>(articles.bytes());
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  // With 66 MB and 4 connections the link needs 66e6 / (4e6 × 4) = 4.125 s; a 5 s pass gives about
  // 1.21.
  if (distant)
    state.counters["link_ratio"] =
        seconds / state.iterations() / (bytes / (kLinkBytesPerSecond * connections));
}
// One iteration each, since a pass over the throttled link takes seconds.
BENCHMARK(BM_Connections)
    ->ArgNames({"nzb", "conn", "distant"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({1, 4, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
