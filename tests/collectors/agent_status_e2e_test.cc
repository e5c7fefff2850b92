// The real binary against fake-docdb, fake-api and aggr-dump: status metrics every second at the
// aggregator, the fatal exits of the connection loop and of the restart detector, and no password
// in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>

#include "db/docdb_fixture.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

struct Peers {
  int api_port = testutil::FreeTcpPort();
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess api{{testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"),
                     "--udp", "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  Peers() { EXPECT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr(); }

  std::vector<std::string> Args(const std::string& creds, bool fetch_config) {
    testutil::WriteFile(dir.File("creds.json"), creds);
    return {AgentBin(), "--host-id", "42", "--log-type", "stderr", "--log-level", "6",
            "--api-uri", "http://127.0.0.1:" + std::to_string(api_port) + "/api",
            "--aggr-uri", "127.0.0.1:" + std::to_string(aggr_port),
            "--credentials-file", dir.File("creds.json"),
            // Not the shared default: another run for the same host would hold that lock.
            "--lock-dir", dir.path(),
            std::string("--fetch-config=") + (fetch_config ? "true" : "false")};
  }
};

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

std::string Creds(const testutil::FakeDocdb& srv) {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(srv.port()) +
         R"(", "user": "mon", "pass": "monpw"})";
}

// Timestamps of the docdb.status.uptime observations aggr-dump printed ("<ts> <host> <name> ...").
std::set<long> UptimeStamps(const std::string& out) {
  std::set<long> stamps;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string ts, host, name;
    f >> ts >> host >> name;
    if (host == "42" && name == "docdb.status.uptime") stamps.insert(std::stol(ts));
  }
  return stamps;
}

TEST(AgentStatus, MetricsAtTheAggregatorEverySecond) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Peers peers;
  ChildProcess agent(peers.Args(Creds(srv), true), kEnv);
  std::set<long> stamps;
  testutil::WaitFor(
      [&] {
        stamps = UptimeStamps(peers.aggr.Stdout());
        return stamps.size() >= 3;
      },
      15s);
  ASSERT_GE(stamps.size(), 3u) << agent.Stderr() << peers.aggr.Stdout();
  auto it = stamps.begin();
  long a = *it++, b = *it++, c = *it;
  EXPECT_EQ(b - a, 1);
  EXPECT_EQ(c - b, 1);
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("authenticated with creds mon:****@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(agent.Stderr().find("monpw"), std::string::npos);  // at DEBUG level too
}

TEST(AgentStatus, NoCredentialsWithoutFetchConfigIsStatusTwo) {
  Peers peers;
  ChildProcess agent(peers.Args("", false), kEnv);
  auto st = agent.Wait(20s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 2) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("cannot connect to db @ {:***@:/} + {} : EOF"), std::string::npos)
      << agent.Stderr();
}

TEST(AgentStatus, UptimeDropEndsTheAgentWithStatus31AfterTheEventReachedTheService) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(R"(, "uptime": 9000)"));
  Peers peers;
  ChildProcess agent(peers.Args(Creds(srv), true), kEnv);
  ASSERT_TRUE(testutil::WaitFor([&] { return UptimeStamps(peers.aggr.Stdout()).size() >= 2; }, 20s))
      << agent.Stderr();
  srv.SetScenario(testutil::DocdbScenario(R"(, "uptime": 2)"));
  auto st = agent.Wait(20s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 31) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("database server restart/failover detected; exiting"),
            std::string::npos);
  EXPECT_NE(peers.api.Stdout().find("Database Server Restart"), std::string::npos)
      << peers.api.Stdout();
}

// DocumentDB's refusals do not name their kind ("Authorization failure" for code 13); the agent
// reports them by their code, as a missing privilege and as an unsupported command.
TEST(AgentStatus, RefusalsInDocumentDBWordsAreReportedByTheirKind) {
  const std::string refused =
      R"(, "faults": [{"command": "serverStatus", "action": "unauthorized"}])";
  testutil::FakeDocdb srv(testutil::DocdbScenario(refused));
  Peers peers;
  ChildProcess agent(peers.Args(Creds(srv), true), kEnv);
  EXPECT_TRUE(agent.WaitForOutput("getStatus: unauthorized: Authorization failure", 20s))
      << agent.Stderr();
  srv.SetScenario(testutil::DocdbScenario(
      R"(, "noSuchCommandMessage": "Feature not supported: serverStatus", "faults": [{"command": "serverStatus", "action": "noSuchCommand"}])"));
  EXPECT_TRUE(
      agent.WaitForOutput("getStatus: no such command: Feature not supported: serverStatus", 20s))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kx
