// The robust runner's rate and time-out rule, on a manual clock.
#include "proc/robustly.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/chan.h"
#include "core/task.h"
#include "log/log_test_util.h"
#include "proc/stack.h"

namespace kx::proc {
namespace {

using namespace std::chrono_literals;

class RobustTest : public ::testing::Test {
 protected:
  // A function that faults after each gap of the schedule (moving the clock by it) and returns
  // normally once the schedule is used up.
  std::function<void()> Faulting(std::vector<Duration> gaps) {
    return [this, gaps] {
      size_t i = attempts_++;
      if (i >= gaps.size()) return;
      clock_.Advance(gaps[i]);
      throw std::runtime_error("boom");
    };
  }
  // Runs and returns the give-up message, or "" when Run returned (faults in returned_).
  std::string RunToEnd(std::function<void()> fn, RunOptions o = {}) {
    try {
      returned_ = proc::Run(fn, o, clock_);
      return "";
    } catch (const Fault& f) {
      return f.what();
    }
  }

  log::ScopedUtc utc_;
  ManualClock clock_;  // starts at 2023-11-14 22:13:20 UTC
  int attempts_ = 0;
  int returned_ = -1;
};

TEST_F(RobustTest, WithTheDefaultsAFaultEveryHalfSecondIsGivenUpOnAtTheThirteenth) {
  std::string msg = RunToEnd(Faulting(std::vector<Duration>(100, 500ms)));
  // The eleventh fault (5.5 s in) first takes the average above 1/sec; the thirteenth comes a
  // full second later.
  EXPECT_EQ(msg, "giving up after 13 errors at 2.00/sec since 2023-11-14 22:13:25.5 +0000 UTC");
  EXPECT_EQ(attempts_, 13);
}

TEST_F(RobustTest, AFaultOnceAMinuteIsRestartedForever) {
  EXPECT_EQ(RunToEnd(Faulting(std::vector<Duration>(500, 60s))), "");
  EXPECT_EQ(returned_, 500);
  EXPECT_EQ(attempts_, 501);
}

TEST_F(RobustTest, ANormalReturnEndsTheRunWithItsFaultCount) {
  EXPECT_EQ(RunToEnd(Faulting({})), "");
  EXPECT_EQ(returned_, 0);
  attempts_ = 0;
  EXPECT_EQ(RunToEnd(Faulting({1s, 1s, 1s})), "");
  EXPECT_EQ(returned_, 3);
}

TEST_F(RobustTest, TheLimitAndTheTimeoutDecideWhenToGiveUp) {
  struct Case {
    const char* name;
    double rate;
    Duration timeout;
    std::vector<Duration> gaps;
    int attempts;  // attempts until give-up; 0: never gives up
  } cases[] = {
      // Below the limit: never.
      {"rate 3", 3, 0s, std::vector<Duration>(200, 500ms), 0},
      // The agent's settings: decay 1/3 warmed up at the 11th (5.5 s), given up 5 s later.
      {"timeout 5s", 1, 5s, std::vector<Duration>(200, 500ms), 21},
      // Exactly 30 seconds: the fixed-age average, which needs no warm-up: above the limit from
      // the first fault (0.5 s), given up at 30.5 s.
      {"timeout 30s", 1, 30s, std::vector<Duration>(200, 500ms), 61},
      // A pause brings the rate back within the limit and the exceeding starts over: 11 fast
      // faults (exceeding from the 11th), one more, a 2-second pause (within), then fast again:
      // exceeding from the 14th, given up at the 16th.
      {"reset", 0, 0s,
       [] {
         std::vector<Duration> g(12, 500ms);
         g.push_back(2s);
         g.insert(g.end(), 10, 500ms);
         return g;
       }(),
       16},
      // Faults at the same instant add nothing to the average.
      {"same instant", 0, 0s, std::vector<Duration>(50, 0s), 0},
  };
  for (const Case& c : cases) {
    attempts_ = 0;
    RunOptions o;
    o.RateLimit = c.rate;
    o.Timeout = c.timeout;
    std::string msg = RunToEnd(Faulting(c.gaps), o);
    if (c.attempts == 0) {
      EXPECT_EQ(msg, "") << c.name;
      EXPECT_EQ(returned_, static_cast<int>(c.gaps.size())) << c.name;
    } else {
      EXPECT_EQ(msg.rfind("giving up after " + std::to_string(c.attempts) + " errors at ", 0), 0u)
          << c.name << ": " << msg;
      EXPECT_EQ(attempts_, c.attempts) << c.name;
    }
  }
}

TEST_F(RobustTest, PrintStackPassesTheFaultAndItsStackToTheLogger) {
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { logged.push_back(s); };
  EXPECT_EQ(RunToEnd(Faulting({1s, 1s}), o), "");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("[robustly] boom\n", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("kx::proc::Run("), std::string::npos) << logged[0];

  logged.clear();
  o.PrintStack = false;
  EXPECT_EQ(RunToEnd(Faulting({1s, 1s}), o), "");
  EXPECT_TRUE(logged.empty());
}

TEST_F(RobustTest, TheAgentSettingsLogFaultsAsWarnings) {
  auto out = std::make_shared<log::CaptureOutput>();
  log::SetOutput(out);
  RunOptions o = AgentRunOptions(1, 5s);
  EXPECT_EQ(o.RateLimit, 1);
  EXPECT_EQ(o.Timeout, 5s);
  EXPECT_EQ(o.RetryDelay, 0s);
  EXPECT_EQ(RunToEnd(Faulting({1s}), o), "");
  log::SetOutput(nullptr);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] pid[" + log::Pid() + "] [robustly] boom\n\t"),
            std::string::npos)
      << lines[0];
}

TEST_F(RobustTest, RetryDelayWaitsOnTheClockBeforeEachRestart) {
  std::vector<TimePoint> starts;
  auto done = MakeChan<int>(1);
  RunOptions o;
  o.RetryDelay = 2s;
  Task runner("robust-test", [&] {
    done->Send(proc::Run(
        [&] {
          starts.push_back(clock_.Now());
          if (starts.size() < 3) throw std::runtime_error("again");
        },
        o, clock_));
  });
  for (uint64_t i = 1; i <= 2; ++i) {
    clock_.BlockUntilWaitCount(i);  // the runner sleeps before its restart number i
    clock_.Advance(2s);
  }
  EXPECT_EQ(*done->Recv(), 2);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 2s);
  EXPECT_EQ(starts[2] - starts[1], 2s);
}

}  // namespace
}  // namespace kx::proc
