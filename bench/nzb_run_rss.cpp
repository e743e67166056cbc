// Peak resident memory of the whole tamso-run process for an NZB run over
// 16 connections against a server that answers every BODY with 200 MiB (the
// first argument, in MiB; the second is the number of connections). Without
// a bound on the replies the fetch pool holds, two replies per connection
// would be read ahead: 6.4 GB. Counter peak_rss_MB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tempdir.h"
#include "tamso_run_process.h"

namespace {

constexpr int kSegments = 32;

// A news server on 127.0.0.1 that serves any number of connections at once,
// a thread each, and answers every BODY with the same large text.
class BigBodyServer {
 public:
  explicit BigBodyServer(size_t body_bytes) {
    const std::string line = std::string(126, 'b') + "\r\n";
    body_.reserve(body_bytes + line.size() + 3);
    while (body_.size() < body_bytes) body_ += line;
    body_ += ".\r\n";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (stopping_) {
          ::close(fd);
          return;
        }
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~BigBodyServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
  }
  int port() const { return port_; }

 private:
  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void Serve(int fd) {
    std::string input;
    char buffer[4096];
    bool open = SendAll(fd, "200 bench server\r\n");
    while (open) {
      const size_t end = input.find("\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
        continue;
      }
      const std::string command = input.substr(0, end);
      input.erase(0, end + 2);
      if (command.starts_with("BODY ")) {
        open = SendAll(fd, "222 0 " + command.substr(5) + "\r\n") && SendAll(fd, body_);
      } else if (command == "QUIT") {
        SendAll(fd, "205 bye\r\n");
        break;
      } else {
        open = SendAll(fd, command == "MODE READER" ? "200 reader\r\n" : "500 what?\r\n");
      }
    }
    ::close(fd);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

void BM_NzbRunPeakRss(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0)) << 20;
  const int connections = static_cast<int>(state.range(1));
  BigBodyServer server(body);
  double peak_mb = 0;
  double seconds = 0;
  for (auto _ : state) {
    tamso::test::TempDir dir;
    const std::string program = tamso::bench::PrepareTamsoRun(
        dir, server.port(), "bench.rss", "", "CONN=" + std::to_string(connections) + "\r\n");
    // Files of one segment each: nothing in the bodies to decode, nothing
    // for the disk.
    std::string nzb = "<?xml version=\"1.0\"?>\n<nzb>\n";
    for (int i = 1; i <= kSegments; ++i)
      nzb += "<file poster=\"p\" subject=\"big" + std::to_string(i) +
             ".bin\"><segments><segment bytes=\"" + std::to_string(body) + "\" number=\"1\">" +
             std::to_string(i) + ".big@bench</segment></segments></file>\n";
    nzb += "</nzb>\n";
    tamso::test::WriteFile(dir.file("big.nzb"), nzb);
    const auto run = tamso::bench::RunWatched(program, std::chrono::milliseconds(2),
                                              {"--nzb", dir.file("big.nzb")});
    if (!run.started) {
      state.SkipWithError("cannot start tamso-run");
      break;
    }
    // 6: the files yielded nothing, as they should.
    if (run.status != 6) state.SkipWithError("tamso-run failed");
    peak_mb = std::max(peak_mb, run.peak_kb / 1024);
    seconds = run.seconds;
  }
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["run_s"] = seconds;
  state.counters["body_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NzbRunPeakRss)->Args({200, 16})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
