// Decoder throughput in bytes of encoded input per second, next to sharutils
// uudecode and coreutils base64 -d on the same input; yEnc in process;
// tamso-decode and uudecode on one 10 MB uuencoded article as whole
// processes with their peak resident memory; a 50-part yEnc set; the
// split-part store per part, for sets of hundreds and thousands of parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "common/tempdir.h"
#include "common/yenc_encode.h"
#include "decode/all_dec.h"
#include "decode/decoders.h"
#include "door/fsutil.h"
#include "decode/lines.h"
#include "decode/yenc.h"
#include "decode/manual.h"
#include "state/filehelpers.h"

namespace {

using tamso::test::ReadFile;
using tamso::test::WriteFile;

struct Inputs {
  tamso::test::TempDir dir;
  std::string uu;       // 100 MB of uuencoded lines (no begin/end)
  std::string base64;   // 100 MB of base64 text without line ends
  std::string article;  // one 10 MB uuencoded article
  Inputs() {
    std::mt19937_64 gen(42);
    std::string raw(75 << 20, '\0');
    for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(raw.data() + i, &v, 8);
    }
    WriteFile(dir.file("raw"), raw);
    const std::string d = dir.path().string();
    if (std::system(("cd " + d + " && uuencode raw raw > uu && base64 -w0 raw > b64 && "
                     "head -c 7800000 raw > small && uuencode small big.bin > small.uu").c_str()) != 0)
      std::abort();
    const std::string uu_file = ReadFile(dir.file("uu"));
    uu = uu_file.substr(uu_file.find('\n') + 1);
    base64 = ReadFile(dir.file("b64"));
    article = "Path: news!not-for-mail\nFrom: poster@example.com\nSubject: big.bin\n"
              "Message-ID: <big@example.com>\n\n" + ReadFile(dir.file("small.uu"));
    WriteFile(dir.file("article"), article);
  }
};

Inputs& Get() {
  static Inputs inputs;
  return inputs;
}

void BM_UuDecode(benchmark::State& state) {
  const std::string& in = Get().uu;
  std::string out;
  for (auto _ : state) {
    out.clear();
    tamso::UuDecode(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_UuDecode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string& in = Get().base64;
  std::string out;
  for (auto _ : state) {
    out.clear();
    tamso::Base64Decode(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

// One line of yEnc for `data` (the encoder the decoder undoes; critical
// bytes escaped as encoders do).

// yEnc data lines of 64 MB of random bytes, or the lines of the file named
// by TAMSO_YENC_INPUT (so another decoder can be timed on the same bytes).
const std::string& YencLines() {
  static const std::string lines = [] {
    if (const char* f = std::getenv("TAMSO_YENC_INPUT")) return ReadFile(f);
    std::mt19937_64 gen(7);
    std::string raw(64 << 20, '\0');
    for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(raw.data() + i, &v, 8);
    }
    return tamso::test::YencEncode(raw, 128);
  }();
  return lines;
}

// The decoder's yEnc path in process: the data lines decoded in pieces of
// 256 kB into a reused buffer, the CRC of the decoded bytes, on the fastest
// code the CPU has; BM_YencDecodePath/N forces each available one
// (0 portable, 1 SSSE3, 2 AVX2, 3 AVX-512), side by side.
void YencDecodeLoop(benchmark::State& state) {
  const std::string& in = YencLines();
  std::string out(1 << 20, '\0');
  for (auto _ : state) {
    size_t pos = 0;
    bool escape = false;
    uint32_t crc = 0;
    for (;;) {
      size_t used = 0;
      const size_t from = pos;
      tamso::YencDecodeBody(in, pos, 256 << 10, out, used, escape);
      crc = tamso::Crc32(crc, std::string_view(out.data(), used));
      if (pos == from) break;
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_YencDecode(benchmark::State& state) {
  state.SetLabel(tamso::YencPathName(tamso::CurrentYencPath()));
  YencDecodeLoop(state);
}
BENCHMARK(BM_YencDecode)->Unit(benchmark::kMillisecond);

void BM_YencDecodePath(benchmark::State& state) {
  const auto path = static_cast<tamso::YencPath>(state.range(0));
  const auto available = tamso::YencAvailablePaths();
  if (std::find(available.begin(), available.end(), path) == available.end()) {
    state.SkipWithError("not on this CPU");
    return;
  }
  const tamso::YencPath saved = tamso::CurrentYencPath();
  tamso::ForceYencPath(path);
  state.SetLabel(tamso::YencPathName(path));
  YencDecodeLoop(state);
  tamso::ForceYencPath(saved);
}
BENCHMARK(BM_YencDecodePath)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The whole in-process path on one single-part yEnc article of those lines:
// analysis, decoding, CRC check and the file written.
void BM_DecodeYencArticle(benchmark::State& state) {
  Inputs& in = Get();
  const std::string& lines = YencLines();
  const std::string article = "Path: x\r\nSubject: y.bin yEnc (1/1)\r\n\r\n=ybegin line=128 name=y.bin\r\n" +
                              lines + "=yend\r\n";
  const std::string out = in.dir.str() + "yout/";
  tamso::CreatePath(out);
  tamso::TDecode decoder;
  for (auto _ : state) {
    auto r = tamso::DecodeArticleText(decoder, article, out, out);
    state.PauseTiming();
    if (r.named.size() != 1) state.SkipWithError("nothing decoded");
    for (auto& p : r.named) tamso::RemoveFile(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * article.size()));
}
BENCHMARK(BM_DecodeYencArticle)->Unit(benchmark::kMillisecond);

// Runs a program per iteration (argv, no shell) with its output thrown away
// and reports its wall time, and the largest peak resident memory of a run
// as peak_rss_MB. GNU time measures the memory: a child of this big process
// would inherit its high-water mark.
void Program(benchmark::State& state, const std::vector<std::string>& argv, size_t bytes,
             const std::string& before = "") {
  const std::string rss_file = Get().dir.file("rss");
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double peak_kb = 0;
  for (auto _ : state) {
    if (!before.empty() && std::system(before.c_str()) != 0) {
      state.SkipWithError(("failed: " + before).c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
      ::waitpid(pid, &status, 0);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, std::atof(ReadFile(rss_file).c_str()));
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_MB"] = peak_kb / 1024.0;
}

std::string TamsoDecodeProgram() {
  return tamso::ProgramDirectory() + "../decode/cli/tamso-decode";
}

// uudecode and tamso-decode on the same 10 MB uuencoded article, as whole
// processes: the file is in the page cache for both.
void BM_SharutilsUudecodeArticle10MB(benchmark::State& state) {
  Inputs& in = Get();
  Program(state, {"/usr/bin/uudecode", "-o", in.dir.file("uu.out"), in.dir.file("article")},
          in.article.size());
}
BENCHMARK(BM_SharutilsUudecodeArticle10MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TamsoDecodeArticle10MB(benchmark::State& state) {
  Inputs& in = Get();
  const std::string out = in.dir.str() + "prog";
  Program(state, {TamsoDecodeProgram(), "-o", out, in.dir.file("article")}, in.article.size(),
          "rm -rf " + out);
}
BENCHMARK(BM_TamsoDecodeArticle10MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A yEnc set of 50 parts of 750 kB (decoded bytes), each in its own article
// file, handed to tamso-decode at once: it stores 49 parts, joins the set
// at the last and writes every part at its place.
void BM_TamsoDecodeYencSet50x750k(benchmark::State& state) {
  Inputs& in = Get();
  static const std::vector<std::string> files = [&] {
    std::mt19937_64 gen(50);
    constexpr size_t kPart = 750 * 1000, kParts = 50;
    std::string raw(kPart * kParts, '\0');
    for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(raw.data() + i, &v, 8);
    }
    WriteFile(in.dir.file("set.bin"), raw);
    const uLong whole = crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
    std::vector<std::string> names;
    for (size_t k = 0; k < kParts; ++k) {
      const std::string_view part = std::string_view(raw).substr(k * kPart, kPart);
      char crc[32];
      std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(part.data()),
                                                    static_cast<uInt>(part.size())));
      std::string a = "Path: news!not-for-mail\r\nFrom: poster@example.com\r\nSubject: [1/1] - \"set.bin\" yEnc (" +
                      std::to_string(k + 1) + "/50)\r\n\r\n=ybegin part=" + std::to_string(k + 1) +
                      " total=50 line=128 size=" + std::to_string(raw.size()) + " name=set.bin\r\n=ypart begin=" +
                      std::to_string(k * kPart + 1) + " end=" + std::to_string((k + 1) * kPart) + "\r\n" +
                      tamso::test::YencEncode(part, 128) + "=yend size=" + std::to_string(kPart) + " part=" +
                      std::to_string(k + 1) + " pcrc32=" + crc;
      if (k + 1 == kParts) {
        std::snprintf(crc, sizeof crc, "%08lx", whole);
        a += std::string(" crc32=") + crc;
      }
      a += "\r\n";
      names.push_back(in.dir.file("set" + std::to_string(k + 1) + ".txt"));
      WriteFile(names.back(), a);
    }
    return names;
  }();
  const std::string out = in.dir.str() + "setout";
  std::vector<std::string> argv = {TamsoDecodeProgram(), "-o", out};
  argv.insert(argv.end(), files.begin(), files.end());
  Program(state, argv, 750 * 1000 * 50, "rm -rf " + out);
  if (ReadFile(out + "/set.bin") != ReadFile(in.dir.file("set.bin")))
    state.SkipWithError("set.bin decoded wrong");
}
BENCHMARK(BM_TamsoDecodeYencSet50x750k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double ChildCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command per iteration and reports its wall time; the counter
// child_cpu_rate gives the same in CPU time of the command, comparable with
// the CPU-time rates of the in-process benchmarks on a busy machine.
void Command(benchmark::State& state, const std::string& cmd, size_t bytes) {
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = ChildCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += ChildCpuSeconds() - cpu_start;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["child_cpu_rate"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes) / cpu, benchmark::Counter::kDefaults,
      benchmark::Counter::kIs1024);
}

void BM_SharutilsUudecode(benchmark::State& state) {
  // uudecode sets the output's mode from the begin line: never aim it at /dev/null.
  Command(state, "uudecode -o " + Get().dir.file("uu.out") + " " + Get().dir.file("uu"),
          ReadFile(Get().dir.file("uu")).size());
}
BENCHMARK(BM_SharutilsUudecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CoreutilsBase64(benchmark::State& state) {
  Command(state, "base64 -d " + Get().dir.file("b64") + " > /dev/null", Get().base64.size());
}
BENCHMARK(BM_CoreutilsBase64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// What tamso-decode does for one article, in process.
void BM_DecodeArticle10MB(benchmark::State& state) {
  Inputs& in = Get();
  const std::string out = in.dir.str() + "out/", work = in.dir.str() + "work/";
  tamso::CreatePath(out);
  tamso::CreatePath(work);
  tamso::TDecode decoder;
  for (auto _ : state) {
    auto r = tamso::DecodeArticleText(decoder, in.article, out, work);
    state.PauseTiming();
    if (r.named.size() != 1) state.SkipWithError("nothing decoded");
    for (auto& p : r.named) tamso::RemoveFile(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.article.size()));
}
BENCHMARK(BM_DecodeArticle10MB)->Unit(benchmark::kMillisecond);

// The split-part store taking the parts of a message/partial set of small
// parts in order, the last one joining them, and letting the set go: the
// time per part stays the same from hundreds to thousands of parts. On a
// memory file system where there is one, so that each part's sync does not
// hide the store's own work.
void BM_SepStoreParts(benchmark::State& state) {
  const int parts = static_cast<int>(state.range(0));
  const std::filesystem::path shm = "/dev/shm";
  std::vector<std::string> articles;
  for (int n = 1; n <= parts; ++n)
    articles.push_back("Path: x\r\nContent-Type: message/partial; id=\"s@h\"; number=" + std::to_string(n) +
                       "; total=" + std::to_string(parts) + "\r\n\r\nline" + std::to_string(n) + "\r\n");
  for (auto _ : state) {
    tamso::test::TempDir dir(std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path());
    tamso::TDecode decoder;
    std::string info, joined;
    for (const std::string& a : articles) {
      tamso::ArticleBuffer b{a, 0};
      decoder.CollectPart(b, "", dir.str(), info, joined);
    }
    if (joined.empty()) state.SkipWithError("the set did not complete");
    decoder.FinishJoinedSet(true);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * parts);
}
BENCHMARK(BM_SepStoreParts)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
