#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "afd/event_json.h"
#include "afd/tracker.h"
#include "testutil/testutil.h"

namespace kx::afd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Records check-ins and lets the test wait for them: every tick a task handles ends with one.
class Checkins {
 public:
  CheckinUpdate Hook() {
    return [this](const std::string& task, const std::string& status, const std::string&) {
      std::lock_guard<std::mutex> g(mu_);
      log_[task].push_back(status);
      cv_.notify_all();
    };
  }
  // Waits until task has reported n statuses; false after 10 seconds.
  bool Await(const std::string& task, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return log_[task].size() >= n; });
  }
  size_t Count(const std::string& task) {
    std::lock_guard<std::mutex> g(mu_);
    return log_[task].size();
  }
  std::vector<std::string> Of(const std::string& task) {
    std::lock_guard<std::mutex> g(mu_);
    return log_[task];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> log_;
};

TimePoint WholeSecondNow() {
  return TimePoint(std::chrono::duration_cast<seconds>(Clock::Real().Now().time_since_epoch()));
}

bool AwaitClosed(const SignalPtr& s) {
  std::optional<bool> v;
  return s->RecvUntil(v, Clock::Real(), Clock::Real().Now() + seconds(10)) == RecvStatus::kClosed;
}

// The name under which the tests count the watching task's finished passes over the directory.
constexpr const char* kWatched = "watched";

// One agent's tracker on a shared manual clock, with its own ticker.
struct Agent {
  Agent(ManualClock& clock, const std::string& dir, const std::string& name)
      : clock(clock), ticker(Ticker::New(seconds(1), Duration(-1), clock)) {
    tracker.NotifyDir = dir;
    tracker.FaultFileName = name + "-%s.fault";
    tracker.AgentName = name;
    tracker.Host = 1;
    tracker.Checkin = checkins.Hook();
    tracker.Watched = [this] { checkins.Hook()(kWatched, "done", ""); };
    tracker.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), inbound,
                  outbound);
    EXPECT_TRUE(checkins.Await(Tracker::kRecordTask, 1));
    EXPECT_TRUE(checkins.Await(Tracker::kWatchTask, 1));
  }
  ~Agent() {
    ticker->Stop();
    Stopped();
    AwaitClosed(ticker->RunDone());  // the ticker no longer waits on the test's clock
  }
  bool Stopped() {
    std::optional<bool> v;
    return tracker.Done()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + seconds(10)) ==
           RecvStatus::kClosed;
  }
  // Records a fault and waits until the recording task has taken it.
  void Record(const Event& e) { ASSERT_TRUE(inbound->Send(e)); }

  ManualClock& clock;
  TickerPtr ticker;
  Checkins checkins;
  ChanPtr<Event> inbound = MakeChan<Event>(5);
  ChanPtr<Event> outbound = MakeChan<Event>(5);
  Tracker tracker;
};

// Moves the clock one second and waits until every agent's two tasks have handled the tick (the
// watching task to the end of its pass over the directory).
void Tick(ManualClock& clock, std::initializer_list<Agent*> agents) {
  std::vector<std::pair<size_t, size_t>> before;
  for (Agent* a : agents) {
    before.emplace_back(a->checkins.Count(Tracker::kRecordTask), a->checkins.Count(kWatched));
  }
  clock.BlockUntilWaiters(agents.size());  // every ticker is waiting for its next tick
  clock.Advance(seconds(1));
  size_t i = 0;
  for (Agent* a : agents) {
    ASSERT_TRUE(a->checkins.Await(Tracker::kRecordTask, before[i].first + 1));
    ASSERT_TRUE(a->checkins.Await(kWatched, before[i].second + 1));
    ++i;
  }
}

bool WaitForFile(const std::string& path, bool present) {
  for (int i = 0; i < 5000; ++i) {
    if (fs::exists(path) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void SetMtime(const std::string& path, TimePoint t) {
  struct timespec ts[2];
  for (auto& x : ts) {
    x.tv_sec = static_cast<time_t>(UnixNanos(t) / 1'000'000'000);
    x.tv_nsec = 0;
  }
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

Event Fault(const std::string& uuid, Ts start) {
  Event e;
  e.UUID = uuid;
  e.Start = start;
  e.Duration = 1;
  e.Score = 7.25;
  e.Category = "stall";
  e.Message = "x < y & z > w";
  return e;
}

class TrackerTest : public testing::Test {
 protected:
  testutil::TempDir dir;
  ManualClock clock{WholeSecondNow()};
};

TEST_F(TrackerTest, WritesFaultFilesAtomicallyWithMode0640) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  Event e = Fault("u1", ToTs(clock.Now()));
  a.Record(e);
  std::string path = dir.File("kx-docdb-metrics-u1.fault");
  ASSERT_TRUE(WaitForFile(path, true));
  std::string body = testutil::ReadFile(path);
  EXPECT_EQ(body, *MarshalEvent(e) + "\n");
  EXPECT_NE(body.find("x \\u003c y \\u0026 z \\u003e w"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // The recording task never removes its own files, nor does the watcher.
  for (int i = 0; i < 7; ++i) Tick(clock, {&a});
  EXPECT_TRUE(fs::exists(path));
}

// Restores the process's file-creation mask when it goes away.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(TrackerTest, FaultFileModeIsTheSameWhateverTheUmaskAndLeftovers) {
  struct Case {
    const char* uuid;
    mode_t umask;
    int leftover_tmp_mode;  // a temporary file of an earlier, interrupted write; -1: none
  };
  const Case cases[] = {
      {"strict", 077, -1},  // open alone would give 0600: other agents could not read it
      {"lax", 0, 0666},     // a leftover keeps its own mode through the truncation
      {"usual", 022, 0600},
  };
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  for (const Case& c : cases) {
    std::string path = dir.File(std::string("kx-docdb-metrics-") + c.uuid + ".fault");
    if (c.leftover_tmp_mode >= 0) {
      testutil::WriteFile(path + ".tmp", "half a fault");
      ASSERT_EQ(chmod((path + ".tmp").c_str(), static_cast<mode_t>(c.leftover_tmp_mode)), 0);
    }
    {
      Umask mask(c.umask);
      a.Record(Fault(c.uuid, ToTs(clock.Now())));
      ASSERT_TRUE(WaitForFile(path, true)) << c.uuid;
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.uuid;
    EXPECT_EQ(testutil::ReadFile(path), *MarshalEvent(Fault(c.uuid, ToTs(clock.Now()))) + "\n");
  }
}

TEST_F(TrackerTest, ProgressIsReportedOnceTheDirectoryIsListed) {
  // A fresh foreign fault file: the pass that finds it acknowledges it. The check-in of that tick
  // comes right after the listing, before any file is examined.
  testutil::WriteFile(dir.File("other-agent-z.fault"),
                      *MarshalEvent(Fault("z", ToTs(clock.Now()))) + "\n");
  auto outbound = MakeChan<Event>(5);
  std::mutex mu;
  std::vector<size_t> acknowledged_at_ok;
  Checkins checkins;
  CheckinUpdate record = checkins.Hook();
  TickerPtr ticker = Ticker::New(seconds(1), Duration(-1), clock);
  Tracker t;
  t.NotifyDir = dir.path();
  t.FaultFileName = "kx-docdb-metrics-%s.fault";
  t.AgentName = "kx-docdb-metrics";
  t.Checkin = [&](const std::string& task, const std::string& status, const std::string& ev) {
    if (task == Tracker::kWatchTask && status == "OK") {
      std::lock_guard<std::mutex> g(mu);
      acknowledged_at_ok.push_back(outbound->Len());
    }
    record(task, status, ev);
  };
  t.Watched = [&] { record(kWatched, "done", ""); };
  t.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
          MakeChan<Event>(5), outbound);
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(1));
  ASSERT_TRUE(checkins.Await(kWatched, 1));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(acknowledged_at_ok, std::vector<size_t>{0});
  }
  EXPECT_EQ(outbound->Len(), 1u);  // the same pass went on to acknowledge the file
  EXPECT_EQ(checkins.Of(Tracker::kWatchTask), (std::vector<std::string>{"Started", "OK"}));
  ticker->Stop();
  EXPECT_TRUE(AwaitClosed(t.Done()));
  EXPECT_TRUE(AwaitClosed(ticker->RunDone()));
}

TEST_F(TrackerTest, FaultsOlderThanTheInterludeAtTheLatestTickAreSkipped) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  Ts old = ToTs(clock.Now() - std::chrono::minutes(3));
  // Before the first tick every fault counts as recent.
  a.Record(Fault("early", old));
  ASSERT_TRUE(WaitForFile(dir.File("kx-docdb-metrics-early.fault"), true));
  Tick(clock, {&a});
  a.Record(Fault("old", old));
  a.Record(Fault("edge", ToTs(clock.Now() - std::chrono::minutes(2))));  // exactly the interlude
  a.Record(Fault("new", ToTs(clock.Now())));
  ASSERT_TRUE(WaitForFile(dir.File("kx-docdb-metrics-new.fault"), true));
  EXPECT_FALSE(fs::exists(dir.File("kx-docdb-metrics-old.fault")));
  EXPECT_TRUE(fs::exists(dir.File("kx-docdb-metrics-edge.fault")));
}

TEST_F(TrackerTest, ForeignFilesAreAcknowledgedOnceAndRemovedAfterFiveSeconds) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  Event foreign = Fault("x", ToTs(clock.Now()));
  struct File {
    std::string name;
    std::string body;
    Duration age;
  };
  const File files[] = {
      {"other-agent-x.fault", *MarshalEvent(foreign) + "\n", seconds(10)},
      {"other-agent-stale.fault", *MarshalEvent(foreign), std::chrono::minutes(3)},
      {"other-agent-bad.fault", "{not json", seconds(0)},
      {"other-agent-empty.fault", "", seconds(0)},
      {"kx-docdb-metrics-own.fault", *MarshalEvent(foreign), seconds(0)},
      {"x.faults", *MarshalEvent(foreign), seconds(0)},
      {".fault", *MarshalEvent(foreign), seconds(0)},
  };
  for (const File& f : files) {
    testutil::WriteFile(dir.File(f.name), f.body);
    SetMtime(dir.File(f.name), clock.Now() - f.age);
  }
  testing::internal::CaptureStderr();
  Tick(clock, {&a});  // first seen at t0
  std::string log = testing::internal::GetCapturedStderr();
  auto ack = a.outbound->TryRecv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->UUID, "x");
  EXPECT_EQ(ack->Score, 7.25);
  EXPECT_FALSE(a.outbound->TryRecv());  // the stale and broken files are not acknowledged
  // The log names the files as they are listed, without the directory.
  EXPECT_NE(log.find("acknowledged fault other-agent-x.fault\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Couldn't unmarshall JSON for fault file other-agent-bad.fault: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Couldn't unmarshall JSON for fault file other-agent-empty.fault: "
                     "unexpected end of JSON input"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(dir.path()), std::string::npos) << log;

  for (int i = 0; i < 5; ++i) Tick(clock, {&a});  // t0 + 5s: not yet more than 5 seconds
  EXPECT_FALSE(a.outbound->TryRecv());            // acknowledged once only
  for (const File& f : files) EXPECT_TRUE(fs::exists(dir.File(f.name))) << f.name;

  Tick(clock, {&a});  // t0 + 6s
  for (const char* gone : {"other-agent-x.fault", "other-agent-stale.fault",
                           "other-agent-bad.fault", "other-agent-empty.fault"}) {
    EXPECT_FALSE(fs::exists(dir.File(gone))) << gone;
  }
  for (const char* kept : {"kx-docdb-metrics-own.fault", "x.faults", ".fault"}) {
    EXPECT_TRUE(fs::exists(dir.File(kept))) << kept;
  }
}

// A quiet directory is not listed on every tick; a fault file written into it is still seen at
// the next tick, however many quiet ticks came before.
TEST_F(TrackerTest, AFileWrittenIntoAQuietDirectoryIsSeenAtTheNextTick) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) Tick(clock, {&a});  // listed, then quiet
    const std::string uuid = "quiet" + std::to_string(round);
    testutil::WriteFile(dir.File("other-" + uuid + ".fault"),
                        *MarshalEvent(Fault(uuid, ToTs(clock.Now()))));
    Tick(clock, {&a});
    auto ack = a.outbound->TryRecv();
    ASSERT_TRUE(ack) << "round " << round;
    EXPECT_EQ(ack->UUID, uuid);
    for (int i = 0; i < 6; ++i) Tick(clock, {&a});  // removed more than 5 seconds later
    EXPECT_FALSE(fs::exists(dir.File("other-" + uuid + ".fault")));
  }
  EXPECT_EQ(a.checkins.Of(Tracker::kWatchTask).back(), "OK");
}

// The directory removed and made again (a log clean-up, say) is watched again: a fault file in the
// new one is seen, and so is one that comes later.
TEST_F(TrackerTest, ADirectoryMadeAgainIsWatchedAgain) {
  const std::string notify = dir.File("notify");
  fs::create_directory(notify);
  Agent a(clock, notify, "kx-docdb-metrics");
  Tick(clock, {&a});
  Tick(clock, {&a});
  fs::remove_all(notify);
  fs::create_directory(notify);
  testutil::WriteFile(notify + "/other-new.fault", *MarshalEvent(Fault("new", ToTs(clock.Now()))));
  Tick(clock, {&a});
  auto ack = a.outbound->TryRecv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->UUID, "new");
  for (int i = 0; i < 8; ++i) Tick(clock, {&a});
  testutil::WriteFile(notify + "/other-later.fault",
                      *MarshalEvent(Fault("later", ToTs(clock.Now()))));
  Tick(clock, {&a});
  ack = a.outbound->TryRecv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->UUID, "later");
}

// A quiet directory moved away, with a plain file put at its path, is reported at the next tick
// (its watch went with it).
TEST_F(TrackerTest, AQuietDirectoryMovedAwayIsReportedAtTheNextTick) {
  const std::string notify = dir.File("notify");
  fs::create_directory(notify);
  Agent a(clock, notify, "kx-docdb-metrics");
  Tick(clock, {&a});
  Tick(clock, {&a});
  fs::rename(notify, dir.File("notify.old"));
  testutil::WriteFile(notify, "not a directory");
  testing::internal::CaptureStderr();
  Tick(clock, {&a});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.checkins.Of(Tracker::kWatchTask).back(), "Error");
  EXPECT_NE(log.find(notify), std::string::npos) << log;
}

TEST_F(TrackerTest, FullOutboundQueueRetriesEveryTick) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(a.outbound->TrySend(Event{}), SendStatus::kSent);
  testutil::WriteFile(dir.File("other-y.fault"), *MarshalEvent(Fault("y", ToTs(clock.Now()))));
  for (int i = 0; i < 8; ++i) Tick(clock, {&a});
  EXPECT_TRUE(fs::exists(dir.File("other-y.fault")));  // never acknowledged, so never removed
  while (a.outbound->TryRecv()) {
  }
  Tick(clock, {&a});
  auto ack = a.outbound->TryRecv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->UUID, "y");
}

TEST_F(TrackerTest, SpecialAndHugeForeignFilesAreWarnedAboutNotRead) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  ASSERT_EQ(mkfifo(dir.File("other-fifo.fault").c_str(), 0600), 0);
  std::string huge(Tracker::kMaxFileSize + 10, ' ');
  testutil::WriteFile(dir.File("other-huge.fault"), huge);
  testing::internal::CaptureStderr();
  Tick(clock, {&a});  // would block for ever on the FIFO if it were opened for reading
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("other-fifo.fault: not a regular file"), std::string::npos) << log;
  EXPECT_NE(log.find("other-huge.fault: fault file larger than"), std::string::npos) << log;
  EXPECT_FALSE(a.outbound->TryRecv());
  for (int i = 0; i < 6; ++i) Tick(clock, {&a});
  EXPECT_FALSE(fs::exists(dir.File("other-fifo.fault")));
  EXPECT_FALSE(fs::exists(dir.File("other-huge.fault")));
}

TEST_F(TrackerTest, TwoAgentsShareOneDirectory) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  Agent b(clock, dir.path(), "other-agent");
  Event e = Fault("shared", ToTs(clock.Now()));
  a.Record(e);
  std::string path = dir.File("kx-docdb-metrics-shared.fault");
  ASSERT_TRUE(WaitForFile(path, true));

  Tick(clock, {&a, &b});
  auto ack = b.outbound->TryRecv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*MarshalEvent(*ack), *MarshalEvent(e));
  EXPECT_FALSE(a.outbound->TryRecv());  // a never acknowledges its own file

  for (int i = 0; i < 5; ++i) Tick(clock, {&a, &b});
  EXPECT_TRUE(fs::exists(path));
  Tick(clock, {&a, &b});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(b.outbound->TryRecv());
}

TEST_F(TrackerTest, UnreadableDirectoryReportsAnErrorAndGoesOn) {
  Agent a(clock, dir.File("missing"), "kx-docdb-metrics");
  testing::internal::CaptureStderr();
  Tick(clock, {&a});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.checkins.Of(Tracker::kWatchTask).back(), "Error");
  EXPECT_NE(log.find(dir.File("missing")), std::string::npos) << log;
  fs::create_directory(dir.File("missing"));
  Tick(clock, {&a});
  EXPECT_EQ(a.checkins.Of(Tracker::kWatchTask).back(), "OK");
}

TEST_F(TrackerTest, EitherTaskEndingEndsBoth) {
  Agent a(clock, dir.path(), "kx-docdb-metrics");
  a.inbound->Close();        // the recording task ends ...
  ASSERT_TRUE(a.Stopped());  // ... and takes the watching task with it
  EXPECT_EQ(a.checkins.Of(Tracker::kRecordTask).back(), "Exited");
  EXPECT_EQ(a.checkins.Of(Tracker::kWatchTask).back(), "Exited");
  // Both subscriptions are gone: the ticker's finish barrier opens once it is stopped.
  a.ticker->Stop();
  std::optional<bool> v;
  EXPECT_EQ(a.ticker->FinishCh()->RecvUntil(v, Clock::Real(), Clock::Real().Now() + seconds(10)),
            RecvStatus::kClosed);
}

TEST_F(TrackerTest, RunnerRestartsAFaultedTask) {
  // A runner that restarts its body after every fault; a check-in hook that faults once.
  std::atomic<int> runs{0};
  std::atomic<bool> faulted{false};
  Checkins checkins;
  CheckinUpdate record = checkins.Hook();
  TickerPtr ticker = Ticker::New(seconds(1), Duration(-1), clock);
  auto inbound = MakeChan<Event>(5), outbound = MakeChan<Event>(5);
  Tracker t;
  t.NotifyDir = dir.path();
  t.FaultFileName = "kx-docdb-metrics-%s.fault";
  t.AgentName = "kx-docdb-metrics";
  t.Runner = [&](const std::function<void()>& body) {
    for (;;) {
      ++runs;
      try {
        body();
        return;
      } catch (const std::exception&) {
      }
    }
  };
  t.Checkin = [&](const std::string& task, const std::string& status, const std::string& ev) {
    record(task, status, ev);
    if (task == Tracker::kWatchTask && status == "OK" && !faulted.exchange(true)) {
      throw std::runtime_error("boom");
    }
  };
  t.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), inbound,
          outbound);
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(1));
  ASSERT_TRUE(checkins.Await(Tracker::kWatchTask, 5));
  ASSERT_TRUE(checkins.Await(Tracker::kRecordTask, 1));
  EXPECT_EQ(checkins.Of(Tracker::kWatchTask),
            (std::vector<std::string>{"Started", "OK", "Error", "Exited", "Started"}));
  EXPECT_EQ(runs.load(), 3);  // two tasks, one restart
  ticker->Stop();
  EXPECT_TRUE(AwaitClosed(t.Done()));
  EXPECT_TRUE(AwaitClosed(ticker->RunDone()));
}

}  // namespace
}  // namespace kx::afd
