#include "health/checkin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"
#include "health/fake_service.h"
#include "proc/checkin_registry.h"
#include "testutil/testutil.h"

namespace kx::health {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// 1'700'000'000 s is second 20 of its minute.
constexpr Ts kT0 = 1'700'000'000;

// The check-in module keeps its clock for the life of the process, so the tests share one.
ManualClock& TestClock() {
  static auto* c = new ManualClock(FromTs(kT0));
  return *c;
}

std::shared_ptr<FakeService> SetupFake() {
  auto fake = std::make_shared<FakeService>();
  Setup("kx-docdb-metrics", "1.2.3", "kx-docdb-metrics 1.2.3 abc123", fake, TestClock());
  return fake;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The check-in second of the minute m for a salt, straight from its definition.
Ts ExpectedSecondForSalt(Ts m, uint32_t salt) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  uint32_t v = m + salt;
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  EVP_Digest(in, 4, md, &len, EVP_md5(), nullptr);
  return m + Be32(md) % 60;
}

// The same for token and host, whose agent identifier salts the second.
Ts ExpectedSecond(const std::string& token, uint64_t host, Ts m) {
  std::string text = token + ":" + std::to_string(host);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return ExpectedSecondForSalt(m, Be32(md + 4));  // the low half of the 64-bit identifier
}

// Delivers one tick at t with the clock at t, and returns once the loop has handled it: a tick at
// time zero is always skipped, so its rendezvous marks the end of the first.
struct TickFeeder {
  ChanPtr<TimePoint> ch = MakeChan<TimePoint>(0);
  void Tick(Ts t) {
    TestClock().Set(FromTs(t));
    ch->Send(FromTs(t));
    ch->Send(TimePoint{});
  }
};

TEST(CheckinSendLoop, FirstTickThenTheComputedSecondOfEachMinute) {
  auto fake = SetupFake();
  const std::string token = "secret-token";
  const uint64_t host = 4242;
  Ts start = ToTs(TestClock().Now()) + 1;
  TickFeeder f;
  std::mutex mu;
  std::vector<Ts> skips;  // where the loop asks its ticker to leave the ticks before
  Task loop("SendLoop", [&] {
    SendLoop(token, host, f.ch, [&](TimePoint t) {
      std::lock_guard<std::mutex> g(mu);
      skips.push_back(ToTs(t));
    });
  });

  f.Tick(start);
  ASSERT_EQ(fake->Calls(), 1u);
  Ts m1 = (start + 59) / 60 * 60;
  Ts next = ExpectedSecond(token, host, m1);
  ASSERT_GE(next, m1);
  ASSERT_LT(next, m1 + 60);
  for (Ts t = start + 1; t < next; ++t) f.Tick(t);
  EXPECT_EQ(fake->Calls(), 1u) << "no check-in before the scheduled second";
  f.Tick(next);
  EXPECT_EQ(fake->Calls(), 2u);

  // Late ticks: the first one at or after the scheduled time checks in.
  Ts m2 = (next + 59) / 60 * 60;
  Ts next2 = ExpectedSecond(token, host, m2);
  f.Tick(next2 + 7);
  EXPECT_EQ(fake->Calls(), 3u);
  f.ch->Close();
  loop.Join();

  ASSERT_EQ(fake->checkins.size(), 3u);
  EXPECT_EQ(fake->checkins[0].host, host);
  EXPECT_EQ(fake->checkins[0].agent, "kx-docdb-metrics");
  EXPECT_EQ(fake->checkins[1].status.Ts, next);
  EXPECT_EQ(fake->checkins[2].status.Ts, next2 + 7);
  // After each check-in, the ticks before the next one are not needed.
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_EQ(skips[0], next);
  EXPECT_EQ(skips[1], next2);
  EXPECT_GT(skips[2], next2 + 7);
}

TEST(CheckinSchedule, NextCheckinIsTheSaltedSecondOfTheComingMinute) {
  std::set<Ts> offsets;
  for (uint32_t i = 0; i < 20; ++i) {
    const Ts m = kT0 + 40 + 60 * i;  // a whole minute
    for (uint32_t salt : {1u, 77u + i, 0xdeadbeefu - i}) {
      const Ts want = ExpectedSecondForSalt(m, salt);
      // From within the minute before m, and from m itself, the check-in falls in m's minute.
      EXPECT_EQ(NextCheckin(m - 59, salt), want) << m << " " << salt;
      EXPECT_EQ(NextCheckin(m - 1, salt), want) << m << " " << salt;
      EXPECT_EQ(NextCheckin(m, salt), want) << m << " " << salt;
      offsets.insert(want - m);
    }
  }
  EXPECT_GT(offsets.size(), 10u) << "check-ins spread over the minute";
}

TEST(CheckinSend, BodyListsEveryTaskWithTheProcessIdentity) {
  auto fake = SetupFake();
  proc::Update("bodyRunning", "OK");
  proc::Update("bodyGone", "Exited", "");
  proc::Update("bodyFailing", "Error", "connection refused");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Send(7));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("checkin OK"), std::string::npos) << log;
  ASSERT_EQ(fake->checkins.size(), 1u);
  const api::AgentStatus& st = fake->checkins[0].status;
  EXPECT_EQ(st.Pid, getpid());
  EXPECT_EQ(st.Version, "1.2.3");
  EXPECT_EQ(st.Sha, "abc123");
  EXPECT_EQ(st.Ts, ToTs(TestClock().Now()));
  std::map<std::string, api::AgentTaskStatus> tasks;
  for (const auto& t : st.Tasks) tasks[t.Name] = t;
  EXPECT_EQ(tasks["bodyRunning"].Status, "OK");
  EXPECT_EQ(tasks["bodyGone"].Status, "ExitedOK");
  EXPECT_EQ(tasks["bodyFailing"].Status, "Error");
  EXPECT_EQ(tasks["bodyFailing"].Event, "connection refused");
}

TEST(CheckinSend, FailuresAreLoggedAndDropped) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {{0, "checkin failed: connection refused"},
               {500, "checkin failed with http status 500 500 Err"},
               {404, "checkin failed with http status 404 404 Err"}};
  for (const auto& c : cases) {
    auto fake = SetupFake();
    fake->AnswerWith(c.status);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Send(7));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("checkin OK"), std::string::npos) << log;
  }
}

TEST(CheckinSetup, ShaIsEmptyWithoutABlankAfterTheFirstCharacter) {
  for (const char* build : {"nospace", " leading"}) {
    auto fake = std::make_shared<FakeService>();
    health::Setup("a", "1", build, fake, TestClock());
    Send(1);
    ASSERT_EQ(fake->checkins.size(), 1u);
    EXPECT_EQ(fake->checkins[0].status.Sha, "") << build;
  }
}

TEST(CheckinEvents, StartupAndShutdownEvents) {
  auto fake = std::make_shared<FakeService>();
  EXPECT_TRUE(SendStartupEvent(fake, 9, "kx-docdb-metrics", "1.2.3"));
  EXPECT_TRUE(SendShutdownEvent(fake, 9, "kx-docdb-metrics version 1.2.3 exiting on terminated"));
  ASSERT_EQ(fake->events.size(), 2u);
  const api::Event& up = fake->events[0];
  EXPECT_EQ(up.Type, "Agent Startup");
  EXPECT_EQ(up.Level, "info");
  EXPECT_EQ(up.Host, 9u);
  EXPECT_EQ(up.Message, "kx-docdb-metrics starting version 1.2.3");
  EXPECT_EQ(up.Start, ToTs(proc::CheckinClock().Now()));
  EXPECT_EQ(up.UUID.size(), 32u);
  EXPECT_EQ(up.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  const api::Event& down = fake->events[1];
  EXPECT_EQ(down.Type, "Agent Shutdown");
  EXPECT_EQ(down.Message, "kx-docdb-metrics version 1.2.3 exiting on terminated");
  EXPECT_NE(down.UUID, up.UUID);

  fake->AnswerWith(0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SendStartupEvent(fake, 9, "a", "1"));
  EXPECT_FALSE(SendShutdownEvent(fake, 9, "bye"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not send agent startup event to API"), std::string::npos) << log;
  EXPECT_NE(log.find("could not send shutdown event: connection refused"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace kx::health
