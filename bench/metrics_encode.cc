// Binary batch encoding of observations into datagram-sized batches, the inner loop of every
// aggregator sender.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/aggr_encode.h"

namespace {

using namespace kx::metrics;

std::vector<Observation> RealisticObservations(size_t n) {
  const char* stems[] = {"docdb.status.opcounters.query", "docdb.status.connections.current",
                         "mongo.processlist.callers.app.time_us", "docdb.cw.cpuutilization"};
  std::vector<Observation> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(Observation{77, std::string(stems[i % 4]) + "." + std::to_string(i), i * 1.5,
                            kGauge, 1'700'000'000, 0});
  }
  return v;
}

void BM_EncodeObservationsBinbuf(benchmark::State& state) {
  const auto obs = RealisticObservations(1000);
  uint8_t buf[kMaxDatagramBatch];
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      size_t len = 0;
      size_t n = EncodeObservationsBinbuf(buf, sizeof buf, rest, &len);
      benchmark::DoNotOptimize(buf);
      benchmark::ClobberMemory();
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeObservationsBinbuf);

void BM_AppendTextLine(benchmark::State& state) {
  const auto obs = RealisticObservations(1000);
  std::string out;
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    for (const auto& o : obs) {
      AppendTextLine(out, o);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_AppendTextLine);

}  // namespace
