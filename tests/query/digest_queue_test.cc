#include "query/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ticker.h"
#include "log/log.h"
#include "query/fingerprint.h"
#include "testutil/hand_fed_subscription.h"
#include "testutil/testutil.h"

namespace kx::query {
namespace {

using namespace std::chrono_literals;

// The service's query API as the queue sees it: records every upload, fails on demand.
class FakeQueryAPI {
 public:
  BulkCreateFunc Func() {
    return [this](const std::vector<Query>& qs) {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(qs);
      cv_.notify_all();
      if (fail_always_ || failures_left_ > 0) {
        if (failures_left_ > 0) --failures_left_;
        return Error("HTTP Status Code: 503 Service Unavailable");
      }
      return Error();
    };
  }
  void FailNext(int n) {
    std::lock_guard<std::mutex> g(mu_);
    failures_left_ = n;
  }
  void FailAlways(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    fail_always_ = on;
  }
  std::vector<std::vector<Query>> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> out;
    for (const auto& c : Calls()) out.push_back(c.size());
    return out;
  }
  // Waits (in real time, bounded) until at least n uploads were made.
  bool WaitCalls(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Query>> calls_;
  int failures_left_ = 0;
  bool fail_always_ = false;
};

// The check-in registry as the queue sees it.
class FakeCheckin {
 public:
  CheckinUpdateFunc Func() {
    return [this](const std::string& task, const std::string& status, const std::string&) {
      std::lock_guard<std::mutex> g(mu_);
      tasks_.push_back(task);
      statuses_.push_back(status);
    };
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  std::vector<std::string> Tasks() {
    std::lock_guard<std::mutex> g(mu_);
    return tasks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tasks_;
  std::vector<std::string> statuses_;
};

Query Q(uint64_t id, std::string digest = "") {
  Query q;
  q.Id = id;
  q.Digest = digest.empty() ? "c.find(f" + std::to_string(id) + ":?)" : std::move(digest);
  return q;
}

// A queue driven by a rendezvous tick queue: Tick() returns once the sender has taken the tick,
// that is once it has finished with the previous one.
class QueueHarness {
 public:
  explicit QueueHarness(size_t queue_size = 2000, uint32_t lru = 20000, int obfuscation = 0) {
    auto q = DigestQueue::NewDigestQueue(queue_size, lru, obfuscation, api.Func(),
                                         checkin.Func(), ticks, [this] { ++quits; });
    EXPECT_TRUE(q.ok());
    queue = *q;
  }
  ~QueueHarness() {
    ticks->Close();
    WaitDone();
  }
  // Hands the sender one tick and waits until it has handled it.
  bool Tick() {
    const uint64_t before = queue->TicksHandled();
    if (ticks->SendUntil(clock.Now(), Clock::Real(), Clock::Real().Now() + 10s) !=
        SendStatus::kSent) {
      return false;
    }
    return testutil::WaitFor([&] { return queue->TicksHandled() != before; }, 10s);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Tick());
  }
  bool WaitDone() {
    std::optional<bool> v;
    return queue->Done()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + 10s) ==
           RecvStatus::kClosed;
  }
  void Offer(uint64_t first, uint64_t count) {
    for (uint64_t id = first; id < first + count; ++id) {
      ASSERT_EQ(queue->QueueQueryDigest(Q(id)), kQueued) << id;
    }
  }

  ManualClock clock;
  FakeQueryAPI api;
  FakeCheckin checkin;
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  std::atomic<int> quits{0};
  std::shared_ptr<DigestQueue> queue;
};

TEST(DigestQueue, SameIdentifierOfferedOnce) {
  QueueHarness h;
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(7)), kQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(7)), kNotQueued);
  h.Ticks(1);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(7)), kNotQueued);  // still remembered after the upload
  h.Ticks(2);
  auto calls = h.api.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].Id, 7u);
  EXPECT_EQ(calls[0][0].Digest, Q(7).Digest);
  EXPECT_EQ(calls[0][0].Created, 0u);
  EXPECT_EQ(calls[0][0].Type, "");
  EXPECT_TRUE(calls[0][0].Tags.empty());
}

TEST(DigestQueue, UnusableRecordsAreNeverQueued) {
  QueueHarness h;
  Query no_id = Q(1);
  no_id.Id = 0;
  Query no_digest = Q(2);
  no_digest.Digest.clear();
  EXPECT_EQ(h.queue->QueueQueryDigest(no_id), kNotQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(no_digest), kNotQueued);
  h.Ticks(2);
  EXPECT_TRUE(h.api.Calls().empty());
  // The identifier of the empty-digest record was not remembered either.
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(2)), kQueued);
}

TEST(DigestQueue, EvictedIdentifierIsQueuedAgain) {
  QueueHarness h(2000, 2);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(1)), kQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(2)), kQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(3)), kQueued);  // evicts 1
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(2)), kNotQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(1)), kQueued);  // evicts 3 (2 was refreshed)
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(3)), kQueued);
  h.Ticks(1);
  auto calls = h.api.Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<uint64_t> ids;
  for (const auto& q : calls[0]) ids.push_back(q.Id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 1, 3}));
}

TEST(DigestQueue, FullInputQueueRejectsWithoutRemembering) {
  QueueHarness h;
  h.Offer(1, 2000);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(5000)), kQueueFull);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(5000)), kQueueFull);
  EXPECT_EQ(h.queue->String().substr(0, 23), "queue[2000]:2000 lru[20");
  h.Ticks(1);  // the sender takes all 2000 into its pending list
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(5000)), kQueued);
}

TEST(DigestQueue, ObfuscationLevels) {
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    QueueHarness h(2000, 100, level);
    h.queue->QueueQueryDigest(Q(9, "c.find(a:?)"));
    h.Ticks(1);
    auto calls = h.api.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    EXPECT_EQ(calls[0][0].Id, 9u);
    EXPECT_EQ(calls[0][0].Digest, level >= 2 ? "" : "c.find(a:?)");
  }
}

TEST(DigestQueue, BatchSizeWalk) {
  struct WalkCase {
    uint64_t pending;
    std::vector<size_t> sizes;
  };
  const WalkCase cases[] = {
      {300, {64, 64, 64, 108}},  // 108 left after three full batches: the batch doubles
      {200, {64, 64, 64, 8}},    // only 8 left: it stays 64
      {64, {64}},
      {1000, {64, 64, 64, 128, 128, 128, 256, 168}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    QueueHarness h;
    h.Offer(1, c.pending);
    h.Ticks(static_cast<int>(c.sizes.size()) + 2);  // extra ticks upload nothing more
    EXPECT_EQ(h.api.Sizes(), c.sizes);
    std::vector<std::string> want(c.sizes.size(), "OK");
    want.insert(want.begin(), "Started");
    EXPECT_EQ(h.checkin.Statuses(), want);
  }
}

TEST(DigestQueue, NewDigestsJoinTheBacklog) {
  QueueHarness h;
  h.Offer(1, 100);
  h.Ticks(1);  // 64 sent, 36 pending
  h.Offer(1000, 10);
  h.Ticks(1);  // the next batch: the 36 older ones first, then 10 new
  auto calls = h.api.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 46u);
  EXPECT_EQ(calls[1].front().Id, 65u);
  EXPECT_EQ(calls[1].back().Id, 1009u);
}

TEST(DigestQueue, FailureHalvesTheBatchAndKeepsASmallBacklog) {
  QueueHarness h;
  h.Offer(1, 900);
  h.api.FailNext(1);
  h.Ticks(2);
  // 900 of 2000 pending is not more than half: kept, retried with half the batch.
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{64, 32}));
  EXPECT_EQ(h.api.Calls()[1].front().Id, 1u);
  EXPECT_EQ(h.checkin.Statuses(), (std::vector<std::string>{"Started", "Error", "OK"}));
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(500)), kNotQueued);  // still remembered
}

TEST(DigestQueue, FailureWithALargeBacklogGivesItUp) {
  QueueHarness h;
  h.Offer(1, 1500);
  h.api.FailNext(1);
  h.Ticks(3);
  // All 1500 given up: nothing more is sent, and the identifiers are forgotten.
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{64}));
  EXPECT_EQ(h.queue->String(), "queue[2000]:0 lru[20000]:{}");
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(1)), kQueued);
  EXPECT_EQ(h.queue->QueueQueryDigest(Q(1500)), kQueued);
  h.Ticks(1);
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{64, 2}));  // batch halved to 32 after the failure
}

TEST(DigestQueue, RepeatedFailuresHalveDownToOne) {
  QueueHarness h;
  h.Offer(1, 10);
  h.api.FailAlways(true);
  h.Ticks(9);
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1, 1}));
  h.api.FailAlways(false);
  h.Ticks(4);
  // A full batch of 1 three times with more pending doubles it.
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1, 1, 1, 1, 1, 2}));
}

TEST(DigestQueue, CloseUploadsEverythingPendingAtTheNextTickAndEnds) {
  QueueHarness h;
  h.Offer(1, 300);
  h.Ticks(1);  // 64 sent
  h.queue->Close();
  ASSERT_TRUE(h.Tick());
  ASSERT_TRUE(h.WaitDone());
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{64, 236}));
  EXPECT_EQ(h.quits.load(), 1);
  EXPECT_EQ(h.checkin.Statuses(), (std::vector<std::string>{"Started", "OK", "Exited"}));
  for (const auto& t : h.checkin.Tasks()) EXPECT_EQ(t, "SendDigestsToAPI");
}

TEST(DigestQueue, ClosedTickQueueDropsThePendingDigests) {
  QueueHarness h;
  h.Offer(1, 300);
  h.Ticks(1);
  h.ticks->Close();
  ASSERT_TRUE(h.WaitDone());
  EXPECT_EQ(h.api.Sizes(), (std::vector<size_t>{64}));
  EXPECT_EQ(h.quits.load(), 1);
  EXPECT_EQ(h.checkin.Statuses().back(), "Exited");
}

TEST(DigestQueue, StringListsIdentifiersNewestFirst) {
  QueueHarness h(10, 3);
  h.Offer(1, 4);
  h.queue->QueueQueryDigest(Q(3));  // refresh
  EXPECT_EQ(h.queue->String(), "queue[10]:4 lru[3]:{3 4 2}");
}

TEST(DigestQueue, InvalidSizes) {
  auto ticks = MakeChan<TimePoint>(1);
  auto a = DigestQueue::NewDigestQueue(2000, 0, 0, nullptr, nullptr, ticks, nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "invalid list capacity");
  auto b = DigestQueue::NewDigestQueue(0, 10, 0, nullptr, nullptr, ticks, nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "invalid queue size");
}

TEST(DigestQueue, LogLines) {
  int saved = log::GetLevel();
  log::SetLevel(log::DEBUG);
  testing::internal::CaptureStderr();
  {
    QueueHarness h;
    std::vector<uint64_t> ids = {0x1, 0xab, 0x10000000000ULL, 4, 5, 6, 7, 8};
    for (uint64_t id : ids) h.queue->QueueQueryDigest(Q(id));
    h.Ticks(1);
    h.Offer(100, 3);
    h.api.FailNext(1);
    h.Ticks(1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  log::SetLevel(saved);
  EXPECT_NE(err.find("[WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find("-> QueryAPI: [0000000000000001 00000000000000ab 0000010000000000 "
                     "0000000000000004 0000000000000005 0000000000000006 ...(2 more)]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Sent 8 Digests to the API without error"), std::string::npos) << err;
  EXPECT_NE(err.find("-> QueryAPI: [0000000000000064 0000000000000065 0000000000000066]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("] error sending 3 digests to the API: HTTP Status Code: 503 Service "
                     "Unavailable"),
            std::string::npos)
      << err;
}

// The queue on the agent's real ticker, stepped by a manual clock.
TEST(DigestQueue, OnTheBaseTicker) {
  ManualClock clock;
  TickerPtr ticker = Ticker::New(1s, 1s, clock);
  SubscriberPtr sub = ticker->Subscribe("DigestQueue");
  FakeQueryAPI api;
  FakeCheckin checkin;
  auto q = DigestQueue::NewDigestQueue(2000, 20000, 0, api.Func(), checkin.Func(), sub->C(),
                                       [sub] { sub->Unsubscribe(); });
  ASSERT_TRUE(q.ok());
  std::shared_ptr<DigestQueue> queue = *q;
  for (uint64_t id = 1; id <= 300; ++id) ASSERT_EQ(queue->QueueQueryDigest(Q(id)), kQueued);

  clock.BlockUntilWaiters(1);  // the ticker waits for its first second
  // Each second is one tick and so one batch; the next second only once the batch went out, so
  // that no tick replaces one the sender has not taken yet.
  for (size_t calls = 1; calls <= 4; ++calls) {
    clock.Advance(1s);
    if (!api.WaitCalls(calls, 10s)) {
      ADD_FAILURE() << "no batch after second " << calls;
      break;  // still stop the ticker below: it runs on this test's clock
    }
  }
  EXPECT_EQ(api.Sizes(), (std::vector<size_t>{64, 64, 64, 108}));

  ticker->Stop();  // closes the tick queue: the sender ends and unsubscribes
  std::optional<bool> v;
  EXPECT_EQ(queue->Done()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + 10s),
            RecvStatus::kClosed);
  EXPECT_EQ(ticker->FinishCh()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + 10s),
            RecvStatus::kClosed);
  ticker->RunDone()->Recv();  // the run task waits on this test's clock
  EXPECT_EQ(checkin.Statuses().back(), "Exited");
}

// A queue whose sender is fed by hand on a real ticker subscription that it may ask to sleep.
class SleepingSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = DigestQueue::NewDigestQueue(2000, 20000, 0, api.Func(), checkin.Func(), sub.Ticks(),
                                         nullptr, sub.Skip());
    ASSERT_TRUE(q.ok());
    queue = *q;
  }
  void TearDown() override {
    sub.Stop();  // closes the tick queue: the sender ends
    EXPECT_TRUE(Ended());
  }
  // Delivers a tick s seconds on and waits until the sender has handled it.
  void Tick(int s) {
    const uint64_t before = queue->TicksHandled();
    sub.Deliver(clock.Now() + std::chrono::seconds(s));
    ASSERT_TRUE(testutil::WaitFor([&] { return queue->TicksHandled() != before; }, 10s));
  }
  bool Ended() {
    std::optional<bool> v;
    return queue->Done()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + 10s) ==
           RecvStatus::kClosed;
  }

  ManualClock clock;
  FakeQueryAPI api;
  FakeCheckin checkin;
  testutil::HandFedSubscription sub{clock, "DigestQueue"};
  std::shared_ptr<DigestQueue> queue;
};

// With nothing pending and nothing queued the sender sleeps through its ticks; the next digest
// queued, or the closing of the input queue, gives them back.
TEST_F(SleepingSenderTest, SleepsThroughTheTicksWhileThereIsNothingToUpload) {
  for (uint64_t id = 1; id <= 100; ++id) ASSERT_EQ(queue->QueueQueryDigest(Q(id)), kQueued);
  Tick(1);  // 64 of them
  EXPECT_FALSE(sub.Asleep()) << "36 digests are still pending";
  Tick(2);
  ASSERT_EQ(api.Sizes(), (std::vector<size_t>{64, 36}));
  ASSERT_TRUE(testutil::WaitFor([&] { return sub.Asleep(); }, 10s)) << "nothing left to upload";
  sub.Deliver(clock.Now() + 3s);
  EXPECT_EQ(sub.Ticks()->Len(), 0u) << "a sleeping subscription is given no tick";

  ASSERT_EQ(queue->QueueQueryDigest(Q(101)), kQueued);
  EXPECT_EQ(sub.LastAsked(), TimePoint::min()) << "a queued digest gives the ticks back at once";
  Tick(4);
  ASSERT_EQ(api.Sizes(), (std::vector<size_t>{64, 36, 1}));
  ASSERT_TRUE(testutil::WaitFor([&] { return sub.Asleep(); }, 10s));

  ASSERT_EQ(queue->QueueQueryDigest(Q(102)), kQueued);
  queue->Close();  // the last digest goes out at the next tick, and the sender ends
  sub.Deliver(clock.Now() + 5s);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(api.Sizes(), (std::vector<size_t>{64, 36, 1, 1}));
}

// A sender asleep when the input queue closes is woken to end.
TEST_F(SleepingSenderTest, ClosingWakesASleepingSender) {
  sub.Deliver(clock.Now() + 1s);
  ASSERT_TRUE(testutil::WaitFor([&] { return sub.Asleep(); }, 10s));
  queue->Close();
  EXPECT_EQ(sub.LastAsked(), TimePoint::min());
  sub.Deliver(clock.Now() + 2s);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(checkin.Statuses().back(), "Exited");
}

}  // namespace
}  // namespace kx::query
