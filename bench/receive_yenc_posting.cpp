// The whole tamso-run process fetching one yEnc posting over one connection,
// from start to the finished file: 64 MB in 88 parts and 1 GB in 1,399 parts
// of 750 kB, served by the in-process news server (bench/yenc_posting_inn.sh
// does the same against INN). Counters: peak_rss_MB (target at most 16),
// written_per_byte (bytes the process wrote to disk per byte of the file,
// from its I/O accounting; at most 1.05) and, for the 1 GB posting,
// time_vs_64MB (at most 17).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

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
  PostingSpool(std::string name, uint64_t size, uint32_t parts)
      : name_(std::move(name)), size_(size), parts_(parts), part_size_((size + parts - 1) / parts) {
    for (uint32_t n = 1; n <= parts_; ++n) AddArticle(kGroup, n, {Head(n), {}});
  }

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
    if (command.size() > 5) n = std::stoll(command.substr(5));
    if (n < 1 || n > parts_) return NewsSpool::OnCommand(command);
    current_ = n;
    const std::string id = std::to_string(n) + " " + MessageId(kGroup, n);
    if (verb == "HEAD") return {PeerStep::Send("221 " + id + "\r\n" + tamso::test::NntpText(Head(n)))};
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

}  // namespace
