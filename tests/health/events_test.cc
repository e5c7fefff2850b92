#include "health/events.h"

#include <gtest/gtest.h>

#include "core/task.h"
#include "health/fake_service.h"
#include "testutil/hand_fed_subscription.h"
#include "testutil/testutil.h"

namespace kx::health {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

constexpr Ts kT0 = 1'700'000'000;
const char kDbError[] = "Database Connection Error";

api::Event Ev(const std::string& type, const std::string& message) {
  api::Event e;
  e.Type = type;
  e.Message = message;
  e.UUID = message;
  return e;
}

// A reporter on rendezvous queues: each Send returns once the reporter has taken the value. A
// marker event (an ordinary type, posted at once) shows that everything before it was handled.
class ReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AddRateLimitedType(kDbError); }

  ManualClock clock{FromTs(kT0)};
  std::shared_ptr<FakeService> fake = std::make_shared<FakeService>();
  EventQueue events = MakeChan<api::Event>(0);
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  SignalPtr done = MakeSignal();
  Task loop;
  int markers = 0;

  void Start(Duration period = 60s) {
    loop = Task("sendEvents", [this, period] {
      ReportEvents(fake, events, ticks, period, done, clock);
    });
  }
  void Tick(Ts t) { ticks->Send(FromTs(t)); }
  // Waits until the reporter has handled everything sent so far.
  void Sync() {
    events->Send(Ev("Marker", "marker" + std::to_string(markers++)));
    ASSERT_TRUE(testutil::WaitFor([&] { return Marked() >= markers; }, 10s))
        << "the reporter did not post marker " << markers - 1;
  }
  int Marked() {
    int n = 0;
    for (const auto& e : fake->Locked(fake->events)) n += e.Type == "Marker";
    return n;
  }
  // Every post but the markers.
  std::vector<api::Event> Posts() {
    std::vector<api::Event> out;
    for (const auto& e : fake->Locked(fake->events)) {
      if (e.Type != "Marker") out.push_back(e);
    }
    return out;
  }
  void Stop() {
    ticks->Close();
    done->Recv();
    loop.Join();
  }
  void TearDown() override {
    if (loop.Joinable()) Stop();
  }
};

TEST_F(ReporterTest, OrdinaryEventsArePostedAtOnce) {
  Start();
  events->Send(Ev("Server Restart", "r1"));
  Sync();
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].Message, "r1");
}

TEST_F(ReporterTest, RateLimitedTypeSendsTheLatestAtTheNextTick) {
  Start();
  events->Send(Ev(kDbError, "first"));
  events->Send(Ev(kDbError, "second"));
  Sync();
  EXPECT_TRUE(Posts().empty()) << "nothing before the tick";
  Tick(kT0);
  Sync();
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].Message, "second");

  // 10 seconds after the post, within the 60-second period: dropped at its tick.
  events->Send(Ev(kDbError, "too soon"));
  Tick(kT0 + 10);
  Sync();
  EXPECT_EQ(Posts().size(), 1u);
  // Nothing is kept for later either.
  Tick(kT0 + 61);
  Sync();
  EXPECT_EQ(Posts().size(), 1u);
  events->Send(Ev(kDbError, "later"));
  Tick(kT0 + 62);
  Sync();
  ASSERT_EQ(Posts().size(), 2u);
  EXPECT_EQ(Posts()[1].Message, "later");
}

TEST_F(ReporterTest, ExactlyOnePeriodLaterIsNotYetDue) {
  Start();
  events->Send(Ev(kDbError, "a"));
  Tick(kT0);
  events->Send(Ev(kDbError, "b"));
  Tick(kT0 + 60);
  Sync();
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(ReporterTest, ClosingTheTickQueuePostsPendingEvents) {
  Start();
  events->Send(Ev(kDbError, "a"));
  Tick(kT0);
  events->Send(Ev(kDbError, "pending"));  // not due for another minute
  Sync();
  Stop();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].Message, "pending");
}

TEST_F(ReporterTest, ClosedEventQueueKeepsServingTicks) {
  Start();
  events->Send(Ev(kDbError, "a"));
  events->Close();
  Tick(kT0);
  ASSERT_TRUE(fake->WaitCalls(1));
  EXPECT_FALSE(done->Closed());
  Stop();
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(ReporterTest, FailedPostIsLoggedAndNotRetried) {
  fake->AnswerWith(0);
  Start();
  ::testing::internal::CaptureStderr();
  events->Send(Ev("Server Restart", "r1"));
  ASSERT_TRUE(fake->WaitCalls(1));
  fake->AnswerWith(200);
  Sync();
  // The reporter logs a post after the service has it: the next marker's arrival means the first
  // marker's line is written.
  Sync();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("error sending event to API: connection refused"), std::string::npos) << log;
  EXPECT_NE(log.find("created event marker0/0 (Marker)"), std::string::npos) << log;
  EXPECT_EQ(Posts().size(), 1u);
}

// Durable types are process-wide, so both halves live in one test: first a type that becomes
// durable after the reporter started, then the retry path.
TEST_F(ReporterTest, DurableEventsAreRetriedEveryMinuteUntilSent) {
  std::string fault;
  Task late("lateReporter", [&] {
    try {
      ReportEvents(fake, events, ticks, 60s, nullptr, clock);
    } catch (const std::logic_error& e) {
      fault = e.what();
    }
  });
  events->Send(Ev("Marker", "started"));
  AddDurableType("Durable Test");
  events->Send(Ev("Durable Test", "late"));
  late.Join();
  EXPECT_EQ(fault, "Event registered after ReportEvents");

  fake->AnswerWith(503);
  size_t waiters = clock.Waiters();
  Start();
  clock.BlockUntilWaiters(waiters + 1);  // the durable sender's retry timer
  events->Send(Ev("Durable Test", "d1"));
  events->Send(Ev("Durable Test", "d2"));  // replaces d1 once d2 fails too
  ASSERT_TRUE(fake->WaitCalls(3));
  // The third call has reached the service; the minute counts from when the sender waits again.
  clock.BlockUntilWaiters(waiters + 1);
  fake->AnswerWith(200);
  uint64_t w = clock.WaitCount();
  clock.Advance(60s);
  clock.BlockUntilWaitCount(w + 1);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].Message, "d2");
  w = clock.WaitCount();
  clock.Advance(60s);
  clock.BlockUntilWaitCount(w + 1);
  EXPECT_EQ(Posts().size(), 3u) << "a sent event is not kept";
  Stop();
}

// A tick finds work only when a rate-limited event waits for it: in between, the reporter sleeps
// through its subscription's ticks, and the next such event gives them back.
TEST_F(ReporterTest, SleepsThroughTheTicksWhileNoRateLimitedEventWaits) {
  testutil::HandFedSubscription sub(clock, "sendEvents");
  loop = Task("sendEvents",
              [&] { ReportEvents(fake, events, sub.Ticks(), 60s, done, clock, sub.Skip()); });
  sub.Deliver(FromTs(kT0));
  ASSERT_TRUE(testutil::WaitFor([&] { return sub.Asleep(); }, 10s))
      << "a tick with nothing to send puts the reporter to sleep";
  sub.Deliver(FromTs(kT0 + 1));
  EXPECT_EQ(sub.Ticks()->Len(), 0u) << "a sleeping subscription is given no tick";

  // Ordinary events need no tick and leave the reporter asleep.
  events->Send(Ev("Server Restart", "r1"));
  Sync();
  EXPECT_TRUE(sub.Asleep());

  events->Send(Ev(kDbError, "down"));
  Sync();
  EXPECT_EQ(sub.LastAsked(), TimePoint::min()) << "the rate-limited event wakes the ticks";
  EXPECT_EQ(Posts().size(), 1u) << "it waits for its tick";
  sub.Deliver(FromTs(kT0 + 2));
  ASSERT_TRUE(testutil::WaitFor([&] { return Posts().size() == 2; }, 10s));
  EXPECT_EQ(Posts()[1].Message, "down");
  ASSERT_TRUE(testutil::WaitFor([&] { return sub.Asleep(); }, 10s)) << "and asleep again";

  sub.Stop();
  done->Recv();
  loop.Join();
}

TEST(SendEvent, NeverWaits) {
  EXPECT_FALSE(SendEvent(nullptr, Ev("x", "y")));
  auto q = MakeChan<api::Event>(1);
  EXPECT_TRUE(SendEvent(q, Ev("x", "1")));
  EXPECT_FALSE(SendEvent(q, Ev("x", "2")));
  EXPECT_EQ(q->TryRecv()->Message, "1");
}

}  // namespace
}  // namespace kx::health
