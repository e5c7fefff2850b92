// The real binary against fake-docdb: status metrics every second, the fatal exits of the
// connection and the restart detector, and no password in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <set>

#include "db/docdb_fixture.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

std::map<std::string, std::string> AgentEnv(const testutil::TempDir& dir, const std::string& creds) {
  testutil::WriteFile(dir.File("creds.json"), creds);
  return {{"KX_HOST_ID", "42"}, {"KX_LOG_TYPE", "stderr"}, {"KX_LOG_LEVEL", "debug"},
          {"KX_CREDENTIALS_FILE", dir.File("creds.json")}, {"KX_FETCH_CONFIG", "false"}};
}

std::string Creds(const testutil::FakeDocdb& srv) {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(srv.port()) +
         R"(", "user": "mon", "pass": "monpw"})";
}

TEST(AgentStatus, MetricsEverySecondWithTheTicksTimestamp) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  testutil::TempDir dir;
  ChildProcess agent({AgentBin()}, AgentEnv(dir, Creds(srv)));
  // Three samples with docdb.status metrics, on consecutive whole seconds.
  std::set<long> stamps;
  for (int i = 0; i < 100 && stamps.size() < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string err = agent.Stderr();
    std::istringstream lines(err);
    const std::string head = "sample host=42 ts=";
    for (std::string line; std::getline(lines, line);) {
      auto p = line.find(head);
      if (p == std::string::npos || line.find("docdb.status.uptime=") == std::string::npos) continue;
      stamps.insert(std::stol(line.substr(p + head.size())));
    }
  }
  ASSERT_GE(stamps.size(), 3u) << agent.Stderr();
  auto it = stamps.begin();
  long a = *it++, b = *it++, c = *it;
  EXPECT_EQ(b - a, 1);
  EXPECT_EQ(c - b, 1);
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0);
  EXPECT_EQ(agent.Stderr().find("monpw"), std::string::npos);
}

TEST(AgentStatus, NoCredentialsWithoutFetchConfigIsStatusTwo) {
  testutil::TempDir dir;
  ChildProcess agent({AgentBin()}, AgentEnv(dir, ""));
  auto st = agent.Wait(20s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 2) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("cannot connect to db @ {:***@:/} + {} : EOF"), std::string::npos)
      << agent.Stderr();
}

TEST(AgentStatus, UptimeDropEndsTheAgentWithStatus31AfterTheEvent) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(R"(, "uptime": 9000)"));
  testutil::TempDir dir;
  ChildProcess agent({AgentBin()}, AgentEnv(dir, Creds(srv)));
  ASSERT_TRUE(agent.WaitForOutput("docdb.status.uptime=", 20s)) << agent.Stderr();
  std::this_thread::sleep_for(1100ms);  // a second reply sets the remembered uptime
  srv.SetScenario(testutil::DocdbScenario(R"(, "uptime": 2)"));
  ASSERT_TRUE(agent.WaitForOutput("event Database Server Restart: uptime 9", 10s)) << agent.Stderr();
  auto st = agent.Wait(15s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 31) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("database server restart/failover detected; exiting"),
            std::string::npos);
}

}  // namespace
}  // namespace kx
