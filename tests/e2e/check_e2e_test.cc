// `kx-docdb-metrics --check` through the real binary against fake-docdb, fake-api and aggr-dump:
// all good gives status 0; each kind of problem gives its FAIL line, the hint that mends it and
// status 1; with every peer down it still ends quickly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

struct Peers {
  // Members are initialised in declaration order: certs has to stand before tls, and aggr_port
  // before aggr, because their initialisers read them.
  testutil::TestCerts certs;
  testutil::FakeDocdb plain{testutil::DocdbScenario()};
  testutil::FakeDocdb tls{testutil::DocdbScenario(),
                          {"--tls-cert", certs.server, "--tls-ca", certs.ca}};
  // Only requests for host 13 match this route, so runs with the default host 42 are not refused
  // and one case can provoke the 401 just by changing --host-id.
  testutil::FakeApi api{R"({"routes": [{"method": "GET", "path": "/api/v2/hosts/13/agents/*",
                                        "status": 401, "body": "bad token"}]})"};
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
};

struct Outcome {
  // Stays -1 when the process did not end in time, which matches neither 0 nor 1 and so fails
  // either expectation.
  int status = -1;
  std::string out;
};

Outcome RunCheck(Peers& p, const std::string& creds, std::vector<std::string> extra) {
  testutil::WriteFile(p.dir.File("creds.json"), creds);
  std::vector<std::string> args = {testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"),
                                   "--check",
                                   "--host-id",
                                   "42",
                                   "--api-token",
                                   "e2e-token",
                                   "--api-uri",
                                   p.api.Uri(),
                                   "--credentials-file",
                                   p.dir.File("creds.json"),
                                   "--aggr-uri",
                                   "127.0.0.1:" + std::to_string(p.aggr_port),
                                   "--run-dir",
                                   p.dir.path(),
                                   "--lock-dir",
                                   p.dir.path(),
                                   "--log-dir",
                                   p.dir.path()};
  // Added last so that a repeated option overrides the default before it: --host-id 42 followed by
  // --host-id 13 has to run as host 13. The refused token and invalid aggregator cases depend on
  // this.
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess c(args);
  auto st = c.Wait(60s);
  // On a time-out standard error is added to the text, so the failure message shows where the run
  // got stuck.
  if (!st) return {-1, c.Stdout() + c.Stderr()};
  return {testutil::ExitCode(*st), c.Stdout()};
}

// The values go in unescaped, so they must hold no quotes or backslashes. extra lands right after
// the closing quote of the password and has to start with a comma: , "sslEnabled": "true" adds one
// more member before the brace.
std::string Creds(int port, const std::string& user, const std::string& pass,
                  const std::string& extra = "") {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "user": ")" + user +
         R"(", "pass": ")" + pass + "\"" + extra + "}";
}

TEST(CheckE2E, AllGoodAgainstTheStandInsExitsZeroAndSendsNothing) {
  Peers p;
  Outcome o = RunCheck(p, Creds(p.plain.port(), "mon", "monpw"), {});
  EXPECT_EQ(o.status, 0) << o.out;
  // The runs of spaces are part of the expected text: the check's name starts at column 8 and its
  // detail at column 27. The connection entry stops at the colon because the port differs from run
  // to run.
  for (const char* line :
       {"ok     connection         mon:****@127.0.0.1:", "ok     privileges", "ok     serverStatus",
        "ok     $currentOp", "ok     listDatabases", "ok     service API", "ok     aggregator",
        "ok     sample socket", "everything the enabled features need works"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
  EXPECT_EQ(o.out.find("monpw"), std::string::npos) << o.out;
  // The only request at the service reads the configuration.
  const std::string requests = p.api.Requests();
  EXPECT_EQ(requests.find("\"POST\""), std::string::npos) << requests;
  EXPECT_EQ(requests.find("\"PUT\""), std::string::npos) << requests;
  EXPECT_NE(requests.find("/api/v2/hosts/42/agents/kx-docdb-metrics/config"), std::string::npos)
      << requests;
}

TEST(CheckE2E, EachProblemHasItsFailLineAndHint) {
  Peers p;
  // extra overrides the defaults of RunCheck; fail and hint are substrings that both have to occur
  // in the output of the same run.
  const struct {
    const char* name;
    std::string creds;
    std::vector<std::string> extra;
    std::string fail;
    std::string hint;
  } cases[] = {
      {"wrong password",
       Creds(p.plain.port(), "mon", "nope"),
       {},
       "FAIL   connection         mon:****@127.0.0.1:",
       "the user name or password is wrong"},
      {"missing role",
       Creds(p.plain.port(), "weak", "weakpw"),
       {},
       "FAIL   privileges         missing \"readAnyDatabase\"",
       R"(db.grantRolesToUser("weak", ["readAnyDatabase"]))"},
      {"unknown certificate authority",
       Creds(p.tls.port(), "mon", "monpw", R"(, "sslEnabled": "true")"),
       {},
       "certificate verify failed",
       "set --db-ca-file"},
      {"token refused",
       Creds(p.plain.port(), "mon", "monpw"),
       {"--host-id", "13"},
       "FAIL   service API        the token was refused: 401",
       "check --api-token"},
      {"aggregator address invalid",
       Creds(p.plain.port(), "mon", "monpw"),
       {"--aggr-uri", "no-port-here"},
       "FAIL   aggregator         no-port-here:",
       "point --aggr-uri at it"},
  };
  for (const auto& c : cases) {
    Outcome o = RunCheck(p, c.creds, c.extra);
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.out;
    EXPECT_NE(o.out.find(c.fail), std::string::npos) << c.name << "\n" << o.out;
    EXPECT_NE(o.out.find(c.hint), std::string::npos) << c.name << "\n" << o.out;
    // The closing line of a good run must be absent, so a failed check cannot be followed by a
    // success message.
    EXPECT_EQ(o.out.find("everything the enabled features need works"), std::string::npos);
  }
  // The certificate authority named with db-ca-file mends the TLS case.
  Outcome fixed = RunCheck(p, Creds(p.tls.port(), "mon", "monpw", R"(, "sslEnabled": "true")"),
                           {"--db-ca-file", p.certs.ca});
  EXPECT_EQ(fixed.status, 0) << fixed.out;
  // The path in this line shows that the bundle given on the command line did the verifying.
  EXPECT_NE(fixed.out.find("ok     tls                certificate verified against " + p.certs.ca),
            std::string::npos)
      << fixed.out;
}

TEST(CheckE2E, WithEveryPeerDownItEndsWithinThirtySeconds) {
  testutil::TempDir dir;
  // The database, service and aggregator ports are all picked free and left without a listener.
  testutil::WriteFile(dir.File("creds.json"), Creds(testutil::FreeTcpPort(), "mon", "monpw"));
  const auto start = std::chrono::steady_clock::now();
  ChildProcess c({testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"), "--check", "--host-id",
                  "42", "--api-token", "t", "--api-uri",
                  "http://127.0.0.1:" + std::to_string(testutil::FreeTcpPort()) + "/api",
                  "--credentials-file", dir.File("creds.json"), "--aggr-uri",
                  "127.0.0.1:" + std::to_string(testutil::FreeUdpPort()), "--run-dir", dir.path()});
  auto st = c.Wait(30s);
  // Has to be an ASSERT, since st is dereferenced below and is empty after a time-out.
  ASSERT_TRUE(st) << "still running after 30 s:\n" << c.Stdout();
  // Counted from before the launch, so process start-up is included in the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(testutil::ExitCode(*st), 1) << c.Stdout();
  // All three have to appear in one output: a failed check must not keep the others from being
  // reported.
  for (const char* item : {"FAIL   service API", "FAIL   connection", "FAIL   aggregator"}) {
    EXPECT_NE(c.Stdout().find(item), std::string::npos) << item << "\n" << c.Stdout();
  }
}

}  // namespace
}  // namespace kx
