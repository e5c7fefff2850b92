// The start-up sequence as the binary runs it: every exit status with its message, the settings
// a user sees take effect, the restriction to one processor, and the shutdown event of a signal
// that arrives while start-up is still talking to the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/fake_api.h"
#include "testutil/testutil.h"
#include "testutil/threads.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;
using testutil::FakeApi;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// The agent's command line for host 42 against api, with its own lock folder and no
// aggregator traffic leaving the test.
std::vector<std::string> AgentArgs(const FakeApi& api, const testutil::TempDir& dir,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args{AgentBin(),
                                "--host-id",
                                "42",
                                "--log-type",
                                "stderr",
                                "--api-uri",
                                api.Uri(),
                                "--lock-dir",
                                dir.path(),
                                "--aggr-uri",
                                "127.0.0.1:" + std::to_string(testutil::FreeUdpPort())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string text;
};

TEST(AgentStartup, FailuresEndWithTheirStatusAndMessage) {
  FakeApi api;
  testutil::TempDir dir;
  const ExitCase cases[] = {
      {{"--enable-cloudwatch=yes"}, 1, "value not allowed"},
      {{"--log-type=console"}, 1, "illegal value for --log-type: console"},
      {{"--tags-sync-mode=replace"}, 1, "Illegal value for --tags-sync-mode: \"replace\""},
      {{"--binding=ns@(10.0.0.1:27017)"}, 1, "invalid binding namespace ns@(10.0.0.1:27017)"},
      {{"--query-whitelist-pattern=("}, 1, "Invalid whitelist pattern: "},
      {{"--query-blacklist-pattern=[a"}, 1, "Invalid blacklist pattern: "},
      {{"--strip-columns-regexp=("}, 1, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"--query-comment-pattern=(?<"}, 1, "Invalid query-comment-pattern regexp \"(?<\" : "},
      {{"--proxy-uri=ftp://proxy.example"}, 4, "bad proxy: unknown scheme ftp"},
      {{"--license"}, 0, ""},
  };
  for (const auto& c : cases) {
    ChildProcess agent(AgentArgs(api, dir, c.args), kEnv);
    auto st = agent.Wait(30s);
    ASSERT_TRUE(st) << c.args[0] << "\n" << agent.Stderr();
    EXPECT_EQ(testutil::ExitCode(*st), c.status) << c.args[0] << "\n" << agent.Stderr();
    if (!c.text.empty()) {
      EXPECT_NE(agent.Stderr().find(c.text), std::string::npos) << c.args[0] << "\n"
                                                                << agent.Stderr();
    }
    EXPECT_EQ(agent.Stderr().find("e2e-token"), std::string::npos);
  }
}

TEST(AgentStartup, AConfigurationTheServiceCannotGiveIsStatusSeven) {
  FakeApi api(R"({"routes": [{"method": "GET", "path": "/api/v2/hosts/42/agents/*",
                              "status": 503, "body": "down"}]})");
  testutil::TempDir dir;
  ChildProcess agent(AgentArgs(api, dir), kEnv);
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 7) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("failed to get config from the API: "), std::string::npos)
      << agent.Stderr();
}

TEST(AgentStartup, ASecondAgentForTheSameHostIsStatusFive) {
  FakeApi api;
  testutil::TempDir dir;
  ChildProcess first(AgentArgs(api, dir), kEnv);
  ASSERT_TRUE(first.WaitForOutput("on host 42 starting", 30s)) << first.Stderr();
  ChildProcess second(AgentArgs(api, dir), kEnv);
  auto st = second.Wait(30s);
  ASSERT_TRUE(st) << second.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 5) << second.Stderr();
  EXPECT_NE(second.Stderr().find("another instance appears to be running"), std::string::npos);
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait(30s));
}

// The processors a thread of pid may run on, as /proc lists them ("0-1", "1").
std::set<std::string> ThreadCpuLists(pid_t pid) {
  std::set<std::string> lists;
  for (const auto& [name, cpus] : testutil::ThreadStatusField(pid, "Cpus_allowed_list")) {
    lists.insert(cpus);
  }
  return lists;
}

TEST(AgentStartup, SettingsTakeEffectAndTheAgentRunsOnOneProcessor) {
  // The configuration the service keeps fills only what no local source set.
  FakeApi api(R"({"routes": [{"method": "GET", "path": "/api/v2/hosts/42/agents/*",
      "body": {"max-sample-slots": "11", "update-variables": "99", "dyn-sample-text": "true"}}]})");
  testutil::TempDir dir;
  ChildProcess agent(
      AgentArgs(api, dir,
                {"--update-variables=30", "--tag-denylist=db,uuid", "--host-tags=blue,green",
                 "--security-gateway=https://gw.example", "--binding=10.0.0.1:27017, ::1:27017",
                 "--sample-text-whitelist=00000000000000ff, 42, nope"}),
      kEnv);
  ASSERT_TRUE(agent.WaitForOutput("Sample text will be sent to Security Gateway at", 30s))
      << agent.Stderr();
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return api.Requests().find("/config/current") != std::string::npos; }, 30s))
      << api.Requests();
  ASSERT_TRUE(agent.WaitForOutput("Host tagged as:", 30s)) << agent.Stderr();
  const std::string log = agent.Stderr();
  for (const char* line : {
           "on host 42 starting (binding 10.0.0.1:27017, ::1:27017)",
           "Disabling 'db' query tag metrics",
           "Sample text will be sent to Security Gateway at https://gw.example",
           "Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing \"nope\": "
           "invalid syntax",
           "Host tagged as: [blue green]",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("RT signals unsupported"), std::string::npos)
      << "the service turned on dyn-sample-text";
  // The report names each option's source; the API fills only what no local source set.
  const std::string requests = api.Requests();
  EXPECT_NE(requests.find(R"(\"max-sample-slots\":{\"value\":\"11\",\"source\":\"api\"})"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find(R"(\"update-variables\":{\"value\":\"30\",\"source\":\"cmdline\"})"),
            std::string::npos)
      << requests;

  if (std::thread::hardware_concurrency() > 1) {
    std::set<std::string> cpus = ThreadCpuLists(agent.pid());
    ASSERT_EQ(cpus.size(), 1u) << "threads on different processor sets";
    EXPECT_EQ(cpus.begin()->find_first_of(",-"), std::string::npos)
        << "more than one processor: " << *cpus.begin();
  }
  agent.Signal(SIGTERM);
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("e2e-token"), std::string::npos);
}

// A signal that arrives while start-up still waits for the service (here its configuration
// report, held for two seconds) is handled at once; the "Agent Shutdown" event still goes out,
// and the final line says it did.
TEST(AgentStartup, ASignalDuringStartUpStillSendsTheShutdownEvent) {
  FakeApi api(R"({"routes": [{"method": "PUT", "path": "/api/v2/hosts/42/agents/*",
                              "delay_ms": 2000}]})");
  testutil::TempDir dir;
  ChildProcess agent(AgentArgs(api, dir), kEnv);
  ASSERT_TRUE(agent.WaitForOutput("on host 42 starting", 30s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[event:sent] [extra:clean]"), std::string::npos) << agent.Stderr();
  EXPECT_NE(api.Requests().find("Agent Shutdown"), std::string::npos) << api.Requests();
}

}  // namespace
}  // namespace kx
