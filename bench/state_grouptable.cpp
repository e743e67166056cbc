// The group table with long done lists: look-ups and marks during a run, and
// the read-state save of 50 groups with 19993 done numbers each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "common/tempdir.h"
#include "state/grouptable.h"
#include "state/readstate.h"

namespace tamso {
namespace {

constexpr int kDone = 19993;
constexpr int kGroups = 50;

// Done numbers above a mark of 1000000, every third article missing so that
// the list cannot fold into the mark, in shuffled order.
std::vector<int64_t> ScatteredNumbers(unsigned seed) {
  std::vector<int64_t> v;
  for (int64_t n = 1000001; static_cast<int>(v.size()) < kDone; ++n)
    if (n % 3 != 0) v.push_back(n);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

std::string GroupLine(int group, const std::vector<int64_t>& done) {
  std::string line = "alt.binaries.bench." + std::to_string(group) + " 1040000 1000000 0 0 0 0 ";
  for (size_t i = 0; i < done.size(); ++i) {
    if (i) line += ' ';
    line += std::to_string(done[i]);
  }
  return line;
}

void BM_IsArticleDone(benchmark::State& state) {
  GroupTable t;
  auto numbers = ScatteredNumbers(1);
  t.LoadGroupTable({GroupLine(0, numbers)});
  std::mt19937 rng(2);
  std::uniform_int_distribution<int64_t> pick(1000001, 1000001 + kDone * 3 / 2);
  std::vector<int64_t> probes(4096);
  for (auto& p : probes) p = pick(rng);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.IsArticleDone(0, probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsArticleDone);

// Marking every number of a run into an empty row, up to 19993 numbers.
void BM_MarkArticleDone(benchmark::State& state) {
  auto numbers = ScatteredNumbers(3);
  for (auto _ : state) {
    GroupTable t;
    t.LoadGroupTable({"g 0 0 0 0 0 0 "});
    for (int64_t n : numbers) t.MarkArticleDone(0, n);
    benchmark::DoNotOptimize(t.DoneList(0).size());
  }
  state.SetItemsProcessed(state.iterations() * kDone);
}
BENCHMARK(BM_MarkArticleDone);

// Marking a number that is already done (a restarted run).
void BM_MarkArticleDoneAgain(benchmark::State& state) {
  GroupTable t;
  auto numbers = ScatteredNumbers(4);
  t.LoadGroupTable({GroupLine(0, numbers)});
  size_t i = 0;
  for (auto _ : state) t.MarkArticleDone(0, numbers[i++ % numbers.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkArticleDoneAgain);

struct SaveFixture {
  test::TempDir dir;
  GroupLists lists;
  GroupTable table;
  std::vector<std::string> lines;
  double last = 45000;

  SaveFixture() {
    for (int g = 0; g < kGroups; ++g) {
      lines.push_back(GroupLine(g, ScatteredNumbers(static_cast<unsigned>(g))));
      lists.subscribed.push_back("alt.binaries.bench." + std::to_string(g));
    }
    lists.subscribed_count = kGroups;
    for (int n = 0; n < 3000; ++n) lists.unsubscribed.push_back("fj.unsubscribed." + std::to_string(n));
    table.LoadGroupTable(lines);
  }
  void Save() { SaveReadState(dir.file("dedarud"), lists, table, last, 0); }
};

// The first save after a run: every done list in the order it was marked.
void BM_SaveReadStateUnsorted(benchmark::State& state) {
  SaveFixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.table.LoadGroupTable(f.lines);
    state.ResumeTiming();
    f.Save();
  }
  state.SetItemsProcessed(state.iterations() * kGroups * kDone);
}
BENCHMARK(BM_SaveReadStateUnsorted)->Unit(benchmark::kMillisecond);

// Later saves: the lists are sorted already.
void BM_SaveReadStateSorted(benchmark::State& state) {
  SaveFixture f;
  f.Save();
  for (auto _ : state) f.Save();
  state.SetItemsProcessed(state.iterations() * kGroups * kDone);
}
BENCHMARK(BM_SaveReadStateSorted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamso
