// Faults of the database under a running agent: the server killed and back on the same address
// (an outage, a restart, a failover to a replica), and a server that accepts connections but never
// answers while the agent starts.
#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

// Kills the server (no goodbye on its connections) and returns its port.
int KillDb(Rig& rig) {
  const int port = rig.db->port();
  rig.db->process().Signal(SIGKILL);
  rig.db->Stop();
  return port;
}

// Gone for ten seconds (five minutes in scripts/fault-matrix-long), then back with its uptime
// running on (a network outage, as the agent sees it): the status worker reports the lost
// connection, the metrics stop, and they come back without a restart of the agent.
TEST(DbFaults, ServerGoneThenBackResumesTheMetrics) {
  Rig rig;
  rig.StartDb(R"(, "uptime": 1000)");
  rig.StartAggr();
  rig.StartAgent();
  ASSERT_TRUE(rig.WaitStatusMetrics(1, 30s)) << rig.AgentLog();

  const auto killed = std::chrono::steady_clock::now();
  const int port = KillDb(rig);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return rig.ApiRequests().find("Database Connection Error") != std::string::npos; },
      10s))
      << rig.AgentLog();
  // While it is gone nothing is made up: beyond the one sample that may still have been on its
  // way to the aggregator, no status metric arrives for the rest of the outage.
  const size_t during = rig.StatusMetrics();
  const auto back_at = killed + Outage(10s);
  EXPECT_FALSE(testutil::WaitFor([&] { return rig.StatusMetrics() > during + 1; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     back_at - std::chrono::steady_clock::now())))
      << rig.AggrOutput();

  rig.StartDb(R"(, "uptime": 5000)", port);
  ASSERT_TRUE(rig.WaitStatusMetrics(rig.StatusMetrics() + 2, 30s)) << rig.AgentLog();
  EXPECT_TRUE(rig.Running()) << "recovered without a restart";
  EXPECT_EQ(rig.ApiRequests().find("Database Server Restart"), std::string::npos);
  rig.Terminate();
}

// The server comes back with a smaller uptime: restarted in place, or failed over to a replica
// that now answers at the address. Either way the agent reports it and ends with status 31, for
// its supervisor to start a fresh one.
struct BackAs {
  const char* name;
  const char* scenario;
};

class DbBackAs : public ::testing::TestWithParam<BackAs> {};

TEST_P(DbBackAs, ASmallerUptimeEndsTheAgentWithStatus31AfterItsEvent) {
  Rig rig;
  rig.StartDb(R"(, "uptime": 9000)");
  rig.StartAggr();
  rig.StartAgent();
  ASSERT_TRUE(rig.WaitStatusMetrics(1, 30s)) << rig.AgentLog();
  const int port = KillDb(rig);
  rig.StartDb(GetParam().scenario, port);
  auto st = rig.agent->Wait(40s);
  ASSERT_TRUE(st) << rig.AgentLog();
  EXPECT_EQ(testutil::ExitCode(*st), 31) << rig.AgentLog();
  rig.ExpectNoSanitizerReport();
  EXPECT_NE(rig.AgentLog().find("database server restart/failover detected; exiting"),
            std::string::npos)
      << rig.AgentLog();
  EXPECT_NE(rig.ApiRequests().find("Database Server Restart"), std::string::npos)
      << rig.ApiRequests();
}

INSTANTIATE_TEST_SUITE_P(E2E, DbBackAs,
                         ::testing::Values(BackAs{"Restarted", R"(, "uptime": 5)"},
                                           BackAs{"FailedOverToAReplica",
                                                  R"(, "uptime": 5, "role": "secondary")"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that takes the connection and never answers, not even the handshake: the agent is
// inside a connection attempt (its dial and socket time-outs run to 10 seconds each) when SIGTERM
// comes. The connection loop notices the stop only between attempts, so the shutdown's time limit
// cuts the wait and the final line names that stage; the shutdown event is sent and the status
// is 0 all the same, within the limit.
TEST(DbFaults, SigtermWhileTheSilentServerHoldsTheConnectionLoop) {
  Rig rig;
  rig.StartDb(R"(, "faults": [{"command": "hello", "action": "delay", "delayMs": 600000},
                             {"command": "isMaster", "action": "delay", "delayMs": 600000},
                             {"command": "ismaster", "action": "delay", "delayMs": 600000},
                             {"command": "*", "action": "delay", "delayMs": 600000}])");
  rig.StartAggr();
  rig.StartAgent();
  ASSERT_TRUE(rig.agent->WaitForOutput("trying credentials", 30s)) << rig.AgentLog();
  // Well into its first attempt: the agent's own metrics have reached the aggregator.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return rig.AggrOutput().find("metrics_sent") != std::string::npos; }, 10s))
      << rig.AggrOutput();
  const auto sent = std::chrono::steady_clock::now();
  rig.Terminate("[event:sent] [extra:timeout:exitedConnectToDB]");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 7s);
  EXPECT_EQ(rig.AgentLog().find("authenticated with creds"), std::string::npos);
  EXPECT_NE(rig.ApiRequests().find("Agent Shutdown"), std::string::npos) << rig.ApiRequests();
}

}  // namespace
}  // namespace kx::fault
