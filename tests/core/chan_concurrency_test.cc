// Queues, select and timed waits under many tasks; run again under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(Chan, KeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(3);
    sent = true;
  });
  EXPECT_TRUE(testutil::WaitFor([&] { return ch.SendersWaiting() == 1; }, 10s));
  EXPECT_FALSE(sent.load());  // still blocked: the queue is full
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Len(), 0u);
}

// A large queue grows its ring as values queue up: the order survives every growth, also when
// the values wrap around the ring, and the capacity stays exact.
TEST(Chan, GrowingRingKeepsOrderAndCapacity) {
  constexpr int kCap = 1000;
  Chan<int> ch(kCap);
  int next_in = 0, next_out = 0;
  // Take a few out between batches so that the ring wraps before it grows again.
  for (int batch : {3, 5, 17, 100, 400, kCap}) {
    while (static_cast<int>(ch.Len()) < batch) ASSERT_EQ(ch.TrySend(next_in++), SendStatus::kSent);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(ch.TryRecv(), std::optional<int>(next_out));
      ++next_out;
    }
  }
  while (static_cast<int>(ch.Len()) < kCap) ASSERT_EQ(ch.TrySend(next_in++), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend(-1), SendStatus::kFull);
  while (auto v = ch.TryRecv()) EXPECT_EQ(*v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(Chan, CloseDrainsThenReportsNoMoreValues) {
  Chan<std::string> ch(4);
  ch.Send("a");
  ch.Send("b");
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // idempotent
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.TrySend("c"), SendStatus::kClosed);
  EXPECT_EQ(ch.Recv(), "a");
  std::optional<std::string> v;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kValue);
  EXPECT_EQ(v, "b");
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryWaitingSenderAndReceiver) {
  auto full = MakeChan<int>(1);
  full->Send(0);
  auto empty = MakeChan<int>(1);
  std::atomic<int> senders_failed{0}, receivers_done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (!full->Send(1)) ++senders_failed;
    });
    ts.emplace_back([&] {
      if (!empty->Recv()) ++receivers_done;
    });
  }
  // Close only once all eight wait: what is tested is the waking of waiting tasks.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return full->SendersWaiting() == 4 && empty->ReceiversWaiting() == 4; }, 10s));
  full->Close();
  empty->Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(senders_failed.load(), 4);
  EXPECT_EQ(receivers_done.load(), 4);
  EXPECT_EQ(full->Recv(), 0);  // what was queued before the close is still delivered
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 20000;
  auto ch = MakeChan<int>(16);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch->Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch->Send(p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  ch->Close();
  for (auto& t : consumers) t.join();
  long long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Chan, RendezvousSendReturnsOnlyOnceTaken) {
  auto ch = MakeChan<bool>(0);
  EXPECT_EQ(ch->TrySend(true), SendStatus::kFull);  // nobody is receiving
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_TRUE(ch->Send(true));
    returned = true;
  });
  // The value is offered: from here the sender waits for its pick-up.
  EXPECT_TRUE(testutil::WaitFor([&] { return ch->Len() == 1; }, 10s));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch->Recv(), true);
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST(Chan, RendezvousSendFailsWhenClosedBeforePickUp) {
  auto ch = MakeChan<bool>(0);
  std::atomic<int> result{-1};
  std::thread t([&] { result = ch->Send(true) ? 1 : 0; });
  EXPECT_TRUE(testutil::WaitFor([&] { return ch->Len() == 1; }, 10s));  // offered, not taken
  ch->Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch->Recv(), std::nullopt);  // the untaken value was dropped with the close
}

TEST(Select, ReturnsTheReadyCaseAndReportsClosedQueues) {
  Chan<int> a(1), b(1);
  b.Send(7);
  std::optional<int> va, vb;
  EXPECT_EQ(Select().Recv(a, va).Recv(b, vb).Wait(), 1);
  EXPECT_EQ(vb, 7);
  a.Close();
  EXPECT_EQ(Select().Recv(a, va).Recv(b, vb).Wait(), 0);
  EXPECT_EQ(va, std::nullopt);
  EXPECT_EQ(Select().Recv(b, vb).TryWait(), Select::kNone);
}

TEST(Select, WakesOnASendFromAnotherTask) {
  // The select waits on a manual clock whose time never comes: once it waits there, it is
  // blocked, and only the send can end it.
  ManualClock clock;
  Chan<int> a(1), b(1), c(1), d(1);
  std::thread t([&] {
    clock.BlockUntilWaiters(1);
    c.Send(3);
  });
  std::optional<int> va, vb, vc, vd;
  EXPECT_EQ(Select()
                .Recv(a, va)
                .Recv(b, vb)
                .Recv(c, vc)
                .Recv(d, vd)
                .Until(clock, clock.Now() + 1h)
                .Wait(),
            2);
  EXPECT_EQ(vc, 3);
  t.join();
}

TEST(Select, WaitersLeavingWhileASendWakesThemLoseNothing) {
  // Send and TrySend wake their waiters after releasing the queue's lock; selects that give up on
  // their deadline meanwhile leave (their waiter gone) while a wake-up may be on its way to them,
  // and a blocking receiver is woken the same way. Every value is received exactly once.
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "Send" : "TrySend");
    RealClock clock;
    Chan<int> ch(1);
    constexpr int kValues = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        while (!done.load()) {
          std::optional<int> v;
          if (Select().Recv(ch, v).Until(clock, clock.Now() + 20us).Wait() == 0 && v) {
            sum += *v;
            ++received;
          }
        }
      });
    }
    receivers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++received;
      }
    });
    long sent_sum = 0;
    for (int i = 1; i <= kValues;) {
      if (blocking ? ch.Send(i) : ch.TrySend(i) == SendStatus::kSent) {
        sent_sum += i;
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return received.load() == kValues; }, 30s))
        << received.load();
    done = true;
    ch.Close();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(received.load(), kValues);
    EXPECT_EQ(sum.load(), sent_sum);
  }
}

TEST(Select, DoesNotStarveAQuieterQueue) {
  // Both queues always hold values; the rotating start must serve both.
  Chan<int> busy(64), quiet(64);
  for (int i = 0; i < 64; ++i) {
    busy.Send(i);
    quiet.Send(i);
  }
  int served[2] = {0, 0};
  for (int i = 0; i < 64; ++i) {
    std::optional<int> v1, v2;
    int k = Select().Recv(busy, v1).Recv(quiet, v2).Wait();
    ++served[k];
  }
  EXPECT_GE(served[0], 16);
  EXPECT_GE(served[1], 16);
}

TEST(TimedWaits, FollowTheManualClock) {
  ManualClock clock;
  auto ch = MakeChan<int>(1);
  std::atomic<int> status{-1};
  std::thread t([&] {
    std::optional<int> v;
    status = static_cast<int>(ch->RecvUntil(v, clock, clock.Now() + 5s));
  });
  clock.BlockUntilWaiters(1);
  // The only wait ends at the deadline, so a move to one second before it wakes no one.
  EXPECT_EQ(clock.NextDeadline(), clock.Now() + 5s);
  clock.Advance(4s);
  EXPECT_EQ(status.load(), -1);  // not yet: one second to go
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(status.load(), static_cast<int>(RecvStatus::kTimeout));
}

TEST(TimedWaits, ValueBeforeDeadlineWins) {
  ManualClock clock;
  auto ch = MakeChan<int>(1);
  std::optional<int> v;
  std::thread t([&] {
    clock.BlockUntilWaiters(1);
    ch->Send(9);
  });
  EXPECT_EQ(ch->RecvUntil(v, clock, clock.Now() + 1h), RecvStatus::kValue);
  EXPECT_EQ(v, 9);
  t.join();
}

TEST(TimedWaits, SendUntilTimesOutOnAFullQueueAndSucceedsWhenRoomAppears) {
  ManualClock clock;
  auto ch = MakeChan<int>(1);
  ch->Send(1);
  std::atomic<int> st{-1};
  std::thread t([&] { st = static_cast<int>(ch->SendUntil(2, clock, clock.Now() + 2s)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(2s);
  t.join();
  EXPECT_EQ(st.load(), static_cast<int>(SendStatus::kTimeout));
  EXPECT_EQ(ch->Len(), 1u);

  std::thread t2([&] { st = static_cast<int>(ch->SendUntil(3, clock, clock.Now() + 2s)); });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ch->Recv(), 1);
  t2.join();
  EXPECT_EQ(st.load(), static_cast<int>(SendStatus::kSent));
  EXPECT_EQ(ch->Recv(), 3);
}

TEST(TimedWaits, RendezvousSendUntilTakesBackAnUntakenValue) {
  ManualClock clock;
  auto ch = MakeChan<int>(0);
  std::atomic<int> st{-1};
  std::thread t([&] { st = static_cast<int>(ch->SendUntil(5, clock, clock.Now() + 1s)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(st.load(), static_cast<int>(SendStatus::kTimeout));
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(TimedWaits, SelectWithManyWaitersOnOneClock) {
  ManualClock clock;
  constexpr int kTasks = 8;
  std::atomic<int> timeouts{0};
  std::vector<std::thread> ts;
  auto never = MakeChan<int>(1);
  for (int i = 0; i < kTasks; ++i) {
    ts.emplace_back([&, i] {
      std::optional<int> v;
      if (Select().Recv(*never, v).Until(clock, clock.Now() + std::chrono::seconds(i + 1)).Wait() ==
          Select::kTimeout) {
        ++timeouts;
      }
    });
  }
  clock.BlockUntilWaiters(kTasks);
  clock.Advance(std::chrono::seconds(kTasks / 2));
  EXPECT_TRUE(testutil::WaitFor([&] { return timeouts.load() == kTasks / 2; }, 10s));
  EXPECT_EQ(clock.Waiters(), static_cast<size_t>(kTasks / 2));  // the later ones still wait
  clock.Advance(std::chrono::seconds(kTasks));
  for (auto& t : ts) t.join();
  EXPECT_EQ(timeouts.load(), kTasks);
}

}  // namespace
}  // namespace kx
