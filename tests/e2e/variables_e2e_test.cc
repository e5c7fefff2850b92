// The real binary against fake-docdb and fake-api: the server variables reach the service as the
// host's variables, on the primary and on a secondary (which is never asked for its replica-set
// configuration).
#include <gtest/gtest.h>
#include <signal.h>

#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// The merged bodies of every "PUT /hosts/42/variables" the service received.
std::map<std::string, std::string> ReportedVariables(const std::string& requests) {
  std::map<std::string, std::string> vars;
  for (const auto& body : testutil::Bodies(requests, "PUT", "/api/v2/hosts/42/variables")) {
    if (!body.is_object()) continue;
    for (const auto& [k, v] : body.items()) {
      if (v.is_string()) vars[k] = v.get<std::string>();
    }
  }
  return vars;
}

struct AgentRun {
  testutil::FakeDocdb srv;
  testutil::FakeApi api;
  testutil::TempDir dir;
  std::unique_ptr<ChildProcess> agent;

  explicit AgentRun(const std::string& extra)
      : srv(testutil::DocdbScenario(extra), {"--log-commands", "@DIR@/commands.jsonl"}) {
    testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                    std::to_string(srv.port()) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    agent = std::make_unique<ChildProcess>(
        std::vector<std::string>{AgentBin(), "--host-id", "42", "--log-type", "stderr", "--api-uri",
                                 api.Uri(), "--credentials-file", dir.File("creds.json"),
                                 "--lock-dir", dir.path(), "--log-dir", dir.path(),
                                 "--fetch-config=false", "--enable-tablesize=false"},
        std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
  }
  std::map<std::string, std::string> WaitForVariables(const std::string& key) {
    std::map<std::string, std::string> vars;
    testutil::WaitFor(
        [&] {
          vars = ReportedVariables(api.Requests());
          return vars.count(key) > 0;
        },
        30s);
    return vars;
  }
  std::string Commands() const { return testutil::ReadFile(srv.dir().File("commands.jsonl")); }
  void Stop() {
    agent->Signal(SIGTERM);
    auto st = agent->Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(testutil::ExitCode(*st), 0) << agent->Stderr();
  }
};

TEST(VariablesE2E, PrimaryReportsBuildAndReplicaSetFactsOfTheHost) {
  AgentRun run(R"(, "version": "5.0.0", "host": "127.0.0.1:27017")");
  auto vars = run.WaitForVariables("self_name");
  ASSERT_EQ(vars.count("self_name"), 1u) << run.agent->Stderr() << run.api.Requests();
  EXPECT_EQ(vars.at("version"), "5.0.0");
  EXPECT_EQ(vars.at("bits"), "64");
  EXPECT_EQ(vars.at("self_name"), "127.0.0.1:27017");
  EXPECT_GT(std::stoll(vars.at("max_bson_object_size")), 0);
  // The replica-set map is built on the primary (the configuration was read) but has no
  // identifier to go to: nothing of it reaches the host's variables.
  EXPECT_NE(run.Commands().find(R"("command":"replSetGetConfig")"), std::string::npos);
  EXPECT_EQ(vars.count("repl_set_name"), 0u);
  run.Stop();
}

TEST(VariablesE2E, SecondaryReportsHostVariablesWithoutReadingTheConfig) {
  AgentRun run(R"(, "role": "secondary", "version": "4.0.0")");
  auto vars = run.WaitForVariables("version");
  ASSERT_EQ(vars.count("version"), 1u) << run.agent->Stderr() << run.api.Requests();
  EXPECT_EQ(vars.at("version"), "4.0.0");
  EXPECT_EQ(vars.count("self_name"), 1u);
  EXPECT_NE(run.Commands().find(R"("command":"replSetGetStatus")"), std::string::npos);
  EXPECT_EQ(run.Commands().find(R"("command":"replSetGetConfig")"), std::string::npos);
  run.Stop();
}

}  // namespace
}  // namespace kx
