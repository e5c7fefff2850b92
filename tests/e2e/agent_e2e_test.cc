// The real binary: starts, runs its workers and ends cleanly with status 0 on each termination
// signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

class AgentSignals : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignals, TerminationSignalEndsWithStatusZeroAndACleanShutdown) {
  ChildProcess agent({AgentBin()}, {{"KX_HOST_ID", "42"}, {"KX_LOG_TYPE", "stderr"}});
  ASSERT_TRUE(agent.WaitForOutput("kx-docdb-metrics starting", 10s)) << agent.Stderr();
  agent.Signal(GetParam());
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st) << "agent did not exit; stderr:\n" << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[extra:clean]"), std::string::npos) << agent.Stderr();
}

INSTANTIATE_TEST_SUITE_P(E2E, AgentSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace kx
