// Sorting the unsubscribed-group list of a large server through the grid,
// model notifications to a shown view included.
#include <benchmark/benchmark.h>

#include <random>

#include "groups/StrSortGrid.h"
#include "tests/common/qt_app.h"

namespace {

// Builds `n` one-column rows of four dotted words picked from 15, seeded with 42 so that every run
// and every benchmark gets the same rows.
std::vector<std::vector<std::string>> GroupNames(size_t n) {
  static const char* parts[] = {"alt", "fj", "comp", "binaries", "pictures", "misc", "sources",
                                "lang", "jp", "sci", "rec", "news", "answers", "d", "Test"};
  std::mt19937 rng(42);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string g = parts[rng() % 15];
    for (int k = 0; k < 3; ++k) g += std::string(".") + parts[rng() % 15];
    // The suffix is random rather than the row index, so names can repeat and the sort also meets
    // equal keys.
    g += "." + std::to_string(rng() % 100000);
    rows.push_back({g});
  }
  return rows;
}

void BM_GridSortRows(benchmark::State& state) {
  tamso::test::EnsureQtApp();
  const auto rows = GroupNames(static_cast<size_t>(state.range(0)));
  tamso::TStrSortGrid grid;
  grid.resize(250, 130);
  grid.show();
  for (auto _ : state) {
    // Loading the rows is untimed, so each iteration sorts the same unsorted rows again rather
    // than an already sorted grid.
    state.PauseTiming();
    grid.SetRows(rows);
    state.ResumeTiming();
    grid.SortRows(0, 0, grid.RowCount() - 1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GridSortRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Times only the row order computed over a plain column of the same names, with no grid or view
// involved.
void BM_SortedRowOrder(benchmark::State& state) {
  std::vector<std::string> column;
  for (auto& r : GroupNames(static_cast<size_t>(state.range(0)))) column.push_back(r[0]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamso::SortedRowOrder(column, 0, column.size() - 1, true));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortedRowOrder)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
