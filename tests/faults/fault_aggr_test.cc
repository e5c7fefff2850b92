// Faults of the metrics aggregator: nobody listening on its UDP port (the kernel answers with
// ICMP refusals), and a unix-socket aggregator whose socket disappears and comes back. The agent
// keeps producing and sends to the aggregator again as soon as it is there.
#include <sys/stat.h>

#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

TEST(AggrFaults, NobodyOnTheUdpPortThenAnAggregatorThere) {
  Rig rig;
  rig.StartDb();
  rig.StartAgent();
  ASSERT_TRUE(rig.agent->WaitForOutput("authenticated with creds", 30s)) << rig.AgentLog();
  // Datagrams go to a closed port for a while; the collectors go on meanwhile (the database list
  // every 5 seconds).
  const size_t polls = Count(rig.AgentLog(), "DB List");
  ASSERT_TRUE(testutil::WaitFor([&] { return Count(rig.AgentLog(), "DB List") > polls; }, 15s))
      << rig.AgentLog();
  ASSERT_TRUE(rig.Running()) << rig.AgentLog();
  rig.StartAggr();
  ASSERT_TRUE(rig.WaitStatusMetrics(2, 15s)) << rig.AgentLog();
  rig.Terminate();
}

TEST(AggrFaults, UnixSocketRemovedAndRecreatedIsUsedAgain) {
  Rig rig;
  rig.StartDb();
  const std::string path = rig.dir.File("aggr.sock");
  rig.StartAggr(path);
  rig.StartAgent({}, path);
  ASSERT_TRUE(rig.WaitStatusMetrics(1, 30s)) << rig.AgentLog();
  // aggr-dump removes its socket and closes the agent's connection when it ends.
  rig.StopAggr();
  struct stat st;
  ASSERT_NE(stat(path.c_str(), &st), 0) << "the socket is gone";
  const size_t before = rig.StatusMetrics();
  // Writes fail now (a broken pipe, then no socket to dial) while the collectors go on (the
  // database list every 5 seconds); none of it ends the agent.
  const size_t polls = Count(rig.AgentLog(), "DB List");
  ASSERT_TRUE(testutil::WaitFor([&] { return Count(rig.AgentLog(), "DB List") > polls; }, 15s))
      << rig.AgentLog();
  ASSERT_TRUE(rig.Running()) << rig.AgentLog();
  rig.StartAggr(path);
  ASSERT_TRUE(rig.WaitStatusMetrics(before + 2, 15s)) << rig.AgentLog();
  rig.Terminate();
  // The sender saw the failed writes and went on.
  EXPECT_EQ(rig.AgentLog().find("cntWriteErrors=0 "), std::string::npos) << rig.AgentLog();
  EXPECT_NE(rig.AgentLog().find("sendGobsToAggregatorStream(" + path + ") (exiting)"),
            std::string::npos)
      << rig.AgentLog();
}

}  // namespace
}  // namespace kx::fault
