#include "core/ticker.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::chrono_literals;

// A ticker on a manual clock. Step moves the clock and returns once the ticker has delivered
// and waits again, so the test sees every delivery before it looks.
class TickerTest : public ::testing::Test {
 protected:
  // 1'700'000'000 s is a whole minute plus 20 s (1'700'000'000 mod 60 = 20).
  TimePoint t0 = TimePoint(1'700'000'000s);
  ManualClock clock{t0};
  TickerPtr ticker;

  void Make(Duration period, Duration offset) {
    ticker = Ticker::New(period, offset, clock);
    clock.BlockUntilWaitCount(1);
  }
  void Step(Duration d) {
    uint64_t n = clock.WaitCount();
    clock.Advance(d);
    clock.BlockUntilWaitCount(n + 1);
  }
  void TearDown() override {
    if (ticker) {
      ticker->Stop();
      ticker->RunDone()->Recv();
    }
  }
  static std::optional<TimePoint> Pending(const ChanPtr<TimePoint>& ch) { return ch->TryRecv(); }
};

TEST_F(TickerTest, BaseTickerTicksOnWholeSecondsWithAnImmediateStartTick) {
  clock.Set(t0 + 300ms);
  Make(1s, 1s);
  auto sub = ticker->Subscribe("a");
  auto ch = sub->C();
  Step(700ms);  // the alignment ends on the next whole second, which is delivered at once
  EXPECT_EQ(Pending(ch), t0 + 1s);
  Step(1s);
  EXPECT_EQ(Pending(ch), t0 + 2s);
  EXPECT_EQ(Pending(ch), std::nullopt);
  sub->Unsubscribe();
}

TEST_F(TickerTest, ALateEndOfTheAlignmentKeepsTheTicksOnWholeSeconds) {
  // The thread wakes from its alignment wait 7 ms after the whole second: the start tick goes out
  // then, and the next one is still due on the whole second.
  clock.Set(t0 + 300ms);
  Make(1s, 1s);
  auto sub = ticker->Subscribe("a");
  auto ch = sub->C();
  Step(707ms);
  EXPECT_TRUE(Pending(ch).has_value());
  ASSERT_EQ(clock.NextDeadline(), t0 + 2s);  // (else the step below would wait for no wake-up)
  Step(993ms);
  EXPECT_EQ(Pending(ch), t0 + 2s);
  EXPECT_EQ(clock.NextDeadline(), t0 + 3s);
  sub->Unsubscribe();
}

TEST_F(TickerTest, FiveSecondTickerFallsOnSecondsOneSixElevenOfTheMinute) {
  // t0 is second 20 of its minute; with 7.5 s more it is second 27.5, so the next slot is 31.
  clock.Set(t0 + 7500ms);
  Make(5s, 1s);
  auto sub = ticker->Subscribe("a");
  auto ch = sub->C();
  Step(3500ms);
  auto first = Pending(ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(first->time_since_epoch()).count() % 60, 31);
  Step(5s);
  EXPECT_EQ(Pending(ch), *first + 5s);
  sub->Unsubscribe();
}

TEST_F(TickerTest, NegativeOffsetMeansNoAlignmentAndNoStartTick) {
  clock.Set(t0 + 300ms);
  Make(1s, -1s);
  auto sub = ticker->Subscribe("a");
  auto ch = sub->C();
  Step(1s);
  EXPECT_EQ(Pending(ch), t0 + 1300ms);  // one period after the timer was created
  sub->Unsubscribe();
}

TEST_F(TickerTest, UnstartedSubscriberGetsNothingAndDropsNothing) {
  Make(1s, 1s);
  auto sub = ticker->Subscribe("idle");
  Step(1s);
  Step(1s);
  Step(1s);
  EXPECT_EQ(sub->Dropped(), 0);
  EXPECT_EQ(Pending(sub->C()), std::nullopt);
  sub->Unsubscribe();
}

TEST_F(TickerTest, SlowReaderKeepsOnlyTheLatestTickAndCountsDrops) {
  Make(1s, 1s);
  auto fast = ticker->Subscribe("fast");
  auto slow = ticker->Subscribe("slow");
  auto fc = fast->C();
  auto sc = slow->C();
  const int k = 4;
  for (int i = 1; i <= k; ++i) {
    Step(1s);
    EXPECT_TRUE(Pending(fc));  // the fast one reads every delivery
  }
  EXPECT_EQ(Pending(sc), t0 + std::chrono::seconds(k));  // only the newest is left
  EXPECT_EQ(slow->Dropped(), k - 1);
  EXPECT_EQ(fast->Dropped(), 0);
  EXPECT_EQ(ticker->Dropped(), k - 1);
  auto details = ticker->DroppedDetails();
  EXPECT_EQ(details["slow"], k - 1);
  EXPECT_EQ(details["fast"], 0);
  EXPECT_EQ(details["ticker"], k - 1);
  fast->Unsubscribe();
  slow->Unsubscribe();
}

TEST_F(TickerTest, SkipUntilSleepsThroughEarlierTicksWithoutCountingThemDropped) {
  Make(1s, 1s);
  auto sub = ticker->Subscribe("sleeper");
  auto ch = sub->C();
  sub->SkipUntil(t0 + 3s);
  Step(1s);
  Step(1s);
  EXPECT_EQ(Pending(ch), std::nullopt);  // t0+1s and t0+2s are left out
  Step(1s);
  EXPECT_EQ(Pending(ch), t0 + 3s);  // the tick at the given time comes
  Step(1s);
  EXPECT_EQ(Pending(ch), t0 + 4s);  // and every one after it
  sub->SkipUntil(t0 + 7s);
  Step(1s);
  Step(1s);
  EXPECT_EQ(Pending(ch), std::nullopt);
  Step(1s);
  EXPECT_EQ(Pending(ch), t0 + 7s);
  EXPECT_EQ(sub->Dropped(), 0);
  EXPECT_EQ(ticker->Dropped(), 0);
  sub->Unsubscribe();
}

TEST_F(TickerTest, DroppedDetailsAlwaysHasTheTickerTotal) {
  Make(1s, 1s);
  auto details = ticker->DroppedDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details.at("ticker"), 0);
}

struct PeriodCase {
  int64_t period, offset;
  std::vector<int> delivered_on;  // tick numbers (1-based) delivered among the next 11
};

class SetPeriodTest : public TickerTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(SetPeriodTest, DeliversOnTheExpectedTicks) {
  const PeriodCase& c = GetParam();
  Make(1s, 1s);
  auto sub = ticker->Subscribe("p");
  auto ch = sub->C();
  Step(1s);  // start tick
  ASSERT_TRUE(Pending(ch));
  sub->SetPeriod(c.period, c.offset);
  std::vector<int> got;
  for (int i = 1; i <= 11; ++i) {
    Step(1s);
    if (Pending(ch)) got.push_back(i);
  }
  EXPECT_EQ(got, c.delivered_on);
  sub->Unsubscribe();
}

INSTANTIATE_TEST_SUITE_P(Ticker, SetPeriodTest,
                         ::testing::Values(PeriodCase{5, 0, {5, 10}}, PeriodCase{5, 4, {1, 6, 11}},
                                           PeriodCase{0, 0, {}},
                                           PeriodCase{1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                           PeriodCase{3, 7, {1, 4, 7, 10}}));

TEST_F(TickerTest, SetPeriodDiscardsAPendingTickAndCountsItTowardsTheSkip) {
  Make(1s, 1s);
  auto sub = ticker->Subscribe("p");
  auto ch = sub->C();
  Step(1s);              // a tick is pending, unread
  sub->SetPeriod(5, 0);  // skip 4; the discarded tick counts as one of them
  EXPECT_EQ(Pending(ch), std::nullopt);
  std::vector<int> got;
  for (int i = 1; i <= 8; ++i) {
    Step(1s);
    if (Pending(ch)) got.push_back(i);
  }
  EXPECT_EQ(got, std::vector<int>({4}));
  sub->Unsubscribe();
}

TEST_F(TickerTest, DrySubscriptionIsClosedButHoldsTheFinishBarrier) {
  Make(1s, 1s);
  auto dry = ticker->DrySubscribe("dry");
  EXPECT_EQ(dry->C()->Recv(), std::nullopt);
  ticker->Stop();
  EXPECT_EQ(ticker->FinishCh()->TryRecv(), std::nullopt);
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST_F(TickerTest, StopClosesEveryQueueAndFinishesWithTheLastUnsubscribe) {
  Make(1s, 1s);
  auto a = ticker->Subscribe("a");
  auto b = ticker->Subscribe("b");
  auto ac = a->C();
  auto bc = b->C();
  Step(1s);
  ticker->Stop();
  EXPECT_TRUE(ticker->Stopped());
  ticker->RunDone()->Recv();
  ac->Recv();  // a pending tick may still be read
  EXPECT_EQ(ac->Recv(), std::nullopt);
  EXPECT_TRUE(bc->Closed());
  a->Unsubscribe();
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  b->Unsubscribe();
  b->Unsubscribe();  // safe twice
  EXPECT_TRUE(ticker->FinishCh()->Closed());
  ticker->Stop();  // safe twice
}

TEST_F(TickerTest, SubscribeAfterStopIsClosedAtOnce) {
  Make(1s, 1s);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh()->Closed());  // no subscriptions: finished at once
  auto late = ticker->Subscribe("late");
  EXPECT_TRUE(late->C()->Closed());
  late->Unsubscribe();
}

TEST_F(TickerTest, StopDuringAlignmentDeliversNothing) {
  clock.Set(t0 + 300ms);
  Make(1s, 1s);
  auto a = ticker->Subscribe("a");
  auto ch = a->C();
  ticker->Stop();
  ticker->RunDone()->Recv();
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  a->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST_F(TickerTest, ResubscribingUnderTheSameNameSupersedesTheOldSubscription) {
  Make(1s, 1s);
  auto first = ticker->Subscribe("x");
  auto fc = first->C();
  Step(1s);
  Step(1s);  // one drop
  ASSERT_EQ(first->Dropped(), 1);
  auto second = ticker->Subscribe("x");
  EXPECT_TRUE(fc->Closed());
  EXPECT_EQ(second->Dropped(), 1);  // inherited
  auto sc = second->C();
  first->Unsubscribe();  // must not remove the new entry
  Step(1s);
  EXPECT_TRUE(Pending(sc));
  EXPECT_EQ(ticker->DroppedDetails().count("x"), 1u);
  ticker->Stop();
  second->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST_F(TickerTest, NukeClosesTheQueueButKeepsTheBarrier) {
  Make(1s, 1s);
  auto a = ticker->Subscribe("a");
  auto ch = a->C();
  a->Nuke();
  EXPECT_TRUE(ch->Closed());
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  a->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST_F(TickerTest, SuccessRateGuardClosesAReaderThatStoppedReading) {
  Make(1s, 1s);
  auto a = ticker->Subscribe("a");
  auto ch = a->C();
  a->SetMinSuccessPct(60);
  // 31 taken ticks fill the history.
  for (int i = 0; i < 31; ++i) {
    Step(1s);
    ASSERT_TRUE(Pending(ch));
  }
  // Alternate: leave one tick unread (a loss), then read. Each cycle shifts in a 1 (taken) and a
  // 0 (lost), so after c cycles the history holds 32 - c ones: below 60 % from c = 13 on.
  int losses = 0;
  while (!a->NukedByLostTicks() && losses < 40) {
    Step(1s);  // delivered, left unread
    Step(1s);  // finds it untaken: loss
    ++losses;
    if (!a->NukedByLostTicks()) Pending(ch);
  }
  EXPECT_TRUE(a->NukedByLostTicks());
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(losses, 13);
  a->Unsubscribe();
}

}  // namespace
}  // namespace kx
