// The whole tamso-run process fetching one yEnc posting over one connection,
// from start to the finished file: 64 MB in 88 parts and 1 GB in 1,399 parts
// of 750 kB, served by the in-process news server (bench/yenc_posting_inn.sh
// does the same against INN). Counters: peak_rss_MB (target at most 16),
// written_per_byte (bytes the process wrote to disk per byte of the file,
// from its I/O accounting; at most 1.05) and, for the 1 GB posting,
// time_vs_64MB (at most 17).
//
// BM_TamsoRunNzbVsPass: the 64 MB posting fetched by a group pass and by its
// NZB, over one and over four connections, the four runs in turn round after
// round; their median wall times side by side, the median CPU seconds of
// the process (user + system: what the machine's other load cannot shift)
// and the ratios nzb1_vs_pass1, pass4_vs_pass1, nzb4_vs_nzb1 of the wall
// times (bench/nzb_vs_pass_inn.sh does the same against INN).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nntp_peer.h"
#include "common/tempdir.h"
#include "common/yenc_encode.h"
#include "decode/yenc.h"
#include "tamso_run_process.h"

namespace {

using tamso::test::NewsSpool;
using tamso::test::NntpPeer;
using tamso::test::PeerStep;
using tamso::test::PeerSteps;

constexpr const char* kGroup = "bench.yenc";

// One posting; each part's bytes come from a generator seeded with its
// number, made when the part is asked for.
class PostingSpool : public NewsSpool {
 public:
  // With `ready`, every part's reply is made once, here (the server then
  // costs the run under test no encoding).
  PostingSpool(std::string name, uint64_t size, uint32_t parts, bool ready = false)
      : name_(std::move(name)), size_(size), parts_(parts), part_size_((size + parts - 1) / parts) {
    for (uint32_t n = 1; n <= parts_; ++n) AddArticle(kGroup, n, {Head(n), {}});
    if (ready)
      for (uint32_t n = 1; n <= parts_; ++n)
        bodies_->push_back(std::make_shared<const std::string>(tamso::test::NntpText(Body(n))));
  }

  const std::string& name() const { return name_; }
  uint32_t parts() const { return static_cast<uint32_t>(parts_); }

  std::string Part(uint32_t n) const {
    const uint64_t begin = (n - 1) * part_size_;
    std::string raw(static_cast<size_t>(std::min(part_size_, size_ - begin)), '\0');
    std::mt19937_64 gen(n);
    for (size_t i = 0; i < raw.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(raw.data() + i, &v, std::min<size_t>(8, raw.size() - i));
    }
    return raw;
  }

  PeerSteps OnCommand(const std::string& command) override {
    const std::string verb = command.substr(0, 4);
    if (verb != "HEAD" && verb != "BODY") return NewsSpool::OnCommand(command);
    int64_t n = current_;
    // By number, or by Message-ID ("<n.group@peer>", as an NZB asks).
    const bool by_id = command.size() > 5 && command[5] == '<';
    if (command.size() > 5) n = std::atoll(command.c_str() + (by_id ? 6 : 5));
    if (n < 1 || n > parts_) return NewsSpool::OnCommand(command);
    if (!by_id) current_ = n;
    const std::string id = std::to_string(by_id ? 0 : n) + " " + MessageId(kGroup, n);
    if (verb == "HEAD") return {PeerStep::Send("221 " + id + "\r\n" + tamso::test::NntpText(Head(n)))};
    if (!bodies_->empty())
      return {PeerStep::Send("222 " + id + "\r\n"), PeerStep::Send((*bodies_)[static_cast<size_t>(n - 1)])};
    return {PeerStep::Send("222 " + id + "\r\n" + tamso::test::NntpText(Body(static_cast<uint32_t>(n))))};
  }

 private:
  std::vector<std::string> Head(int64_t n) const {
    return {"Path: peer", "From: bench@peer",
            "Subject: [1/1] - \"" + name_ + "\" yEnc (" + std::to_string(n) + "/" +
                std::to_string(parts_) + ")",
            "Message-ID: " + MessageId(kGroup, n)};
  }

  std::vector<std::string> Body(uint32_t n) const {
    const std::string raw = Part(n);
    const uint64_t begin = (n - 1) * part_size_ + 1;
    std::vector<std::string> body = {
        "=ybegin part=" + std::to_string(n) + " total=" + std::to_string(parts_) +
            " line=128 size=" + std::to_string(size_) + " name=" + name_,
        "=ypart begin=" + std::to_string(begin) + " end=" + std::to_string(begin + raw.size() - 1)};
    const std::string lines = tamso::test::YencEncode(raw, 128);
    for (size_t at = 0; at < lines.size();) {
      const size_t end = lines.find("\r\n", at);
      body.push_back(lines.substr(at, end - at));
      at = end + 2;
    }
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", tamso::Crc32(0, raw));
    body.push_back("=yend size=" + std::to_string(raw.size()) + " part=" + std::to_string(n) +
                   " pcrc32=" + crc);
    return body;
  }

  std::string name_;
  uint64_t size_;
  int64_t parts_;
  uint64_t part_size_;
  int64_t current_ = 0;
  // The replies made once, shared by the copies.
  std::shared_ptr<std::vector<std::shared_ptr<const std::string>>> bodies_ =
      std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
};

// Serves every connection at once on 127.0.0.1, each on a thread of its own
// with a copy of `proto` as its responder: the scripted peer takes one
// connection at a time, a run over four connections needs four.
class ConcurrentServer {
 public:
  explicit ConcurrentServer(const PostingSpool& proto) : proto_(proto) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        served_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~ConcurrentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (std::thread& t : served_) t.join();  // each ends when its client goes
  }
  int port() const { return port_; }

 private:
  void Serve(int fd) {
    PostingSpool spool(proto_);
    auto act = [fd](const PeerSteps& steps) {
      for (const PeerStep& step : steps) {
        if (step.kind == PeerStep::kClose || step.kind == PeerStep::kReset) return false;
        if (step.kind == PeerStep::kPause) std::this_thread::sleep_for(step.pause);
        if (step.kind != PeerStep::kSend) continue;
        for (size_t at = 0; at < step.bytes->size();) {
          const ssize_t n = ::send(fd, step.bytes->data() + at, step.bytes->size() - at, MSG_NOSIGNAL);
          if (n <= 0) return false;
          at += static_cast<size_t>(n);
        }
      }
      return true;
    };
    std::string in;
    char chunk[4096];
    for (bool open = act(spool.OnConnect()); open;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
      for (size_t end; open && (end = in.find("\r\n")) != std::string::npos;) {
        const std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        open = act(spool.OnCommand(line));
      }
    }
    ::close(fd);
  }

  PostingSpool proto_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
};

double g_time_64mb = 0;

void BM_TamsoRunYencPosting(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const auto parts = static_cast<uint32_t>(state.range(1));
  const std::string name = "posting" + std::to_string(state.range(0)) + ".bin";
  PostingSpool spool(name, size, parts);
  NntpPeer peer;
  peer.SetResponder(&spool);
  double peak_mb = 0, written = 0, seconds = 0;
  for (auto _ : state) {
    tamso::test::TempDir dir;
    const std::string program = tamso::bench::PrepareTamsoRun(dir, peer.port(), kGroup, "DECO=1\r\nDEL=0\r\n");
    const auto run = tamso::bench::RunWatched(program, std::chrono::milliseconds(5));
    if (!run.started) {
      state.SkipWithError("cannot start tamso-run");
      break;
    }
    seconds = run.seconds;
    if (!run.ok) state.SkipWithError("tamso-run failed");
    std::error_code ec;
    if (std::filesystem::file_size(dir.str() + "out/" + name, ec) != size || ec)
      state.SkipWithError("the posting's file is missing or not whole");
    peak_mb = std::max(peak_mb, run.peak_kb / 1024);
    // Its written bytes from the rusage once it ended.
    written = static_cast<double>(run.usage.ru_oublock) * 512 / static_cast<double>(size);
  }
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["written_per_byte"] = written;
  state.counters["seconds"] = seconds;
  if (state.range(0) == 64) g_time_64mb = seconds;
  else if (g_time_64mb > 0) state.counters["time_vs_64MB"] = seconds / g_time_64mb;
}
BENCHMARK(BM_TamsoRunYencPosting)
    ->Args({64, 88})
    ->Args({1024, 1399})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The posting as its NZB lists it: one file, a segment per part.
std::string PostingNzb(const PostingSpool& spool) {
  std::string xml = "<?xml version=\"1.0\"?>\n<nzb>\n<file poster=\"bench\" subject=\"[1/1] - &quot;" +
                    spool.name() + "&quot; yEnc (1/" + std::to_string(spool.parts()) +
                    ")\"><groups><group>" + kGroup + "</group></groups><segments>\n";
  for (uint32_t n = 1; n <= spool.parts(); ++n) {
    const std::string id = NewsSpool::MessageId(kGroup, n);
    xml += "<segment number=\"" + std::to_string(n) + "\">" + id.substr(1, id.size() - 2) + "</segment>\n";
  }
  return xml + "</segments></file>\n</nzb>\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_TamsoRunNzbVsPass(benchmark::State& state) {
  constexpr uint64_t kSize = uint64_t{64} << 20;
  const PostingSpool spool("posting64.bin", kSize, 88, true);
  ConcurrentServer server(spool);
  const int rounds = static_cast<int>(state.range(0));
  std::map<std::string, std::vector<double>> times, cpu;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round)
      for (int conn : {1, 4})
        for (bool nzb : {false, true}) {
          tamso::test::TempDir dir;
          const std::string program = tamso::bench::PrepareTamsoRun(
              dir, server.port(), kGroup, "DECO=1\r\nDEL=0\r\n", "CONN=" + std::to_string(conn) + "\r\n");
          std::vector<std::string> args;
          if (nzb) {
            tamso::test::WriteFile(dir.file("posting.nzb"), PostingNzb(spool));
            args = {"--nzb", dir.file("posting.nzb")};
          }
          const auto run = tamso::bench::RunWatched(program, std::chrono::milliseconds(0), args);
          std::error_code ec;
          if (!run.ok || std::filesystem::file_size(dir.str() + "out/" + spool.name(), ec) != kSize || ec) {
            state.SkipWithError(nzb ? "the NZB run failed" : "the group pass failed");
            return;
          }
          const std::string name = (nzb ? "nzb" : "pass") + std::to_string(conn);
          times[name].push_back(run.seconds);
          const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
          cpu[name].push_back(seconds(run.usage.ru_utime) + seconds(run.usage.ru_stime));
        }
  }
  for (const auto& [name, t] : times) state.counters[name + "_s"] = Median(t);
  for (const auto& [name, t] : cpu) state.counters[name + "_cpu_s"] = Median(t);
  state.counters["nzb1_vs_pass1"] = Median(times["nzb1"]) / Median(times["pass1"]);
  state.counters["pass4_vs_pass1"] = Median(times["pass4"]) / Median(times["pass1"]);
  state.counters["nzb4_vs_nzb1"] = Median(times["nzb4"]) / Median(times["nzb1"]);
}
// Argument: rounds.
BENCHMARK(BM_TamsoRunNzbVsPass)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
