// One statistics tick of the collection-size collector with 50,000 tracked collections, all
// measured: picking the next collection to measure, the top-N collections and databases by each
// figure and building the Sample. The figure to reach is 2 ms per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>

#include "collectors/table_size.h"
#include "metrics/sample.h"

namespace {

using kx::collectors::Namespace;
using kx::collectors::TableWork;

// A number in letters: names with digits would share one metric name once digit runs are
// digested, and the worst case is every collection under a name of its own.
std::string Letters(int64_t n) {
  std::string s;
  do {
    s += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return s;
}

struct Catalogue {
  kx::collectors::TableList works;
  kx::collectors::TrackedTables tables;
  kx::collectors::TableGroups groups;
  // databases x collections, names as users give them, figures spread out deterministically.
  Catalogue(int databases, int collections) {
    Build(databases, collections);
    std::sort(works.begin(), works.end(),
              [](const TableWork& a, const TableWork& b) { return a.ns < b.ns; });
    for (const TableWork& w : works) {
      tables.names.insert(w.ns);
      tables.stats.push_back({w.updated, w.data});
    }
    works.clear();
    groups.Regroup(tables.names);
  }
  void Build(int databases, int collections) {
    for (int d = 0; d < databases; ++d) {
      for (int c = 0; c < collections; ++c) {
        Namespace ns{"tenant_db_" + Letters(d), "Collection_" + Letters(c) + "_x"};
        int64_t j = static_cast<int64_t>(d) * collections + c;
        TableWork w;
        w.ns = ns;
        w.updated = 1 + j;  // one collection measured per tick: every count differs
        double count = static_cast<double>(1000 + (j * 7919) % 100000);
        w.data = {count,     count * 200, 200, count * 200 + 8192, static_cast<double>(1 + j % 5),
                  count * 16};
        works.push_back(w);
      }
    }
  }
};

void BM_SizeTick(benchmark::State& state) {
  const int databases = static_cast<int>(state.range(0));
  Catalogue cat(databases, 50000 / databases);
  kx::collectors::TableSizeOptions opts;
  opts.host_id = 1;
  size_t points = 0;
  for (auto _ : state) {
    auto next = kx::collectors::RankLimit(cat.tables, opts.tables_per_tick);
    auto sample = kx::collectors::BuildSizeSample(cat.tables, cat.groups, opts, 1'700'000'000);
    benchmark::DoNotOptimize(next);
    points = sample ? sample->Points.size() : 0;
    benchmark::DoNotOptimize(sample);
  }
  state.counters["collections"] = static_cast<double>(cat.tables.size());
  state.counters["points"] = static_cast<double>(points);
}
// 50,000 collections in 50 databases of 1,000, and in 5,000 databases of 10.
BENCHMARK(BM_SizeTick)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
