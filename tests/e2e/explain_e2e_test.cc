// The explain stage in the real binary. "enable-explains" decides whether the explain worker
// exists: with "auto" or "true" it runs, waits for its go-ahead and takes it once the database
// workers run (or, when the shutdown comes first, says it never got one); with "false" there is
// none, and the "Explain Query Samples" feature says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "db/docdb_fixture.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::ChildProcess;

constexpr char kDisabled[] = "Explains disabled, exit explainSamples";

struct Peers {
  int api_port = testutil::FreeTcpPort();
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess api{{testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  Peers() { EXPECT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr(); }

  std::vector<std::string> Args(int db_port, const std::string& explains) {
    testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                    std::to_string(db_port) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    return {testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"),
            "--host-id",
            "42",
            "--log-type",
            "stderr",
            "--api-uri",
            "http://127.0.0.1:" + std::to_string(api_port) + "/api",
            "--aggr-uri",
            "127.0.0.1:" + std::to_string(aggr_port),
            "--credentials-file",
            dir.File("creds.json"),
            "--lock-dir",
            dir.path(),
            "--enable-explains=" + explains};
  }

  // The state of a feature in the last feature list the agent published; empty before one.
  std::string FeatureState(const std::string& name) const {
    std::string state;
    testutil::ForEachRequest(api.Stdout(), [&](const testutil::LoggedRequest& r) {
      if (r.rec.value("method", "") != "POST" ||
          r.rec.value("path", "").find("/features") == std::string::npos || !r.body.is_array()) {
        return;
      }
      for (const json& f : r.body) {
        if (f.is_object() && f.value("name", "") == name) state = f.value("state", "");
      }
    });
    return state;
  }
};

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

int Terminate(ChildProcess& agent) {
  agent.Signal(SIGTERM);
  auto st = agent.Wait(30s);
  if (!st) return -1000;
  return testutil::ExitCode(*st);
}

// No database to be had: the explain worker is still waiting for its go-ahead when the shutdown
// comes, and the shutdown completes through it.
TEST(ExplainE2E, AShutdownBeforeTheDatabaseEndsAWaitingWorker) {
  struct Case {
    std::string explains;
    bool worker;
  } cases[] = {{"auto", true}, {"true", true}, {"false", false}};
  for (const Case& c : cases) {
    Peers peers;
    ChildProcess agent(peers.Args(testutil::FreeTcpPort(), c.explains), kEnv);
    // The connection loop runs once every worker before it has started.
    ASSERT_TRUE(agent.WaitForOutput("credentials sources:", 30s)) << c.explains << agent.Stderr();
    EXPECT_EQ(Terminate(agent), 0) << c.explains << agent.Stderr();
    const std::string log = agent.Stderr();
    EXPECT_EQ(log.find(kDisabled) != std::string::npos, c.worker) << c.explains << "\n" << log;
    EXPECT_EQ(log.find("Enable Explains"), std::string::npos) << c.explains;
  }
}

// With the database the entry gives the go-ahead after the status workers started; the worker
// takes it (so it never reports being disabled), and the shutdown awaits it.
TEST(ExplainE2E, WithTheDatabaseTheWorkerTakesTheGoAhead) {
  struct Case {
    std::string explains;
    bool worker;
    std::string feature;
  } cases[] = {{"auto", true, "Initializing"}, {"false", false, "Disabled"}};
  for (const Case& c : cases) {
    testutil::FakeDocdb srv(testutil::DocdbScenario());
    Peers peers;
    ChildProcess agent(peers.Args(srv.port(), c.explains), kEnv);
    ASSERT_TRUE(agent.WaitForOutput("authenticated with creds mon:****@127.0.0.1:", 30s))
        << c.explains << agent.Stderr();
    // The feature list goes out 15 seconds after the start.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return !peers.FeatureState("Explain Query Samples").empty(); }, 40s))
        << c.explains << peers.api.Stdout();
    EXPECT_EQ(peers.FeatureState("Explain Query Samples"), c.feature) << c.explains;
    EXPECT_EQ(agent.Stderr().find("Enable Explains") != std::string::npos, c.worker)
        << c.explains << agent.Stderr();
    EXPECT_EQ(Terminate(agent), 0) << c.explains << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find(kDisabled), std::string::npos) << c.explains << agent.Stderr();
  }
}

}  // namespace
}  // namespace kx
