// Faults around the process itself: a stale lock file, a lock held by another program, signals
// that come twice, and what a SIGTERM owes the aggregator.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

const char* kLockName = "kx-docdb-metrics_42";

// A lock file left behind by an agent that died: nobody holds its lock, so it is taken again.
TEST(ProcessFaults, StaleLockFileIsTakenOver) {
  Rig rig;
  rig.StartDb();
  rig.StartAggr();
  testutil::WriteFile(rig.dir.File(kLockName), "");
  ASSERT_EQ(chmod(rig.dir.File(kLockName).c_str(), 0400), 0);
  rig.StartAgent();
  ASSERT_TRUE(rig.WaitStatusMetrics(1, 30s)) << rig.AgentLog();
  rig.Terminate();
}

// Another program (not an agent) holds the lock: the agent ends with status 5 at once and leaves
// the holder and its file alone.
TEST(ProcessFaults, LockHeldByAnotherProgramIsStatusFive) {
  Rig rig;
  const std::string lock = rig.dir.File(kLockName);
  testutil::WriteFile(lock, "");
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  rig.StartAgent();
  auto st = rig.agent->Wait(20s);
  ASSERT_TRUE(st) << rig.AgentLog();
  EXPECT_EQ(testutil::ExitCode(*st), 5) << rig.AgentLog();
  EXPECT_NE(rig.AgentLog().find("another instance appears to be running"), std::string::npos);
  rig.ExpectNoSanitizerReport();
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "still ours";
  close(fd);
}

// The number of observations aggr-dump printed for host 42.
size_t Observations(const std::string& out) {
  size_t n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string ts, host;
    f >> ts >> host;
    if (host == "42") ++n;
  }
  return n;
}

// A second SIGTERM while the first one's shutdown runs changes nothing: one orderly shutdown,
// status 0, and every observation the sender counted has reached the aggregator.
TEST(ProcessFaults, SigtermTwiceIsOneOrderlyShutdownThatLosesNothing) {
  Rig rig;
  rig.StartDb();
  rig.StartAggr();
  rig.StartAgent();
  ASSERT_TRUE(rig.WaitStatusMetrics(3, 30s)) << rig.AgentLog();
  rig.agent->Signal(SIGTERM);
  rig.agent->Signal(SIGTERM);
  rig.Terminate();
  EXPECT_EQ(Count(rig.AgentLog(), "exiting on terminated"), 1u) << rig.AgentLog();
  const std::string log = rig.AgentLog();
  const std::string kStats = ") (exiting): cntMetrics=";
  const size_t at = log.find(kStats);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("cntWriteErrors=0 ", at), std::string::npos) << log;
  const size_t counted = std::stoul(log.substr(at + kStats.size()));
  EXPECT_TRUE(testutil::WaitFor([&] { return Observations(rig.AggrOutput()) >= counted; }, 5s));
  EXPECT_EQ(Observations(rig.AggrOutput()), counted) << rig.AggrOutput();
}

// The newest second of the status metrics aggr-dump printed for host 42 (0: none).
long NewestStatusSecond(const std::string& out) {
  long newest = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string ts, host, name;
    f >> ts >> host >> name;
    if (host == "42" && name == "docdb.status.uptime") newest = std::max(newest, std::stol(ts));
  }
  return newest;
}

// SIGTERM while the service takes 30 seconds per request and a sniffer floods: the sample queues
// are full and the workers that talk to the service hang in their requests. The shutdown cannot
// wait for those; it ends at its time limit with status 0, its final line naming the stage, and
// the metrics of the last seconds have reached the aggregator, whose sender never waits on the
// service.
TEST(ProcessFaults, SigtermWithTheSampleQueuesFullAndTheServiceHangingEndsAtTheLimit) {
  Rig rig;
  rig.StartDb();
  rig.StartAggr();
  rig.StartAgent();
  struct stat st;
  ASSERT_TRUE(testutil::WaitFor([&] { return stat(rig.SnifferSocket().c_str(), &st) == 0; }, 30s))
      << rig.AgentLog();
  ASSERT_TRUE(rig.WaitStatusMetrics(1, 30s)) << rig.AgentLog();
  ASSERT_TRUE(rig.SetApiScenario(R"({"routes": [{"path": "/api/*", "delay_ms": 30000}]})"));
  ChildProcess feed({Bin("KX_SNIFFER_FEED_BIN", "tools/sniffer-feed/sniffer-feed"), "--socket",
                     rig.SnifferSocket(), "--host", "42", "--rate", "100", "--count", "0",
                     "--reconnect"});
  ASSERT_TRUE(rig.agent->WaitForOutput("collectQuerySamples: cannot queue sample", 20s))
      << rig.AgentLog();
  const size_t metrics = rig.StatusMetrics();
  ASSERT_TRUE(rig.WaitStatusMetrics(metrics + 1, 10s)) << rig.AgentLog();
  const long signalled = static_cast<long>(time(nullptr));
  const auto sent = std::chrono::steady_clock::now();
  rig.agent->Signal(SIGTERM);
  auto status = rig.agent->Wait(15s);
  ASSERT_TRUE(status) << rig.AgentLog();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 7s);
  EXPECT_EQ(testutil::ExitCode(*status), 0) << rig.AgentLog();
  rig.ExpectNoSanitizerReport();
  // The stage is the first one a hanging worker holds up (the ticker's finish, or the explain
  // worker's exit).
  const std::string log = rig.AgentLog();
  const size_t final_line = log.find("exiting on terminated [event:");
  ASSERT_NE(final_line, std::string::npos) << log;
  EXPECT_NE(log.find("] [extra:timeout:", final_line), std::string::npos)
      << log.substr(final_line) << "\nfake-api: " << (rig.api ? rig.api->Stderr() : "gone");
  EXPECT_GE(NewestStatusSecond(rig.AggrOutput()), signalled - 1) << rig.AggrOutput();
  feed.Signal(SIGTERM);
}

}  // namespace
}  // namespace kx::fault
