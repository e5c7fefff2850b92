// The real binary: starts, runs its workers and ends cleanly with status 0 on each termination
// signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "afd/event_json.h"
#include "core/ts.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

using testutil::FakeApi;

class AgentSignals : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignals, TerminationSignalEndsWithStatusZeroAndACleanShutdown) {
  FakeApi api;
  testutil::TempDir locks;  // the process lock of its own, apart from other agents on the machine
  ChildProcess agent(
      {AgentBin(), "--host-id", "42", "--log-type", "stderr", "--api-uri", api.Uri()},
      {{"KX_API_TOKEN", "e2e-token"}, {"KX_LOCK_DIR", locks.path()}});
  ASSERT_TRUE(agent.WaitForOutput("on host 42 starting", 10s)) << agent.Stderr();
  agent.Signal(GetParam());
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st) << "agent did not exit; stderr:\n" << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[extra:clean]"), std::string::npos) << agent.Stderr();
  // Start-up fetched the agent's configuration from the service, with the bearer token.
  EXPECT_NE(api.Requests().find("/hosts/42/agents/kx-docdb-metrics/config"), std::string::npos)
      << api.Requests();
  EXPECT_EQ(agent.Stderr().find("e2e-token"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2E, AgentSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace kx

namespace kx {
namespace {

struct ExitCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::string text;
};

TEST(AgentExit, StartUpFailuresEndWithTheirStatus) {
  const std::string kToken = "e2e-token";
  const ExitCase cases[] = {
      {{"--version"}, {{"KX_API_TOKEN", kToken}}, 0, "kx-docdb-metrics version "},
      {{"--host-id", "1"}, {{"KX_API_TOKEN", ""}}, 3, "api-token flag required"},
      {{"--api-token", kToken}, {}, 1, "host-id flag required"},
      {{"--no-such-option"}, {{"KX_API_TOKEN", kToken}}, 1, "no-such-option"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{AgentBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess agent(argv, c.env);
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st) << c.args[0];
    const std::string out = agent.Stdout() + agent.Stderr();
    EXPECT_EQ(testutil::ExitCode(*st), c.status) << c.args[0] << "\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args[0] << "\n" << out;
    // A token the case passes (on the command line or in the environment) never reaches the
    // output.
    const bool passes_token = std::find(c.args.begin(), c.args.end(), kToken) != c.args.end() ||
                              (c.env.count("KX_API_TOKEN") && c.env.at("KX_API_TOKEN") == kToken);
    if (passes_token) {
      EXPECT_EQ(out.find(kToken), std::string::npos) << c.args[0] << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// The agent starts itself again with the environment that keeps GnuTLS and Cyrus SASL from
// setting themselves up at load time and turns glibc's per-thread caches off; what a user set
// stays.
struct LoadTimeCase {
  std::string name;
  std::map<std::string, std::string> users;  // set by the user before the start
};

class AgentLoadTimeSettings : public ::testing::TestWithParam<LoadTimeCase> {};

TEST_P(AgentLoadTimeSettings, RunsWithoutTheUnusedSetUpsAndKeepsWhatTheUserSet) {
  using namespace std::chrono_literals;
  FakeApi api;
  testutil::TempDir locks;
  std::map<std::string, std::string> env{{"KX_API_TOKEN", "e2e-token"},
                                         {"KX_LOCK_DIR", locks.path()}};
  for (const auto& [k, v] : GetParam().users) env[k] = v;
  // Only the case's own variables are set when the agent starts, whatever the test's environment.
  ChildProcess agent(
      {AgentBin(), "--host-id", "42", "--log-type", "stderr", "--api-uri", api.Uri()}, env,
      {"GNUTLS_NO_IMPLICIT_INIT", "SASL_PATH", "GLIBC_TUNABLES"});
  ASSERT_TRUE(agent.WaitForOutput("on host 42 starting", 10s)) << agent.Stderr();
  std::string procdir = "/proc/" + std::to_string(agent.pid());
  std::string environ = "\n" + testutil::ReadFile(procdir + "/environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  std::string maps = testutil::ReadFile(procdir + "/maps");
  std::map<std::string, std::string> want{
      {"GNUTLS_NO_IMPLICIT_INIT", "1"},
      {"SASL_PATH", "/dev/null"},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"}};
  for (const auto& [k, v] : GetParam().users) want[k] = v;
  for (auto [k, v] : want) {
    // glibc ends each tunable it reads with a NUL in place: the variable reads back one tunable
    // per line.
    if (k == "GLIBC_TUNABLES") std::replace(v.begin(), v.end(), ':', '\n');
    EXPECT_NE(environ.find("\n" + k + "=" + v + "\n"), std::string::npos) << k << "\n" << environ;
  }
  // The driver's SASL start loaded no authentication plugin.
  EXPECT_EQ(maps.find("/sasl2/"), std::string::npos) << maps;
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

INSTANTIATE_TEST_SUITE_P(E2E, AgentLoadTimeSettings,
                         ::testing::Values(LoadTimeCase{"Default", {}},
                                           LoadTimeCase{
                                               "UsersOwn",
                                               {{"SASL_PATH", "/nonexistent/sasl2-plugins"},
                                                {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}}),
                         [](const auto& info) { return info.param.name; });

// The agents on a host meet in its log folder: a fault file another agent writes there is
// acknowledged at the next tick, also after the folder has been quiet for many ticks (it is then
// no longer listed every second), and removed a few seconds later.
TEST(AgentFaultTracker, AnotherAgentsFaultFileIsAcknowledgedAndRemoved) {
  FakeApi api;
  testutil::TempDir locks;
  testutil::TempDir logs;
  ChildProcess agent({AgentBin(), "--host-id", "42", "--log-type", "stderr", "--log-dir",
                      logs.path(), "--api-uri", api.Uri()},
                     {{"KX_API_TOKEN", "e2e-token"}, {"KX_LOCK_DIR", locks.path()}});
  ASSERT_TRUE(agent.WaitForOutput("on host 42 starting", 10s)) << agent.Stderr();
  // The first feature list goes out 15 seconds after the start: by then the folder has been
  // quiet for a dozen ticks.
  ASSERT_TRUE(agent.WaitForOutput("features.SendLoop", 30s)) << agent.Stderr();

  api::Event fault;
  fault.UUID = "e2e";
  fault.Start = NowTs();
  fault.Duration = 1;
  fault.Category = "stall";
  fault.Message = "another agent's stall";
  const std::string path = logs.File("other-agent-e2e.fault");
  testutil::WriteFile(path, *afd::MarshalEvent(fault) + "\n");
  EXPECT_TRUE(agent.WaitForOutput("acknowledged fault other-agent-e2e.fault", 3s))
      << agent.Stderr();
  EXPECT_TRUE(testutil::WaitFor([&] { return !std::filesystem::exists(path); }, 10s))
      << "the file is removed a little more than 5 seconds after it was first seen";

  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kx
