#include "afd/fault_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "afd/pile_up.h"
#include "afd/stall.h"
#include "core/task.h"

namespace kx::afd {
namespace {

std::function<std::string()> Counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "id" + std::to_string(++*n); };
}

TEST(FaultDetector, RegisterKnownNamesAndConfigurations) {
  FaultDetector r;
  ASSERT_FALSE(r.Register({"stall", "pile-up"}));
  EXPECT_EQ(r.DetectorCount(), 2u);
  EXPECT_NE(dynamic_cast<StallDetector*>(r.Find("stall")), nullptr);
  EXPECT_NE(dynamic_cast<PileUpDetector*>(r.Find("pile-up")), nullptr);

  struct Case {
    std::string name;
    size_t models;  // 0: a pile-up detector
  };
  const Case cases[] = {
      {"stall:disk", 40}, {"stall:other", 25}, {"stall", 25}, {"stall:", 25}, {"pile-up:x", 0}};
  for (const Case& c : cases) {
    std::unique_ptr<Detector> d = NewDetector(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    if (c.models == 0) {
      EXPECT_NE(dynamic_cast<PileUpDetector*>(d.get()), nullptr) << c.name;
    } else {
      auto* s = dynamic_cast<StallDetector*>(d.get());
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->throughput().models().size(), c.models) << c.name;
    }
  }
  EXPECT_EQ(NewDetector("stall:disk:x"), nullptr);  // three parts: the whole text is the name
}

TEST(FaultDetector, RegisterIsAllOrNothing) {
  FaultDetector r;
  ASSERT_FALSE(r.Register({"stall", "pile-up"}));
  Detector* before = r.Find("stall");
  Error err = r.Register({"stall", "foo"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "afd: unknown detector \"foo\"");
  EXPECT_EQ(r.DetectorCount(), 2u);
  EXPECT_EQ(r.Find("stall"), before);
  EXPECT_EQ(r.Register({"pile-up:x", "bar:y"}).Message(), "afd: unknown detector \"bar:y\"");

  ASSERT_FALSE(r.Register({"pile-up"}));
  EXPECT_EQ(r.DetectorCount(), 1u);
  EXPECT_EQ(r.Find("stall"), nullptr);
}

// Brings a registered pile-up detector to the edge of its fault: 59 observations of 150.
void Prime(FaultDetector& r, Ts& t) {
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(r.AddObservation(0, 150, ++t));
}

TEST(FaultDetector, OneEpisodeGrowsThenEnds) {
  FaultDetector r(Counter());
  ASSERT_FALSE(r.Register({"pile-up"}));
  Ts t = 1000;
  Prime(r, t);
  // Severities 17, 19, 18 on three consecutive observations.
  ASSERT_TRUE(r.AddObservation(0, 170, ++t));
  std::vector<EventPtr> started = r.TakeStarted();
  ASSERT_EQ(started.size(), 1u);
  EventPtr e = started[0];
  EXPECT_EQ(e->Start, t);
  EXPECT_EQ(e->UUID, "id1");
  EXPECT_EQ(e->Duration, 1.0);
  EXPECT_EQ(e->Score, 17);
  EXPECT_EQ(e->Category, "pile-up");
  EXPECT_TRUE(r.TakeEnded().empty());

  ASSERT_TRUE(r.AddObservation(0, 190, ++t));
  ASSERT_TRUE(r.AddObservation(0, 180, ++t));
  EXPECT_TRUE(r.TakeStarted().empty());
  EXPECT_EQ(e->Duration, 3);
  EXPECT_EQ(e->Score, 19);
  EXPECT_EQ(r.InProgress().at("pile-up"), e);

  EXPECT_FALSE(r.AddObservation(0, 50, ++t));
  std::vector<EventPtr> ended = r.TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], e);  // the same record
  EXPECT_EQ(ended[0]->Start, 1060u);
  EXPECT_TRUE(r.InProgress().empty());
  EXPECT_TRUE(r.TakeEnded().empty());  // taking empties the list
}

TEST(FaultDetector, TwoDetectorsFaultingTogetherStartTwoRecords) {
  FaultDetector r(Counter());
  ASSERT_FALSE(r.Register({"pile-up", "pile-up:second"}));
  Ts t = 1;
  Prime(r, t);
  ASSERT_TRUE(r.AddObservation(0, 150, ++t));
  std::vector<EventPtr> started = r.TakeStarted();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0]->UUID, started[1]->UUID);
  std::set<std::string> categories{started[0]->Category, started[1]->Category};
  EXPECT_EQ(categories, (std::set<std::string>{"pile-up", "pile-up:second"}));
}

TEST(FaultDetector, ListsKeepTheLastFifteen) {
  FaultDetector r(Counter());
  ASSERT_FALSE(r.Register({"pile-up"}));
  Ts t = 1;
  // Episodes of one observation each: 59 quiet ones over the threshold, one fault, one reset.
  for (int episode = 1; episode <= 20; ++episode) {
    Prime(r, t);
    ASSERT_TRUE(r.AddObservation(0, 150, ++t));
    ASSERT_FALSE(r.AddObservation(0, 0, ++t));
  }
  std::vector<EventPtr> started = r.TakeStarted();
  std::vector<EventPtr> ended = r.TakeEnded();
  ASSERT_EQ(started.size(), 15u);
  ASSERT_EQ(ended.size(), 15u);
  EXPECT_EQ(started.front()->UUID, "id6");
  EXPECT_EQ(started.back()->UUID, "id20");
  EXPECT_EQ(ended.front()->UUID, "id6");
}

TEST(FaultDetector, NonFiniteObservationsNeitherGrowNorEndAnEpisode) {
  FaultDetector r(Counter());
  ASSERT_FALSE(r.Register({"pile-up"}));
  Ts t = 1;
  Prime(r, t);
  ASSERT_TRUE(r.AddObservation(0, 150, ++t));
  r.TakeStarted();
  EXPECT_FALSE(r.AddObservation(std::numeric_limits<double>::quiet_NaN(), 150, ++t));
  EXPECT_FALSE(r.AddObservation(0, std::numeric_limits<double>::infinity(), ++t));
  EXPECT_TRUE(r.TakeEnded().empty());
  EXPECT_EQ(r.InProgress().at("pile-up")->Duration, 1);
}

EventPtr NewEvent(const std::string& uuid) {
  auto e = std::make_shared<Event>();
  e->UUID = uuid;
  e->Duration = 2;
  return e;
}

TEST(ForwardFaults, DeliversDecoratedCopies) {
  auto q = MakeChan<Event>(5);
  ManualClock clock;
  std::vector<EventPtr> events{NewEvent("a"), NewEvent("b")};
  EXPECT_TRUE(ForwardFaults(
      events, *q, "tracker", [](Event& e) { e.Message = "m-" + e.UUID; }, clock));
  EXPECT_EQ(events[0]->Message, "m-a");  // decorated in place
  auto a = q->TryRecv();
  auto b = q->TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Message, "m-a");
  EXPECT_EQ(b->Message, "m-b");
  events[0]->Message = "changed";
  EXPECT_EQ(a->Message, "m-a");  // a copy

  EXPECT_TRUE(ForwardFaults({}, *q, "API", nullptr, clock));
}

// A manual clock that records every wait: its length and how many have begun.
class RecordingClock final : public Clock {
 public:
  TimePoint Now() const override { return inner.Now(); }
  bool WaitUntil(Waiter& w, TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> g(mu);
      waits.push_back(deadline - inner.Now());
    }
    return inner.WaitUntil(w, deadline);
  }
  size_t Waits() {
    std::lock_guard<std::mutex> g(mu);
    return waits.size();
  }
  // Blocks until the n-th wait has begun (and is registered with the inner clock).
  void AwaitWait(size_t n) {
    while (Waits() < n) std::this_thread::yield();
    inner.BlockUntilWaiters(1);
  }
  ManualClock inner;
  std::mutex mu;
  std::vector<Duration> waits;
};

TEST(ForwardFaults, FullQueueWaitsAnEvenShareOfHalfASecondPerEvent) {
  auto q = MakeChan<Event>(1);
  ASSERT_EQ(q->TrySend(Event{}), SendStatus::kSent);
  RecordingClock clock;
  std::vector<EventPtr> events{NewEvent("u1"), NewEvent("u2"), NewEvent("u3"), NewEvent("u4")};
  std::atomic<int> result{-1};
  testing::internal::CaptureStderr();
  {
    Task t("forward", [&] { result = ForwardFaults(events, *q, "API", nullptr, clock) ? 1 : 0; });
    for (size_t i = 1; i <= 4; ++i) {
      clock.AwaitWait(i);
      EXPECT_EQ(result.load(), -1);
      clock.inner.Advance(std::chrono::milliseconds(125));
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.load(), 0);
  ASSERT_EQ(clock.Waits(), 4u);
  for (Duration d : clock.waits) EXPECT_EQ(d, std::chrono::milliseconds(125));
  for (const char* u : {"u1", "u2", "u3", "u4"}) {
    EXPECT_NE(err.find(std::string("unable to send fault event ") + u + " to API"),
              std::string::npos)
        << err;
  }
}

TEST(ForwardFaults, WaitIsSplitInWholeNanoseconds) {
  auto q = MakeChan<Event>(1);
  ASSERT_EQ(q->TrySend(Event{}), SendStatus::kSent);
  RecordingClock clock;
  std::vector<EventPtr> events{NewEvent("a"), NewEvent("b"), NewEvent("c")};
  testing::internal::CaptureStderr();
  {
    Task t("forward", [&] { ForwardFaults(events, *q, "tracker", nullptr, clock); });
    for (size_t i = 1; i <= 3; ++i) {
      clock.AwaitWait(i);
      clock.inner.Advance(Duration(166'666'666));
    }
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(clock.Waits(), 3u);
  for (Duration d : clock.waits) EXPECT_EQ(d, Duration(166'666'666));
}

}  // namespace
}  // namespace kx::afd
