// The real binary monitoring fake-docdb with status metrics only: the workers fed by the base
// ticker that would find nothing to do on a tick (the event reporter with no event waiting, the
// digest sender with no digest, the feature sender between its looks at an unchanged list)
// sleep through the ticks, while the status worker wakes on each one. Wake-ups are read per
// thread from /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"
#include "testutil/threads.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// Voluntary context switches (the times a thread went to sleep and was woken) of every thread
// of pid, summed by thread name.
std::map<std::string, long> WakeUps(int pid) {
  std::map<std::string, long> out;
  for (const auto& [name, n] : testutil::ThreadStatusField(pid, "voluntary_ctxt_switches")) {
    out[name] += std::stol(n);
  }
  return out;
}

TEST(AgentIdle, WorkersWithNothingToDoSleepThroughTheTicks) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  testutil::FakeApi api;
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                  std::to_string(srv.port()) +
                                                  R"(", "user": "mon", "pass": "monpw"})");
  ChildProcess agent({AgentBin(), "--host-id", "42", "--log-type", "stderr", "--api-uri",
                      api.Uri(), "--aggr-uri",
                      "127.0.0.1:" + std::to_string(testutil::FreeUdpPort()), "--lock-dir",
                      dir.path(), "--credentials-file", dir.File("creds.json"),
                      "--enable-processlist=false", "--enable-tablesize=false",
                      "--enable-cloudwatch=false"},
                     {{"KX_API_TOKEN", "e2e-token"}});
  // The status worker runs once the database is connected; the count of its wake-ups is the
  // clock of this test (it wakes for each tick and for the reply of each serverStatus).
  auto status_wakeups = [&] {
    auto w = WakeUps(agent.pid());
    auto it = w.find("getStatus");
    return it == w.end() ? -1L : it->second;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return status_wakeups() >= 0; }, 30s)) << agent.Stderr();
  // Start-up's own traffic settles first: the feature sender's first report (its first look
  // at the list comes fifteen seconds after the start) and a tick after it.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return api.Requests().find("/agents/kx-docdb-metrics/features") != std::string::npos; },
      40s))
      << api.Requests();
  const long settle_from = status_wakeups();
  ASSERT_TRUE(testutil::WaitFor([&] { return status_wakeups() >= settle_from + 4; }, 30s))
      << agent.Stderr();

  // Requests to a path so far: a worker that did send something in the window had work, and its
  // wake-ups say nothing of its sleep.
  auto sent = [&](const std::string& path) {
    const std::string log = api.Requests();
    size_t n = 0;
    for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) ++n;
    return n;
  };
  struct Sleeper {
    const char* thread;  // the name as the kernel keeps it (15 characters at most)
    const char* path;    // where its work goes
    long most;           // wake-ups allowed over the twenty ticks
    size_t sent_before = 0;
  } sleepers[] = {
      {"sendEvents", "\"/api/v2/events\"", 1},
      {"sendDigestsToAP", "\"/api/v2/queries\"", 1},
      // Its look at the list.
      {"FeatureSendLoop", "/agents/kx-docdb-metrics/features", 2},
  };
  for (Sleeper& s : sleepers) s.sent_before = sent(s.path);
  const std::map<std::string, long> before = WakeUps(agent.pid());
  const long from = before.at("getStatus");
  // Twenty ticks: past the feature sender's next look at the list, fifteen seconds after its
  // report, which finds the list unchanged.
  ASSERT_TRUE(testutil::WaitFor([&] { return status_wakeups() >= from + 40; }, 60s))
      << agent.Stderr();
  const std::map<std::string, long> after = WakeUps(agent.pid());

  size_t checked = 0;
  for (const Sleeper& s : sleepers) {
    ASSERT_TRUE(before.count(s.thread) && after.count(s.thread))
        << s.thread << " is not running";
    if (sent(s.path) != s.sent_before) {
      GTEST_LOG_(INFO) << s.thread << " had work in the window; its wake-ups are not counted";
      continue;
    }
    ++checked;
    EXPECT_LE(after.at(s.thread) - before.at(s.thread), s.most) << s.thread;
  }
  EXPECT_GE(checked, 2u) << "the agent was not idle:\n" << api.Requests();
  EXPECT_GE(after.at("getStatus") - from, 40);

  agent.Signal(SIGTERM);
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kx
