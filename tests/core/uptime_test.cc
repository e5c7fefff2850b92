// The uptime counter and the liveness checkpoint, on a manual clock.
#include "core/uptime.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/liveness.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(Uptime, StartsAtOneAndCountsEverySecondAfterTheFirst) {
  ManualClock clock;
  UptimeCounter counter(clock);
  EXPECT_EQ(counter.Seconds(), 1u);
  clock.Advance(5s);
  EXPECT_EQ(counter.Seconds(), 1u) << "counts before Start";
  counter.Start();
  clock.Advance(1999ms);
  EXPECT_EQ(counter.Seconds(), 1u);  // the first second only starts the count
  clock.Advance(1ms);
  EXPECT_EQ(counter.Seconds(), 2u);
  clock.Advance(10s);
  EXPECT_EQ(counter.Seconds(), 12u);
  counter.Start();  // a second start does not restart the count
  clock.Advance(999ms);
  EXPECT_EQ(counter.Seconds(), 12u);
  clock.Advance(1ms);
  EXPECT_EQ(counter.Seconds(), 13u);
}

TEST(Uptime, ProcessCounterCountsRealSecondsOnceStarted) {
  StartUptime();
  StartUptime();  // a second start changes nothing
  // Two counts take more than a second on the real clock; a count that did not follow it (or
  // a second start that restarted it) would not.
  const uint32_t from = Uptime();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::WaitFor([&] { return Uptime() >= from + 2; }, 10s))
      << "the process counter does not count";
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 900ms) << "two counts within a second";
}

TEST(Liveness, FalseBeforeTheFirstCheckpointTrueForFifteenSeconds) {
  ManualClock clock;
  Liveness live(clock);
  EXPECT_FALSE(live.IsAlive());
  live.SetCheckPoint();
  EXPECT_TRUE(live.IsAlive());
  clock.Advance(14999ms);
  EXPECT_TRUE(live.IsAlive());
  clock.Advance(1ms);
  EXPECT_FALSE(live.IsAlive());  // 15 seconds is no longer "fewer than 15"
  live.SetCheckPoint();
  EXPECT_TRUE(live.IsAlive());
}

TEST(Liveness, ProcessCheckpoint) {
  // The process checkpoint cannot be taken back: only the first run in this process (a repeated
  // run is the same process) sees it unset.
  static bool first_run = true;
  if (first_run) {
    EXPECT_FALSE(IsAlive());
  }
  first_run = false;
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
}

}  // namespace
}  // namespace kx
