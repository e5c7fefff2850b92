#include <gtest/gtest.h>

#include "metrics/pool.h"

namespace kx::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Pool, ReportsFreshValuesStampedWithTheCurrentSecond) {
  ManualClock clock(FromTs(1'700'000'000) + 400ms);
  Pool pool(9, 0s, clock);  // 0: the default expiry of 60 s
  EXPECT_TRUE(pool.Sample().Points.empty());
  pool.Update("cw.cpu", kGauge, 12.5);
  pool.Update("cw.cpu", kGauge, 13.5);  // the latest value wins
  pool.Update("cw.ops", kCounter, 7);
  clock.Advance(59s);
  Sample s = pool.Sample();
  EXPECT_EQ(s.Host, 9u);
  EXPECT_EQ(s.Timestamp, 1'700'000'059u);
  ASSERT_EQ(s.Points.size(), 2u);
  EXPECT_EQ(s.Points["cw.cpu"].Value, 13.5);
  EXPECT_EQ(s.Points["cw.ops"].Type, kCounter);
}

TEST(Pool, ValueExactlyAtTheCutOffIsExpiredAndForgotten) {
  ManualClock clock;
  Pool pool(1, 10s, clock);
  pool.Update("a", kGauge, 1);
  clock.Advance(5s);
  pool.Update("b", kGauge, 2);
  clock.Advance(5s);  // "a" was updated exactly expiry ago
  Sample s = pool.Sample();
  EXPECT_EQ(s.Points.count("a"), 0u);
  EXPECT_EQ(s.Points.count("b"), 1u);
  // The expired entry is gone: a new update starts it again with its own kind.
  pool.Update("a", kCount, 3);
  s = pool.Sample();
  ASSERT_EQ(s.Points.count("a"), 1u);
  EXPECT_EQ(s.Points["a"].Type, kCount);
  EXPECT_EQ(s.Points["a"].Value, 3);
  clock.Advance(11s);
  EXPECT_TRUE(pool.Sample().Points.empty());
}

}  // namespace
}  // namespace kx::metrics
