// One stall-detector observation: both optimizers (50 models) learn it after it is judged.
#include <benchmark/benchmark.h>

#include "afd/fault_detector.h"
#include "afd/stall.h"

namespace {

void BM_StallDetectorUpdate(benchmark::State& state) {
  kx::afd::StallDetector d;
  const double tp[] = {1000, 1010, 990, 1005, 995};
  const double cp[] = {20, 21, 19, 20, 22};
  for (int i = 0; i < 600; ++i) d.Update(tp[i % 5], cp[i % 5]);  // past the warm-up
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.Update(tp[i % 5], cp[i % 5]));
    ++i;
  }
}
BENCHMARK(BM_StallDetectorUpdate);

void BM_RegistryAddObservation(benchmark::State& state) {
  kx::afd::FaultDetector r;
  (void)r.Register({"stall", "pile-up"});
  const double tp[] = {1000, 1010, 990, 1005, 995};
  const double cp[] = {20, 21, 19, 20, 22};
  kx::Ts t = 1;
  for (int i = 0; i < 600; ++i) r.AddObservation(tp[i % 5], cp[i % 5], ++t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.AddObservation(tp[t % 5], cp[t % 5], t));
    ++t;
  }
}
BENCHMARK(BM_RegistryAddObservation);

}  // namespace
