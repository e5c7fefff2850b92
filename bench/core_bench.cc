// Queues, select and the ticker's delivery pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/ticker.h"

namespace {

std::atomic<long> allocations{0};

// Counts every allocation of the process, so a benchmark can show that its loop allocates nothing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kx {
namespace {

using namespace std::chrono_literals;

// Values per second between a producer task and a consumer task through a queue of capacity 400.
void BM_QueueBetweenTwoTasks(benchmark::State& state) {
  constexpr int kBatch = 1 << 16;
  for (auto _ : state) {
    auto ch = MakeChan<int>(400);
    std::thread consumer([&] {
      long n = 0;
      while (ch->Recv()) ++n;
      benchmark::DoNotOptimize(n);
    });
    for (int i = 0; i < kBatch; ++i) ch->Send(i);
    ch->Close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueBetweenTwoTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from a send into one of four queues to the wake-up of a task selecting over all four.
void BM_SelectWakeLatency(benchmark::State& state) {
  std::vector<ChanPtr<int64_t>> qs;
  for (int i = 0; i < 4; ++i) qs.push_back(MakeChan<int64_t>(1));
  auto latencies = MakeChan<int64_t>(1);
  std::atomic<bool> stop{false};
  std::thread selector([&] {
    for (;;) {
      std::optional<int64_t> v[4];
      Select().Recv(*qs[0], v[0]).Recv(*qs[1], v[1]).Recv(*qs[2], v[2]).Recv(*qs[3], v[3]).Wait();
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (auto& x : v) {
        if (x) {
          if (*x < 0) return;
          latencies->Send(now - *x);
        }
      }
    }
  });
  std::vector<int64_t> samples;
  int k = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(50us);  // let the selector fall asleep in its wait
    qs[k++ % 4]->Send(std::chrono::steady_clock::now().time_since_epoch().count());
    samples.push_back(*latencies->Recv());
  }
  qs[0]->Send(-1);
  selector.join();
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2] / 1000.0;
  state.counters["p90_us"] = samples.empty() ? 0 : samples[samples.size() * 9 / 10] / 1000.0;
}
BENCHMARK(BM_SelectWakeLatency)->UseRealTime()->Iterations(2000);

// One delivery pass over 100 started subscribers that never read: the heaviest path, where every
// delivery takes the untaken tick out (a drop) and puts the new one in.
void BM_TickerDeliveryPass(benchmark::State& state) {
  ManualClock clock;
  auto ticker = Ticker::New(1s, 1s, clock);
  std::vector<SubscriberPtr> subs;
  std::vector<ChanPtr<TimePoint>> chans;
  for (int i = 0; i < 100; ++i) {
    subs.push_back(ticker->Subscribe("subscriber" + std::to_string(i)));
    chans.push_back(subs.back()->C());
  }
  TimePoint t = clock.Now();
  long before = allocations.load();
  for (auto _ : state) {
    ticker->DeliverNow(t);
  }
  long allocs = allocations.load() - before;
  state.counters["allocs_per_pass"] =
      benchmark::Counter(static_cast<double>(allocs) / state.iterations());
  ticker->Stop();
  for (auto& s : subs) s->Unsubscribe();
  ticker->RunDone()->Recv();
}
BENCHMARK(BM_TickerDeliveryPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kx
