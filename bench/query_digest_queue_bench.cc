// QueueQueryDigest for identifiers the queue already knows: the collector's common case, once per
// running operation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "query/digest_queue.h"

namespace {

using kx::query::DigestQueue;
using kx::query::Query;

void BM_QueueQueryDigestKnown(benchmark::State& state) {
  auto ticks = kx::MakeChan<kx::TimePoint>(1);
  auto q = DigestQueue::NewDigestQueue(
      2000, 20000, 0, [](const std::vector<Query>&) { return kx::Error(); }, nullptr, ticks,
      nullptr);
  std::shared_ptr<DigestQueue> queue = *q;
  std::vector<Query> known;
  for (uint64_t id = 1; id <= 1000; ++id) {
    Query x;
    x.Id = id * 0x9E3779B97F4A7C15ULL;
    x.Digest = "orders.find(filter:{status:?, qty:{$lt:?}}, limit:?)";
    queue->QueueQueryDigest(x);
    known.push_back(std::move(x));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue->QueueQueryDigest(known[i]));
    if (++i == known.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  ticks->Close();
}
BENCHMARK(BM_QueueQueryDigestKnown);

void BM_QueueQueryDigestKnownFullLru(benchmark::State& state) {
  // A full set of 20000 families, offered at random.
  auto ticks = kx::MakeChan<kx::TimePoint>(1);
  auto q = DigestQueue::NewDigestQueue(
      20000, 20000, 0, [](const std::vector<Query>&) { return kx::Error(); }, nullptr, ticks,
      nullptr);
  std::shared_ptr<DigestQueue> queue = *q;
  std::vector<Query> known;
  for (uint64_t id = 1; id <= 20000; ++id) {
    Query x;
    x.Id = id * 0x9E3779B97F4A7C15ULL;
    x.Digest = "c.find(a:?)";
    queue->QueueQueryDigest(x);
    known.push_back(std::move(x));
  }
  uint64_t r = 88172645463325252ULL;
  for (auto _ : state) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    benchmark::DoNotOptimize(queue->QueueQueryDigest(known[r % known.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  ticks->Close();
}
BENCHMARK(BM_QueueQueryDigestKnownFullLru);

}  // namespace
