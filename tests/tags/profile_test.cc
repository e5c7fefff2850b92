/*
 * Tests the parsing of a "type/duration" profile option, the loop that captures and uploads
 * profiles, and the real CPU profiler. The loop runs in a task against a manual clock and a
 * scripted profiler, so the test steps it by hand: it waits until the loop is waiting on the
 * clock, advances the interval, and the capture goes to the upload callback. The real profiler is
 * exercised on its own, and the header of its output is checked.
 */
#include "tags/profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/task.h"
#include "testutil/testutil.h"

namespace kx::tags {
namespace {

using namespace std::chrono_literals;

TEST(ParseProfileOption, RefusesWhatItCannotCaptureWithTheTextsOfTheOption) {
  const struct {
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"cpu/30s", ""},
      {"cpu/24h", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"heap/soon", "prof: bad duration in option 'heap/soon': time: invalid duration \"soon\""},
      {"cpu/0s",
       "prof: bad duration in option 'cpu/0s': the interval must be positive and at "
       "most 24h0m0s"},
      {"cpu/-5s",
       "prof: bad duration in option 'cpu/-5s': the interval must be positive and at "
       "most 24h0m0s"},
      {"cpu/25h",
       "prof: bad duration in option 'cpu/25h': the interval must be positive and at "
       "most 24h0m0s"},
      {"cpu/9999999999h",
       "prof: bad duration in option 'cpu/9999999999h': time: invalid "
       "duration \"9999999999h\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      // No honest counterpart in this process: refused rather than sent empty.
      {"heap/30s", "prof: bad profile type in option 'heap/30s'"},
      {"threadcreate/1m", "prof: bad profile type in option 'threadcreate/1m'"},
  };
  // An empty `error` expects acceptance; otherwise the whole message must match, quoting included.
  for (const auto& c : cases) {
    Result<ProfileOption> r = ParseProfileOption(c.value);
    if (c.error[0] == 0) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().Message();
      EXPECT_EQ(r->type, "cpu");
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ParseProfileOption("cpu/90s")->interval, 90s);
}

// A profiler that hands out numbered captures and fails to start after `rounds` of them.
class ScriptedProfiler final : public Profiler {
 public:
  explicit ScriptedProfiler(int rounds) : rounds_(rounds) {}
  Error Start() override {
    // With `rounds` at 3, starts 1 to 3 succeed and the fourth fails. A default Error means
    // success, and Stop names its capture after the latest successful start.
    if (started_ == rounds_) return Error("no more");
    ++started_;
    return Error();
  }
  Result<std::string> Stop() override { return "capture " + std::to_string(started_); }

 private:
  const int rounds_;
  int started_ = 0;
};

TEST(Profile, AnUploadFailureDoesNotStopTheNextCaptureAndAStartFailureEndsTheLoop) {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> uploads;
  auto upload = [&](const std::string& type, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu);
    uploads.push_back(type + ":" + bytes);
    // The upload is recorded before the size is tested, so only the first one sees a size of 1 and
    // fails, and it is still in the list.
    return uploads.size() == 1 ? Error("500 Internal Server Error") : Error();
  };
  Error result;
  std::atomic<bool> done{false};
  Task t("profile", [&] {
    // `result` is a plain variable written by the task; the test reads it only after the Join.
    result = Profile("cpu/30s", upload, clock, std::make_unique<ScriptedProfiler>(3));
    done = true;
  });
  for (uint64_t i = 1; i <= 3; ++i) {
    // Waits until the loop has begun its i-th wait. Advancing earlier would move the clock before
    // the deadline is set, and the loop would then wait for a time 30 seconds further on.
    clock.BlockUntilWaitCount(i);
    EXPECT_EQ(clock.NextDeadline(), clock.Now() + 30s);
    clock.Advance(30s);
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }, 10s));
  t.Join();
  EXPECT_EQ(uploads, (std::vector<std::string>{"cpu:capture 1", "cpu:capture 2", "cpu:capture 3"}));
  // The loop outlived the failed first upload and ended only at the fourth start.
  EXPECT_EQ(result.Message(), "prof: error starting CPU profile: no more");
}

TEST(Profile, AnOptionErrorEndsItBeforeAnyCapture) {
  ManualClock clock;
  int uploads = 0;
  // Called directly, with nobody to advance the clock: a capture started by mistake would hang
  // here and not pass unnoticed.
  Error err = Profile(
      "cpu", [&](const std::string&, const std::string&) { return ++uploads, Error(); }, clock,
      std::make_unique<ScriptedProfiler>(1));
  EXPECT_EQ(err.Message(), "prof: option 'cpu' isn't type/duration");
  EXPECT_EQ(uploads, 0);
}

// The real CPU profiler writes the gperftools binary format: a header of five machine words
// (0, 3, 0, sampling period in microseconds, 0), then the samples.
TEST(CpuProfiler, CapturesAProfileInTheFormatPprofReads) {
  std::unique_ptr<Profiler> p = NewCpuProfiler();
  // An Error is true when it holds a failure, so ASSERT_FALSE demands a successful start.
  ASSERT_FALSE(p->Start()) << "libprofiler.so.0 must be installed";
  // Burn some processor time so that the profile holds samples.
  volatile uint64_t x = 0;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  Result<std::string> bytes = p->Stop();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // The size is checked first because the copy below reads five full words.
  ASSERT_GE(bytes->size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, bytes->data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  // The sampling period depends on the profiler's settings, so it only has to be positive.
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // A second capture starts from an empty buffer.
  ASSERT_FALSE(p->Start());
  Result<std::string> again = p->Stop();
  ASSERT_TRUE(again);
  ASSERT_GE(again->size(), 5 * sizeof(uintptr_t));
  std::memcpy(header, again->data(), sizeof header);
  // The value 3 in the second word shows that the second capture begins with a header of its own.
  EXPECT_EQ(header[1], 3u);
}

}  // namespace
}  // namespace kx::tags
