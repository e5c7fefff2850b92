// Producers on several tasks against the digest queue's sender; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "query/digest_queue.h"

namespace kx::query {
namespace {

using namespace std::chrono_literals;

TEST(DigestQueueConcurrency, EveryFamilyUploadedOnceWhileProducersRace) {
  std::mutex mu;
  std::vector<uint64_t> uploaded;
  std::atomic<int> exited{0};
  auto ticks = MakeChan<TimePoint>(1);
  auto q = DigestQueue::NewDigestQueue(
      5000, 10000, 0,
      [&](const std::vector<Query>& batch) {
        std::lock_guard<std::mutex> g(mu);
        for (const auto& x : batch) uploaded.push_back(x.Id);
        return Error();
      },
      [&](const std::string&, const std::string& status, const std::string&) {
        if (status == "Exited") ++exited;
      },
      ticks, nullptr);
  ASSERT_TRUE(q.ok());
  std::shared_ptr<DigestQueue> queue = *q;

  constexpr uint64_t kFamilies = 3000;
  std::atomic<bool> stop_ticking{false};
  std::thread ticker([&] {
    while (!stop_ticking.load()) {
      ticks->TrySend(TimePoint{});
      std::this_thread::sleep_for(200us);
    }
  });
  std::atomic<int> queued{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Each producer walks all families from a different start: every family is offered by
      // every producer, often at the same moment.
      for (uint64_t i = 0; i < kFamilies; ++i) {
        uint64_t id = (i + p * 700) % kFamilies + 1;
        Query x;
        x.Id = id;
        x.Digest = "d" + std::to_string(id);
        if (queue->QueueQueryDigest(x) == kQueued) ++queued;
        if (i % 500 == 0) (void)queue->String();
      }
    });
  }
  for (auto& t : producers) t.join();
  queue->Close();
  std::optional<bool> v;
  EXPECT_EQ(queue->Done()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + 20s),
            RecvStatus::kClosed);
  stop_ticking = true;
  ticker.join();

  EXPECT_EQ(queued.load(), static_cast<int>(kFamilies));
  std::lock_guard<std::mutex> g(mu);
  std::set<uint64_t> distinct(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded.size(), kFamilies);
  EXPECT_EQ(distinct.size(), kFamilies);
  EXPECT_EQ(exited.load(), 1);
}

}  // namespace
}  // namespace kx::query
