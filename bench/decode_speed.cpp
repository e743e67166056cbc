// Decoder throughput in bytes of encoded input per second, next to sharutils
// uudecode and coreutils base64 -d on the same input, and tamso-decode of a
// 10 MB uuencoded article end to end (in process and as a program).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/tempdir.h"
#include "decode/decoders.h"
#include "decode/fsutil.h"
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

// The program itself, started once per iteration (built next to the benchmarks).
void BM_TamsoDecodeProgram10MB(benchmark::State& state) {
  Inputs& in = Get();
  const std::string program = tamso::ProgramDirectory() + "../decode/cli/tamso-decode";
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("tamso-decode not built");
    return;
  }
  const std::string out = in.dir.str() + "prog";
  Command(state,
          "rm -rf " + out + " && " + program + " -o " + out + " " + in.dir.file("article") +
              " > /dev/null",
          in.article.size());
}
BENCHMARK(BM_TamsoDecodeProgram10MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
