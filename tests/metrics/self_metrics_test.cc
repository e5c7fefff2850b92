#include "metrics/self_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/task.h"
#include "metrics_test_util.h"
#include "proc/checkin_registry.h"

namespace kx::metrics {
namespace {

using namespace std::chrono_literals;

std::map<std::string, Specimen> Points(const Sample& s) {
  return {s.Points.begin(), s.Points.end()};
}

TEST(GetApiTraffic, TotalsGrowthAndSegments) {
  auto out = MakeChan<Sample>(10);
  auto ticks = MakeChan<TimePoint>(1);
  auto task = proc::StartWithTimeout("GetApiTrafficTest", Duration(0));
  ApiTotals totals;
  Task worker("traffic", [&] {
    GetApiTraffic(out, 5, "kx-docdb-metrics", ticks, task, [&] { return totals; });
  });
  const std::string a = "agents.kx_docdb_metrics.api.";

  totals = {3, 300, {{"hosts", 200}, {"Events", 100}}};
  ticks->Send(FromTs(1000) + 300ms);
  auto p = Points(*out->Recv());
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[a + "total.req_count"].Value, 3);
  EXPECT_EQ(p[a + "total.req_count"].Type, kCounter);
  EXPECT_EQ(p[a + "total.bytes_sent"].Value, 300);
  EXPECT_EQ(p[a + "hosts.bytes_sent"].Value, 200);
  EXPECT_EQ(p[a + "events.bytes_sent"].Type, kCounter);
  // The first report sends the whole totals as growth.
  EXPECT_EQ(p["agents.all.api.total.bytes_sent"].Value, 300);
  EXPECT_EQ(p["agents.all.api.total.bytes_sent"].Type, kCount);
  EXPECT_EQ(p["agents.all.api.total.req_count"].Value, 3);

  ticks->Send(FromTs(1001));  // no request since
  Sample s = *out->Recv();
  EXPECT_EQ(s.Timestamp, 1001u);
  EXPECT_EQ(s.Host, 5u);
  p = Points(s);
  EXPECT_EQ(p.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(p.count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(p[a + "total.req_count"].Value, 3);

  totals = {4, 350, {{"hosts", 250}, {"Events", 100}}};
  ticks->Send(FromTs(1002));
  p = Points(*out->Recv());
  EXPECT_EQ(p["agents.all.api.total.bytes_sent"].Value, 50);
  EXPECT_EQ(p["agents.all.api.total.req_count"].Value, 1);

  ticks->Close();
  worker.Join();
  EXPECT_FALSE(out->TryRecv().has_value());
  EXPECT_EQ(proc::Snapshot()["GetApiTrafficTest"], "OK");
}

TEST(GetMissedMultiticks, ReportsDroppedTicksUntilEveryTickerStops) {
  // The tickers run on their own clock, the reporter on another, so that each step is exact.
  ManualClock ticker_manual(FromTs(2000));
  testing::CountingClock ticker_clock(ticker_manual);
  ManualClock clock(FromTs(2000));
  auto t1 = Ticker::New(1s, 1s, ticker_clock);
  auto t2 = Ticker::New(1s, 1s, ticker_clock);
  auto slow = t1->Subscribe("slow.Reader");
  slow->C();  // started, never read: every tick after the first is dropped
  auto fine = t1->Subscribe("fine");
  auto fine_ticks = fine->C();
  auto out = MakeChan<Sample>(100);
  Task worker("missed", [&] { GetMissedMultiticks(out, 3, "kx-docdb-metrics", {t1, t2}, clock); });
  ticker_clock.AwaitWaitsAbove(1);  // both tickers wait

  const std::string total = "agents.kx_docdb_metrics.dropped_ticks";
  const std::string gauge = "agents.kx_docdb_metrics.slow_reader.dropped_ticks";
  int64_t last_total = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t w = ticker_clock.waits.load();
    ticker_manual.Advance(1s);
    ticker_clock.AwaitWaitsAbove(w + 1);
    fine_ticks->TryRecv();
    clock.BlockUntilWaiters(1);  // the reporter sleeps: its next second is fixed
    clock.Advance(1s);
    Sample s = *out->Recv();
    EXPECT_EQ(s.Host, 3u);
    EXPECT_EQ(s.Timestamp, 2001u + i);
    auto p = Points(s);
    ASSERT_EQ(p.count(total), 1u);
    EXPECT_EQ(p[total].Type, kCount);
    EXPECT_EQ(p[total].Value, static_cast<double>(t1->Dropped() + t2->Dropped()));
    bool changed = t1->Dropped() != last_total;
    EXPECT_EQ(p.count(gauge), changed ? 1u : 0u) << "second " << i;
    if (changed) {
      EXPECT_EQ(p[gauge].Type, kGauge);
      EXPECT_EQ(p[gauge].Value, static_cast<double>(slow->Dropped()));
    }
    // Subscribers without drops and the ticker's own entry are never reported.
    EXPECT_EQ(p.count("agents.kx_docdb_metrics.fine.dropped_ticks"), 0u);
    EXPECT_EQ(p.count("agents.kx_docdb_metrics.ticker.dropped_ticks"), 0u);
    last_total = t1->Dropped();
  }
  EXPECT_GT(last_total, 0);

  t1->Stop();
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  ASSERT_TRUE(out->Recv().has_value()) << "one ticker still runs";
  t2->Stop();
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  worker.Join();
  // The second in which the last ticker is seen stopped sends nothing.
  EXPECT_FALSE(out->TryRecv().has_value());
  slow->Unsubscribe();
  fine->Unsubscribe();
  t1->RunDone()->Recv();  // the run tasks use the test's clock
  t2->RunDone()->Recv();
}

TEST(GetMissedMultiticks, ReportsOnWholeSecondsWhenStartedWithinOne) {
  ManualClock ticker_clock(FromTs(2000));
  ManualClock clock(FromTs(2000) + 400ms);
  auto t = Ticker::New(1s, 1s, ticker_clock);
  auto out = MakeChan<Sample>(10);
  Task worker("missed", [&] { GetMissedMultiticks(out, 3, "a", {t}, clock); });
  for (Ts second : {2001u, 2002u}) {
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(clock.NextDeadline(), FromTs(second));
    clock.Set(FromTs(second));
    std::optional<Sample> s = out->Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, second);
  }
  // Woken late (a suspended machine): the next report is at the next whole second again.
  clock.BlockUntilWaiters(1);
  clock.Set(FromTs(2005) + 300ms);
  ASSERT_TRUE(out->Recv().has_value());
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(clock.NextDeadline(), FromTs(2006));
  t->Stop();
  clock.Set(FromTs(2006));
  worker.Join();
  t->RunDone()->Recv();
}

}  // namespace
}  // namespace kx::metrics
