// The real binary's database connection against fake-docdb, fake-api and aggr-dump: a server
// that breaks or stops answering under a running agent, an IPv6 address in the credentials file,
// an encrypted client key and DocumentDB's master user as administrator.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/docdb_fixture.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;
using testutil::FakeDocdb;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

// The stand-ins around one agent and its command line.
struct Peers {
  int api_port = testutil::FreeTcpPort();
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess api{{testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  Peers() { EXPECT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr(); }

  std::vector<std::string> Args(const std::string& creds, bool fetch_config) {
    testutil::WriteFile(dir.File("creds.json"), creds);
    return {AgentBin(),
            "--host-id",
            "42",
            "--log-type",
            "stderr",
            "--log-level",
            "6",
            "--api-uri",
            "http://127.0.0.1:" + std::to_string(api_port) + "/api",
            "--aggr-uri",
            "127.0.0.1:" + std::to_string(aggr_port),
            "--credentials-file",
            dir.File("creds.json"),
            "--lock-dir",
            dir.path(),
            std::string("--fetch-config=") + (fetch_config ? "true" : "false")};
  }
};

std::string Creds(const std::string& host, int port, const std::string& user,
                  const std::string& pass, const std::string& extra = "") {
  return R"({"host": ")" + host + R"(", "port": ")" + std::to_string(port) + R"(", "user": ")" +
         user + R"(", "pass": ")" + pass + "\"" + extra + "}";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until the text occurs more than `after` times in what read() returns.
template <typename Read>
bool WaitForCount(Read read, const std::string& what, size_t after, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(read(), what) > after) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Ends the agent with SIGTERM and expects status 0.
void Terminate(ChildProcess& agent) {
  agent.Signal(SIGTERM);
  auto st = agent.Wait(15s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

const char* kUptime = " docdb.status.uptime ";
const char* kConnError = "Database Connection Error";

TEST(AgentDbConnection, BrokenOrSilentServerGivesTheConnectionErrorEvent) {
  FakeDocdb srv(testutil::DocdbScenario());
  Peers peers;
  std::vector<std::string> args = peers.Args(Creds("127.0.0.1", srv.port(), "mon", "monpw"), true);
  // The event is rate-limited per type (an hour by default); both outages below must reach it.
  args.push_back("--event-resend-period=1s");
  ChildProcess agent(args, kEnv);
  auto aggr = [&] { return peers.aggr.Stdout(); };
  auto api = [&] { return peers.api.Stdout(); };
  ASSERT_TRUE(WaitForCount(aggr, kUptime, 0, 30s)) << agent.Stderr();

  // The server closes the status worker's connection instead of answering: that poll reports it.
  srv.SetScenario(testutil::DocdbScenario(
      R"(, "faults": [{"command": "serverStatus", "action": "drop", "count": 1}])"));
  ASSERT_TRUE(WaitForCount(api, kConnError, 0, 20s)) << agent.Stderr();
  // It still accepts new connections: the agent dials again and the metrics come back.
  const size_t before = Count(aggr(), kUptime);
  ASSERT_TRUE(WaitForCount(aggr, kUptime, before + 1, 20s)) << agent.Stderr();

  // Now it stops answering altogether: the socket time-out ends the wait within seconds.
  const size_t events = Count(api(), kConnError);
  srv.SetScenario(testutil::DocdbScenario(
      R"(, "faults": [{"command": "*", "action": "delay", "delayMs": 600000}])"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForCount(api, kConnError, events, 40s)) << agent.Stderr();
  // 10 seconds of time-out plus the way to the service; the driver's default would be 5 minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Healed, it is polled again; no command is left hanging to slow the shutdown down.
  srv.SetScenario(testutil::DocdbScenario());
  const size_t healed = Count(aggr(), kUptime);
  ASSERT_TRUE(WaitForCount(aggr, kUptime, healed + 1, 30s)) << agent.Stderr();
  Terminate(agent);
}

TEST(AgentDbConnection, IPv6AddressInTheCredentialsFileConnects) {
  if (!testutil::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  FakeDocdb srv(testutil::DocdbScenario(), {"--bind", "::1"});
  Peers peers;
  // Without the service a failed connection would end the agent with status 2.
  ChildProcess agent(peers.Args(Creds("[::1]", srv.port(), "mon", "monpw"), false), kEnv);
  ASSERT_TRUE(agent.WaitForOutput(
      "authenticated with creds mon:****@[::1]:" + std::to_string(srv.port()), 30s))
      << agent.Stderr();
  ASSERT_TRUE(WaitForCount([&] { return peers.aggr.Stdout(); }, kUptime, 0, 20s)) << agent.Stderr();
  Terminate(agent);
}

TEST(AgentDbConnection, EncryptedClientKeyEndsStartUpWithoutAskingForAPassPhrase) {
  testutil::TestCerts certs;
  const std::string d = certs.dir.path();
  ASSERT_EQ(
      std::system(("openssl pkey -in " + d + "/client.key -aes256 -passout pass:secret -out " + d +
                   "/enc.key 2>/dev/null")
                      .c_str()),
      0);
  testutil::WriteFile(d + "/enc.pem",
                      testutil::ReadFile(d + "/client.crt") + testutil::ReadFile(d + "/enc.key"));
  Peers peers;
  const int port = testutil::FreeTcpPort();
  ChildProcess agent(peers.Args(Creds("127.0.0.1", port, "mon", "monpw",
                                      R"(, "sslEnabled": "true", "sslKey": ")" + d + "/enc.pem\""),
                                false),
                     kEnv);
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st) << "the agent is still running:\n" << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 2) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find(
                "X509KeyPair: the private key is encrypted; pass phrases are not supported"),
            std::string::npos)
      << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("pass phrase:"), std::string::npos) << agent.Stderr();
}

TEST(AgentDbConnection, MasterUserWithRootAloneSetsUpTheMonitoringUser) {
  FakeDocdb srv(R"({"users": [{"user": "master", "pwd": "masterpw", "roles": ["root"]}]})");
  Peers peers;
  ChildProcess agent(
      peers.Args(Creds("127.0.0.1", srv.port(), "master", "masterpw", R"(, "root": "true")"), true),
      kEnv);
  ASSERT_TRUE(agent.WaitForOutput("authenticated with creds brackenloft:****@127.0.0.1:", 30s))
      << agent.Stderr();
  ASSERT_TRUE(WaitForCount([&] { return peers.aggr.Stdout(); }, kUptime, 0, 20s)) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("did not find the expected privileges"), std::string::npos);
  EXPECT_EQ(agent.Stderr().find("masterpw"), std::string::npos);
  Terminate(agent);
}

// DocumentDB's certificates come from a certificate authority the host does not trust: the agent
// verifies them with the bundle "db-ca-file" names; with a bundle of another authority no
// handshake succeeds and the connection step gives up. A bundle that cannot be read stops the
// agent at start.
TEST(AgentDbConnection, DbCaFileNamesTheAuthorityThatVerifiesTheServer) {
  testutil::TestCerts certs;
  FakeDocdb srv(testutil::DocdbScenario(), {"--tls-cert", certs.server, "--tls-ca", certs.ca});
  const std::string creds =
      Creds("127.0.0.1", srv.port(), "mon", "monpw", R"(, "sslEnabled": "true")");
  {
    Peers peers;
    auto args = peers.Args(creds, false);
    args.insert(args.end(), {"--db-ca-file", certs.other_ca});
    ChildProcess agent(args, kEnv);
    auto st = agent.Wait(30s);
    ASSERT_TRUE(st) << "the agent is still running:\n" << agent.Stderr();
    EXPECT_EQ(testutil::ExitCode(*st), 2) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("TLS handshake failed: certificate verify failed"),
              std::string::npos)
        << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("authenticated with"), std::string::npos) << agent.Stderr();
    EXPECT_EQ(Count(peers.aggr.Stdout(), kUptime), 0u);
  }
  {
    Peers peers;
    auto args = peers.Args(creds, false);
    args.insert(args.end(), {"--db-ca-file", certs.ca});
    ChildProcess agent(args, kEnv);
    ASSERT_TRUE(WaitForCount([&] { return peers.aggr.Stdout(); }, kUptime, 0, 30s))
        << agent.Stderr();
    Terminate(agent);
  }
  {
    Peers peers;
    auto args = peers.Args(creds, false);
    args.insert(args.end(), {"--db-ca-file", peers.dir.File("missing.pem")});
    ChildProcess agent(args, kEnv);
    auto st = agent.Wait(30s);
    ASSERT_TRUE(st) << agent.Stderr();
    EXPECT_EQ(testutil::ExitCode(*st), 1) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("db-ca-file: open " + peers.dir.File("missing.pem") +
                                  ": no such file or directory"),
              std::string::npos)
        << agent.Stderr();
  }
}

}  // namespace
}  // namespace kx
