// The real binary with "profiling": CPU profiles of the agent reach the service in the gperftools
// format, and a refused upload does not stop the next one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "api/records.h"
#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

constexpr const char* kProfilePath = "/api/v2/hosts/42/agents/kx-docdb-metrics/profiles/cpu";

std::unique_ptr<ChildProcess> StartAgent(const testutil::FakeDocdb& srv,
                                         const testutil::FakeApi& api, const testutil::TempDir& dir,
                                         const std::string& profiling) {
  testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                  std::to_string(srv.port()) +
                                                  R"(", "user": "mon", "pass": "monpw"})");
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"),
                               "--host-id", "42", "--log-type", "stderr", "--api-uri", api.Uri(),
                               "--credentials-file", dir.File("creds.json"), "--lock-dir",
                               dir.path(), "--log-dir", dir.path(), "--fetch-config=false",
                               "--enable-tablesize=false", "--profiling", profiling},
      std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
}

// The bodies of the profile uploads the service received, decoded, in order.
std::vector<std::string> ProfileUploads(const std::string& requests) {
  std::vector<std::string> out;
  for (const nlohmann::json& body : testutil::Bodies(requests, "POST", kProfilePath)) {
    if (!body.is_string()) continue;
    auto bytes = api::Base64Decode(body.get<std::string>());
    if (bytes) out.push_back(*bytes);
  }
  return out;
}

TEST(ProfileE2E, CpuProfilesReachTheServiceAndARefusedUploadIsFollowedByTheNextOne) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  // The first upload is refused; later ones fall through to the stand-in's 200.
  testutil::FakeApi api(std::string(R"({"routes": [{"method": "POST", "path": ")") + kProfilePath +
                        R"(", "status": 500, "times": 1}]})");
  testutil::TempDir dir;
  auto agent = StartAgent(srv, api, dir, "cpu/1s");
  ASSERT_TRUE(agent->WaitForOutput("will send cpu profile every 1s", 30s)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForOutput("error sending cpu profile:", 30s)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForOutput("sent cpu profile", 30s)) << agent->Stderr();

  // The refused upload and at least one accepted after it, each a whole profile in gperftools'
  // format: a header of five machine words 0, 3, 0, period, 0.
  std::vector<std::string> profiles;
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return (profiles = ProfileUploads(api.Requests())).size() >= 2; }, 10s))
      << api.Requests();
  for (const std::string& p : profiles) {
    ASSERT_GE(p.size(), 5 * sizeof(uintptr_t));
    uintptr_t header[5];
    std::memcpy(header, p.data(), sizeof header);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 0u);
    EXPECT_GT(header[3], 0u);
  }

  agent->Signal(SIGTERM);
  auto st = agent->Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent->Stderr();
}

TEST(ProfileE2E, AnUnusableOptionIsLoggedAndTheAgentRunsOn) {
  const struct {
    const char* option;
    const char* text;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"heap/30s", "prof: bad profile type in option 'heap/30s'"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s'"},
  };
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  for (const auto& c : cases) {
    testutil::FakeApi api;
    testutil::TempDir dir;
    auto agent = StartAgent(srv, api, dir, c.option);
    EXPECT_TRUE(agent->WaitForOutput(c.text, 30s)) << c.option << "\n" << agent->Stderr();
    // The refusal ends only the profile task: the agent is still there to stop cleanly.
    agent->Signal(SIGTERM);
    auto st = agent->Wait(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(testutil::ExitCode(*st), 0) << agent->Stderr();
  }
}

}  // namespace
}  // namespace kx
