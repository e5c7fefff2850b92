#include "metrics/aggr_sender.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/task.h"
#include "metrics/aggr_encode.h"
#include "metrics_test_util.h"
#include "testutil/testutil.h"

namespace kx::metrics {
namespace {

using testing::RecordingClient;
using namespace std::chrono_literals;

constexpr Ts kSecond = 1'700'000'000;
const TimePoint kT0 = FromTs(kSecond);  // a whole second

// A sample with n points named <prefix>.<i>; the point "<prefix>.id" carries id.
Sample MakeSample(const std::string& prefix, int n, Ts ts = kSecond, double id = 0) {
  Sample s;
  s.Host = 42;
  s.Timestamp = ts;
  for (int i = 0; i < n; ++i) s.Add(prefix + "." + std::to_string(i), i, kGauge);
  if (n > 0) s.Add(prefix + ".id", id, kGauge);
  return s;
}

struct Lines {
  std::vector<std::string> lines;
  Logger logger() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// The "<prefix>.id" values of the batches written, one per batch that carries it.
std::vector<double> Ids(const std::vector<DecodedBatch>& batches) {
  std::vector<double> ids;
  for (const auto& b : batches) {
    for (const auto& e : b.entries) {
      if (e.name.size() > 3 && e.name.substr(e.name.size() - 3) == ".id") ids.push_back(e.value);
    }
  }
  return ids;
}

TEST(Sender, SelfMetricCountsThePointsItWasAddedTo) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  PacketSender sender(client, "kx-docdb-metrics", nullptr, clock, 0ns);
  sender.OnSample(MakeSample("m", 4, kSecond - 1));  // 5 points: 4 + id
  auto batches = client.Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::map<std::string, DecodedEntry> by_name;
  for (auto& e : batches[0].entries) by_name[e.name] = e;
  ASSERT_TRUE(by_name.count("agents.kx_docdb_metrics.metrics_sent.count"));
  EXPECT_EQ(by_name["agents.kx_docdb_metrics.metrics_sent.count"].value, 5);
  EXPECT_EQ(by_name["agents.kx_docdb_metrics.metrics_sent.count"].kind, 'c');
  EXPECT_EQ(batches[0].entries.size(), 6u);
  EXPECT_EQ(batches[0].host, 42u);
  EXPECT_EQ(batches[0].timestamp, kSecond - 1);
}

TEST(Sender, EmptySampleAndEmptyAgentNameAddNothing) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  PacketSender named(client, "agent", nullptr, clock, 0ns);
  named.OnSample(MakeSample("m", 0, kSecond - 1));
  EXPECT_TRUE(client.Writes().empty());
  PacketSender anonymous(client, "", nullptr, clock, 0ns);
  anonymous.OnSample(MakeSample("m", 2, kSecond - 1));
  auto batches = client.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].entries.size(), 3u);
}

TEST(Sender, SampleFillingExactly508BytesIsOneDatagramAndOneMoreStartsAnother) {
  for (int extra : {0, 1}) {
    ManualClock clock(kT0);
    RecordingClient client(clock);
    PacketSender sender(client, "", nullptr, clock, 0ns);
    Sample s;
    s.Timestamp = kSecond - 1;
    for (int i = 0; i < 4 + extra; ++i) s.Add(std::string(112, 'a') + char('0' + i), i, kGauge);
    sender.OnSample(std::move(s));
    auto writes = client.Writes();
    ASSERT_EQ(writes.size(), 1u + extra);
    EXPECT_EQ(writes[0].data.size(), 508u);
    if (extra) {
      EXPECT_EQ(writes[1].data.size(), 16u + 10u + 113u);
    }
    for (const auto& b : client.Batches()) EXPECT_EQ(b.timestamp, kSecond - 1);
    EXPECT_EQ(sender.Stats().metrics, 4 + extra);
    EXPECT_EQ(sender.Stats().writes, 1 + extra);
    EXPECT_EQ(sender.Stats().bytes, 508 + (extra ? 139 : 0));
  }
}

TEST(Sender, LargeSampleIsCutIntoValidBatchesWithNothingLost) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  PacketSender sender(client, "a", nullptr, clock, 0ns);
  sender.OnSample(MakeSample("docdb.status.some_long_metric_name", 300, kSecond - 1));
  std::set<std::string> names;
  for (const auto& w : client.Writes()) EXPECT_LE(w.data.size(), 508u);
  for (const auto& b : client.Batches()) {
    for (const auto& e : b.entries) names.insert(e.name);
  }
  EXPECT_EQ(names.size(), 302u);  // 300 + id + self-metric
}

TEST(Sender, OverlongNameIsLeftOutAndTheRestIsSent) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  PacketSender sender(client, "", nullptr, clock, 0ns);
  Sample s = MakeSample("m", 3, kSecond - 1);
  s.Add(std::string(300, 'x'), 1, kGauge);
  sender.OnSample(std::move(s));
  size_t n = 0;
  for (const auto& b : client.Batches()) {
    for (const auto& e : b.entries) {
      EXPECT_LE(e.name.size(), 255u);
      ++n;
    }
  }
  EXPECT_EQ(n, 4u);
  EXPECT_NE(sender.Stats().last_error.Message().find("left out"), std::string::npos);
  EXPECT_EQ(sender.Stats().write_errors, 0);
}

TEST(Sender, FailingAndShortWritesAreCountedNeverFatal) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  PacketSender sender(client, "", nullptr, clock, 0ns);
  client.fail = true;
  sender.OnSample(MakeSample("m", 2, kSecond - 1));
  sender.OnSample(MakeSample("m", 2, kSecond - 1));
  EXPECT_EQ(sender.Stats().writes, 2);
  EXPECT_EQ(sender.Stats().write_errors, 2);
  EXPECT_EQ(sender.Stats().last_error.Message(), "write failed: no route");
  EXPECT_EQ(client.resets, 2);

  client.fail = false;
  client.short_by = 5;
  sender.OnSample(MakeSample("m", 1, kSecond - 1));  // "m.0" and "m.id": 16 + 13 + 14 bytes
  EXPECT_EQ(sender.Stats().write_errors, 3);
  EXPECT_EQ(sender.Stats().last_error.Message(),
            "error sending gob (2 obs 43 bytes) to aggregator: sent 38 bytes");
  EXPECT_EQ(client.resets, 3);
}

// --- pacing, step by step ------------------------------------------------------------------

struct Pacing {
  ManualClock clock{kT0};
  RecordingClient client{clock};
  PacketSender sender{client, "", nullptr, clock, 0ns};

  // Runs the pacing ticks of the second from 29 ms, up to and including until.
  void TicksUntil(Duration until) {
    for (Duration t = 29ms; t <= until; t += 29ms) {
      clock.Set(kT0 + t);
      sender.OnPacingTick();
    }
  }
};

TEST(Pacing, CurrentSecondLeavesBetween29And725ms) {
  Pacing p;
  for (int i = 0; i < 10; ++i) p.sender.OnSample(MakeSample("m", 20, kSecond, i));
  EXPECT_TRUE(p.client.Writes().empty());  // held back at 0 ms
  p.TicksUntil(1000ms);
  auto writes = p.client.Writes();
  ASSERT_FALSE(writes.empty());
  std::set<TimePoint> times;
  for (const auto& w : writes) {
    EXPECT_GT(w.at, kT0 + 29ms);
    EXPECT_LE(w.at, kT0 + 725ms);
    times.insert(w.at);
  }
  EXPECT_GT(times.size(), 1u) << "spread over several pacing ticks";
  EXPECT_EQ(Ids(p.client.Batches()), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(p.sender.Pending(), 0u);
}

TEST(Pacing, DrainsAtTheEstimatedRateAndFlushesTheRestAfterTheWindow) {
  // 100 one-point samples at the initial estimate of 100 metrics per second: about 4 per tick
  // (never more than the quota of 6), about 96 by 725 ms, the rest on the first tick after it.
  Pacing p;
  for (int i = 0; i < 100; ++i) {
    Sample s;
    s.Timestamp = kSecond;
    s.Add("m.id", i, kGauge);
    p.sender.OnSample(std::move(s));
  }
  size_t before = 0;
  for (Duration t = 29ms; t <= 725ms; t += 29ms) {
    p.clock.Set(kT0 + t);
    p.sender.OnPacingTick();
    size_t now = p.client.Writes().size();
    EXPECT_LE(now - before, 6u) << "tick at " << t.count();
    if (t == 29ms) {
      EXPECT_EQ(now, 0u);
    }
    before = now;
  }
  EXPECT_GE(before, 90u);
  EXPECT_LT(before, 100u);
  p.clock.Set(kT0 + 754ms);
  p.sender.OnPacingTick();
  EXPECT_EQ(p.client.Writes().size(), 100u);
  EXPECT_EQ(p.sender.Pending(), 0u);
}

TEST(Pacing, PastSecondGoesAtOnceInTheMiddleOfTheWindow) {
  Pacing p;
  for (int i = 0; i < 5; ++i) p.sender.OnSample(MakeSample("m", 20, kSecond, i));
  p.TicksUntil(87ms);
  size_t before = p.client.Writes().size();
  ASSERT_GT(p.sender.Pending(), 0u);
  p.clock.Set(kT0 + 100ms);
  p.sender.OnSample(MakeSample("old", 3, kSecond - 1, 99));
  auto writes = p.client.Writes();
  ASSERT_EQ(writes.size(), before + 1);
  EXPECT_EQ(writes.back().at, kT0 + 100ms);
  EXPECT_EQ(Ids(p.client.Batches()).back(), 99);
  EXPECT_GT(p.sender.Pending(), 0u) << "the pending samples keep their pacing";
}

TEST(Pacing, LateSampleFlushesPendingFirstInOrder) {
  Pacing p;
  for (int i = 0; i < 3; ++i) p.sender.OnSample(MakeSample("m", 2, kSecond, i));
  p.clock.Set(kT0 + 800ms);
  p.sender.OnSample(MakeSample("late", 2, kSecond, 3));
  auto writes = p.client.Writes();
  ASSERT_EQ(writes.size(), 4u);
  for (const auto& w : writes) EXPECT_EQ(w.at, kT0 + 800ms);
  EXPECT_EQ(Ids(p.client.Batches()), (std::vector<double>{0, 1, 2, 3}));
  // The second's 9 queued metrics (3 x 3) update the estimate: (9 + 14 x 100) / 15.
  EXPECT_DOUBLE_EQ(p.sender.EstimatedRate(), (9 + 1400) / 15.0);
}

TEST(Pacing, LateSampleWithNothingPendingKeepsTheEstimate) {
  Pacing p;
  p.clock.Set(kT0 + 730ms);
  p.sender.OnSample(MakeSample("late", 2, kSecond, 1));
  EXPECT_EQ(p.client.Writes().size(), 1u);
  EXPECT_DOUBLE_EQ(p.sender.EstimatedRate(), 100.0);
}

TEST(Pacing, NoSendingInTheFirst29ms) {
  Pacing p;
  p.sender.OnSample(MakeSample("m", 2, kSecond, 1));
  p.clock.Set(kT0 + 29ms);
  p.sender.OnPacingTick();
  EXPECT_TRUE(p.client.Writes().empty());
  p.clock.Set(kT0 + 30ms);
  p.sender.OnPacingTick();
  EXPECT_EQ(p.client.Writes().size(), 1u);
}

// --- the loop on a manual clock --------------------------------------------------------------

class LoopTest : public ::testing::Test {
 protected:
  // Waits until the sender has come back to its wait with the queue drained.
  void Settle(uint64_t waits_before) {
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          return sender_->Waits() > waits_before && samples_->Len() == 0 && clock_.Waiters() > 0;
        },
        10s))
        << "the sender did not come back to its wait";
  }
  // Moves the clock to at (a pacing tick or later) and waits for the sender to settle.
  void StepTo(TimePoint at) {
    uint64_t w = sender_->Waits();
    clock_.Set(at);
    Settle(w);
  }
  void Send(Sample s) {
    uint64_t w = sender_->Waits();
    ASSERT_TRUE(samples_->Send(std::move(s)));
    Settle(w);
  }

  ManualClock clock_{kT0};
  RecordingClient client_{clock_};
  Lines log_;
  ChanPtr<Sample> samples_ = MakeChan<Sample>(400);
  std::unique_ptr<PacketSender> sender_ =
      std::make_unique<PacketSender>(client_, "", log_.logger(), clock_, 0ns);
};

TEST_F(LoopTest, PacesOnTheClockFlushesOnCloseAndLogsStatistics) {
  Task run("sender", [this] { sender_->Run(*samples_); });
  Settle(0);
  for (int i = 0; i < 6; ++i) Send(MakeSample("m", 30, kSecond, i));
  // The tick at 29 ms falls in the quiet start of the second, where a tick does nothing: the
  // sender sleeps through it to the tick at 58 ms.
  EXPECT_EQ(clock_.NextDeadline(), kT0 + 58ms);
  EXPECT_TRUE(client_.Writes().empty());
  StepTo(kT0 + 58ms);
  size_t first = client_.Writes().size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(client_.Batches().size(), 6u * 3);  // not everything at once
  Send(MakeSample("old", 1, kSecond - 1, 100));
  EXPECT_EQ(client_.Writes().back().at, kT0 + 58ms);
  samples_->Close();
  run.Join();
  EXPECT_EQ(Ids(client_.Batches()), (std::vector<double>{0, 100, 1, 2, 3, 4, 5}));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0],
            Sprintf("sendGobsToAggregatorPacket(recording) (exiting): cntMetrics=%d  "
                    "cntBytes=%d  cntWrites=%d  cntWriteErrors=0 (last error: <nil>)",
                    sender_->Stats().metrics, sender_->Stats().bytes, sender_->Stats().writes));
  EXPECT_EQ(sender_->Stats().metrics, 6 * 31 + 2);
}

TEST_F(LoopTest, SleepsWithNothingQueuedAndRejoinsThePacingSchedule) {
  Task run("sender", [this] { sender_->Run(*samples_); });
  Settle(0);
  // Nothing queued: the only wake-up planned is the statistics line.
  EXPECT_EQ(clock_.NextDeadline(), kT0 + 600s);
  // Ten pacing ticks pass unseen; a sample queued at 300ms waits for the tick at 319ms.
  clock_.Set(kT0 + 300ms);
  Send(MakeSample("m", 2, kSecond, 1));
  EXPECT_EQ(clock_.NextDeadline(), kT0 + 319ms);
  EXPECT_TRUE(client_.Writes().empty());
  StepTo(kT0 + 319ms);
  ASSERT_EQ(client_.Writes().size(), 1u);
  EXPECT_EQ(client_.Writes()[0].at, kT0 + 319ms);
  // Sent: back to sleeping until the statistics line.
  EXPECT_EQ(clock_.NextDeadline(), kT0 + 600s);
  // A sample arriving exactly on a tick is paced by that tick.
  clock_.Set(kT0 + 1073ms);  // the 37th tick
  Send(MakeSample("m", 2, kSecond + 1, 2));
  ASSERT_EQ(client_.Writes().size(), 2u);
  EXPECT_EQ(client_.Writes()[1].at, kT0 + 1073ms);
  samples_->Close();
  run.Join();
}

TEST_F(LoopTest, StatisticsEvery600SecondsThenReset) {
  client_.fail = true;
  Task run("sender", [this] { sender_->Run(*samples_); });
  Settle(0);
  Send(MakeSample("old", 1, kSecond - 1, 1));
  // Walk the pacing ticks up to the statistics tick in big steps: the timer skips missed ticks.
  StepTo(kT0 + 600s);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0],
            "sendGobsToAggregatorPacket(recording): cntMetrics=2  cntBytes=47  cntWrites=1  "
            "cntWriteErrors=1 (last error: write failed: no route)");
  samples_->Close();
  run.Join();
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[1],
            "sendGobsToAggregatorPacket(recording) (exiting): cntMetrics=0  cntBytes=0  "
            "cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
}

// --- stream and text senders -------------------------------------------------------------------

TEST(StreamSenderTest, SendsAtOnceInBatchesUpTo7735Bytes) {
  ManualClock clock(kT0);
  RecordingClient client(clock, /*packet=*/false);
  Lines log;
  StreamSender sender(client, "agent", log.logger(), clock);
  auto samples = MakeChan<Sample>(10);
  samples->Send(MakeSample("docdb.status.metric", 600, kSecond));
  samples->Close();
  sender.Run(*samples);
  auto writes = client.Writes();
  ASSERT_GE(writes.size(), 2u);
  size_t n = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].data.size(), 7735u);
    if (i + 1 < writes.size()) {
      EXPECT_GT(writes[i].data.size(), 7735u - 40);
    }
  }
  for (const auto& b : client.Batches()) n += b.entries.size();
  EXPECT_EQ(n, 602u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(
      log.lines[0].rfind("sendGobsToAggregatorStream(recording) (exiting): cntMetrics=602", 0), 0u);
}

TEST(TextSenderTest, DatagramsCloseAt508AndSamplesNeverShare) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  TextSender sender(client, "", nullptr, clock);
  sender.SendText(MakeSample("docdb.status.text_metric", 60, kSecond));
  sender.SendText(MakeSample("other", 1, kSecond));
  auto writes = client.Writes();
  ASSERT_GE(writes.size(), 3u);
  size_t lines = 0;
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    std::string d(writes[i].data.begin(), writes[i].data.end());
    size_t last_line = d.size() - d.rfind('\n', d.size() - 2) - 1;
    if (d.back() != '\n') {
      // Closed by size: crossed 508 with its last line, and no line feed after it.
      EXPECT_GE(d.size(), 508u);
      EXPECT_LT(d.size() - last_line, 508u);
    }
    for (char c : d) lines += c == '\n';
    lines += d.back() != '\n';
  }
  std::string last(writes.back().data.begin(), writes.back().data.end());
  EXPECT_EQ(last.substr(0, 9), "42 other.");  // the second sample starts its own datagram
  EXPECT_EQ(last.back(), '\n');
  EXPECT_EQ(lines, 61u);
  EXPECT_EQ(sender.Stats().metrics, 63);
  EXPECT_EQ(sender.Stats().writes, static_cast<int64_t>(writes.size()));
}

TEST(TextSenderTest, ShortWriteIsCountedWithoutReset) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  TextSender sender(client, "", nullptr, clock);
  client.short_by = 1;
  Sample s;
  s.Add("a", 1, kGauge);
  sender.SendText(std::move(s));
  EXPECT_EQ(sender.Stats().write_errors, 1);
  EXPECT_EQ(sender.Stats().last_error.Message(),
            "error sending packet (6 bytes) to aggregator: sent 5 bytes");
  EXPECT_EQ(client.resets, 0);
}

TEST(TextSenderTest, UnknownKindIsAFault) {
  ManualClock clock(kT0);
  RecordingClient client(clock);
  TextSender sender(client, "", nullptr, clock);
  Sample s;
  s.Add("a", 1, 'x');
  try {
    sender.SendText(std::move(s));
    FAIL() << "no fault";
  } catch (const AggregatorFault& f) {
    EXPECT_STREQ(f.what(), "unimplemented typex");
  }
}

TEST(SendToAggregatorTest, TextOverTheInMemoryClient) {
  auto samples = MakeChan<Sample>(10);
  auto done = MakeChan<int>(1);
  Sample s;
  s.Host = 5;
  s.Add("m.one", 1.5, kGauge);
  samples->Send(std::move(s));
  samples->Close();
  SendToAggregator(samples, done, kDummyAddress, "", nullptr);
  EXPECT_EQ(DummyBuffer(), "5 m.one 1.5 g\n");
  EXPECT_TRUE(done->TryRecv().has_value());
}

TEST(SendToAggregatorTest, ClientCreationFailureIsAFault) {
  Lines log;
  auto samples = MakeChan<Sample>(1);
  EXPECT_THROW(SendGobsToAggregator(samples, nullptr, "127.0.0.1:notaport", "a", log.logger()),
               AggregatorFault);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("unable to create client for 127.0.0.1:notaport : ", 0), 0u);
  EXPECT_THROW(SendToAggregator(samples, nullptr, "", "a", nullptr), AggregatorFault);
}

}  // namespace
}  // namespace kx::metrics
