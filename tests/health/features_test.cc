#include "health/features.h"

#include <gtest/gtest.h>

#include "core/task.h"
#include "health/fake_service.h"
#include "proc/checkin_registry.h"
#include "testutil/hand_fed_subscription.h"
#include "testutil/testutil.h"

namespace kx::health {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using S = ServiceState;
using V = ServiceStateSeverity;

constexpr Ts kT0 = 1'700'000'000;

class FeaturesTest : public ::testing::Test {
 protected:
  ManualClock clock{FromTs(kT0)};
  FeatureRegistry reg{clock};
};

TEST_F(FeaturesTest, StateKeepsTheTextItBeganWith) {
  auto f = reg.Register("f", "feature f");
  EXPECT_EQ(f->Published().State, "Uninitialized");
  f->SetStateExtra(S::TemporaryFailure, V::Default, "first");
  clock.Advance(5s);
  f->SetStateExtra(S::TemporaryFailure, V::Default, "second");
  auto p = f->Published();
  EXPECT_EQ(p.State, "TemporaryFailure");
  EXPECT_EQ(p.Severity, "warn");
  EXPECT_EQ(p.StateExtra, "first");
  EXPECT_EQ(p.Ts, kT0 + 5) << "every report advances the last-report time";
  EXPECT_EQ(f->StateStartingTs(), kT0);
  EXPECT_EQ(f->TotalReports(), 2u);

  // A new severity starts the state again, with the new text.
  f->SetStateExtra(S::TemporaryFailure, V::Error, "third");
  EXPECT_EQ(f->Published().StateExtra, "third");
  EXPECT_EQ(f->Published().Severity, "error");
  EXPECT_EQ(f->StateStartingTs(), kT0 + 5);

  f->SetStateExtra(S::Ok, V::Default, "ignored while Ok");
  EXPECT_EQ(f->Published().StateExtra, "");
  EXPECT_EQ(f->Published().Severity, "info");
}

TEST_F(FeaturesTest, OkOverrideReplacesOkReports) {
  auto f = reg.Register("q", "Query samples");
  f->OverrideOkState(S::Initializing, V::Default, "");
  f->SetState(S::Ok);
  EXPECT_EQ(f->Published().State, "Initializing");
  f->SetState(S::Failed);
  EXPECT_EQ(f->Published().State, "Failed");
  f->OverrideOkState(S::Uninitialized, V::Default, "");  // removes the override
  f->SetState(S::Ok);
  EXPECT_EQ(f->Published().State, "Ok");
}

TEST_F(FeaturesTest, ProgrammingErrorsFault) {
  auto f = reg.Register("f", "f");
  struct Case {
    int state;
    int severity;
  } invalid[] = {{1, 0}, {0, 0}, {10, 0}, {6, 4}};
  for (const auto& c : invalid) {
    try {
      f->SetStateExtra(static_cast<S>(c.state), static_cast<V>(c.severity), "");
      ADD_FAILURE() << c.state << "/" << c.severity;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "invalid state");
    }
  }
  EXPECT_THROW(f->OverrideOkState(static_cast<S>(10), V::Default, ""), std::logic_error);
  try {
    f->SetAttribute("", "x");
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "blank attributes not allowed");
  }
  EXPECT_STREQ(StateText(static_cast<S>(12)), "?");
  EXPECT_STREQ(SeverityText(static_cast<V>(7)), "?");
}

TEST_F(FeaturesTest, MirrorCheckinFollowsTheTask) {
  auto f = reg.Register("DB Processlist", "Processlist");
  auto task = proc::StartWithTimeout("featuresMirror", Duration(0));
  f->MirrorCheckin(task);
  struct Step {
    std::function<void()> report;
    std::string state, extra;
  } steps[] = {
      {[&] { task->Ok(); }, "Ok", ""},
      {[&] { task->Warn("w"); }, "TemporaryFailure", ""},
      {[&] { task->Ok(); }, "Ok", ""},
      {[&] { task->Unfinished("x"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[&] { task->Exit(); }, "Failed", ""},
  };
  for (auto& s : steps) {
    s.report();
    EXPECT_EQ(f->Published().State, s.state);
    EXPECT_EQ(f->Published().StateExtra, s.extra);
  }
  auto ok = proc::StartWithTimeout("featuresMirrorOk", Duration(0));
  auto g = reg.Register("g", "g");
  g->MirrorCheckin(ok);
  ok->Ok();
  ok->Exit();
  EXPECT_EQ(g->Published().State, "Cancelled");
}

// Feeds ticks one second apart to the sender, with the clock following.
class SenderTest : public FeaturesTest {
 protected:
  std::shared_ptr<FakeService> fake = std::make_shared<FakeService>();
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  Task loop;
  Ts now = kT0;

  void Start() {
    loop = Task("FeatureSendLoop", [this] { reg.SendLoop("agent", 5, fake, ticks); });
    ticks->Send(TimePoint{});  // the sender has read its start time
  }
  // Ticks every second up to and including t. A tick at time zero is always skipped, so its
  // rendezvous marks the end of the previous tick's handling.
  void TickTo(Ts t) {
    while (now < t) {
      ++now;
      clock.Set(FromTs(now));
      ticks->Send(FromTs(now));
      ticks->Send(TimePoint{});
    }
  }
  size_t Posts() { return fake->Calls(); }
  void TearDown() override {
    ticks->Close();
    if (loop.Joinable()) loop.Join();
  }
};

TEST_F(SenderTest, FirstPublicationAfterFifteenSecondsWithoutDebounce) {
  auto f = reg.Register("DB Connection", "DB Connection");
  f->SetState(S::Initializing);
  Start();
  TickTo(kT0 + 14);
  EXPECT_EQ(Posts(), 0u);
  TickTo(kT0 + 15);
  ASSERT_EQ(Posts(), 1u);
  ASSERT_EQ(fake->features[0].size(), 1u);
  EXPECT_EQ(fake->features[0][0].Name, "DB Connection");
  EXPECT_EQ(fake->features[0][0].State, "Initializing");
}

TEST_F(SenderTest, BurstAfterQuietTickIsPublishedOnceThreeSecondsLater) {
  auto a = reg.Register("a", "a");
  auto b = reg.Register("b", "b");
  a->SetState(S::Initializing);
  b->SetState(S::Initializing);
  Start();
  TickTo(kT0 + 15);
  ASSERT_EQ(Posts(), 1u);
  TickTo(kT0 + 40);  // quiet ticks
  a->SetState(S::Ok);
  TickTo(kT0 + 41);  // the change is seen: publish at +44
  b->SetState(S::Failed);
  TickTo(kT0 + 43);
  EXPECT_EQ(Posts(), 1u);
  TickTo(kT0 + 44);
  ASSERT_EQ(Posts(), 2u);
  std::map<std::string, std::string> states;
  for (const auto& f : fake->features[1]) states[f.Name] = f.State;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"a", "Ok"}, {"b", "Failed"}}));
  TickTo(kT0 + 80);
  EXPECT_EQ(Posts(), 2u);
}

TEST_F(SenderTest, FailedPublicationIsRetriedAfterThirtySevenSeconds) {
  reg.Register("a", "a")->SetState(S::Initializing);
  fake->AnswerWith(500);
  Start();
  ::testing::internal::CaptureStderr();
  TickTo(kT0 + 15);
  ASSERT_EQ(Posts(), 1u);
  fake->AnswerWith(200);
  TickTo(kT0 + 51);
  EXPECT_EQ(Posts(), 1u);
  TickTo(kT0 + 52);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Posts(), 2u) << "the whole list again, though nothing else changed";
  EXPECT_EQ(fake->features[1].size(), 1u);
  EXPECT_NE(log.find("SendLoop error: HTTP Status Code: 500"), std::string::npos) << log;
  TickTo(kT0 + 100);
  EXPECT_EQ(Posts(), 2u);
}

TEST_F(SenderTest, NothingDiffersNothingSent) {
  auto a = reg.Register("a", "a");
  a->SetAttribute("k", "v");
  Start();
  TickTo(kT0 + 15);
  ASSERT_EQ(Posts(), 1u);
  TickTo(kT0 + 30);
  // A change and its undoing: the flag is set, but the list equals the published one.
  a->SetAttribute("k", "w");
  a->SetAttribute("k", "v");
  a->SetState(S::Disabled);
  TickTo(kT0 + 60);
  EXPECT_EQ(Posts(), 2u) << "the state change is published";
  a->SetAttribute("k", "x");
  a->SetAttribute("k", "v");
  ::testing::internal::CaptureStderr();
  TickTo(kT0 + 90);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Posts(), 2u) << log;
  EXPECT_EQ(log.find("features.SendLoop"), std::string::npos) << log;
}

TEST_F(SenderTest, LogsOnlyTheChangedEntries) {
  reg.Register("a", "a")->SetState(S::Initializing);
  auto b = reg.Register("b", "b");
  b->SetState(S::Initializing);
  Start();
  ::testing::internal::CaptureStderr();
  TickTo(kT0 + 15);
  b->SetStateExtra(S::Failed, V::Default, "gone");
  TickTo(kT0 + 40);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"a\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"b\", "
                     "Description:\"b\", State:\"Failed\", Severity:\"error\", "
                     "StateExtra:\"gone\", Attributes:map[string]string(nil), Ts:0x"),
            std::string::npos)
      << log;
  ASSERT_EQ(Posts(), 2u);
  EXPECT_EQ(fake->features[1].size(), 2u) << "the whole list is published";
}

// The sender sleeps through the ticks it would ignore: up to its next look at the list after a
// publication, a failure or the start of a burst, and for as long as nothing changes; the next
// change gives the ticks back and is published as before, once its burst is over.
TEST_F(FeaturesTest, SenderSleepsThroughTheTicksItWouldIgnore) {
  auto fake = std::make_shared<FakeService>();
  auto f = reg.Register("DB Connection", "DB Connection");
  f->SetState(S::Initializing);
  testutil::HandFedSubscription sub(clock, "FeatureSendLoop");
  Task loop("FeatureSendLoop", [&] { reg.SendLoop("agent", 5, fake, sub.Ticks(), sub.Skip()); });
  // Each tick is taken and handled before the next one comes (none is replaced unseen); a tick
  // the subscription leaves out is handled at once.
  auto tick = [&](Ts t) {
    sub.Deliver(FromTs(t));
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return sub.Ticks()->Len() == 0 && sub.Ticks()->ReceiversWaiting() == 1; }, 10s));
  };
  tick(kT0);  // the sender has read its start time
  tick(kT0 + 15);
  ASSERT_EQ(fake->Calls(), 1u);
  EXPECT_EQ(sub.LastAsked(), FromTs(kT0 + 30)) << "the next look is 15 seconds later";
  tick(kT0 + 30);
  ASSERT_TRUE(sub.Asleep()) << "nothing changed: the sender sleeps until the next change";
  sub.Deliver(FromTs(kT0 + 31));
  EXPECT_EQ(sub.Ticks()->Len(), 0u) << "a sleeping subscription is given no tick";

  f->SetState(S::Ok);
  EXPECT_EQ(sub.LastAsked(), TimePoint::min()) << "the change gives the ticks back at once";
  tick(kT0 + 40);  // the change is seen after a quiet spell: published 3 seconds later
  EXPECT_EQ(sub.LastAsked(), FromTs(kT0 + 43));
  tick(kT0 + 43);
  ASSERT_EQ(fake->Calls(), 2u);
  EXPECT_EQ(fake->features[1][0].State, "Ok");

  sub.Stop();
  loop.Join();
  EXPECT_EQ(sub.LastAsked(), TimePoint::min()) << "a returning sender gives its ticks back";
}

}  // namespace
}  // namespace kx::health
