// The driver against servers that misbehave or sit at unusual addresses: a server that stops
// answering, connections that break under a command, IPv6 literals, an encrypted client key and
// DocumentDB's master user, through the real libmongoc and fake-docdb.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "db/log_capture.h"

namespace kx::db {
namespace {

using namespace std::chrono_literals;
using testutil::DocdbRecord;
using testutil::DocdbScenario;
using testutil::FakeDocdb;

Bson ServerStatusCmd() {
  Bson b;
  BSON_APPEND_INT32(b.get(), "serverStatus", 1);
  return b;
}

std::string WithFaults(const std::string& faults) {
  return DocdbScenario(R"(, "faults": )" + faults);
}

TEST(DriverFaults, HungServerFailsAfterTheSocketTimeOutAndRecovers) {
  FakeDocdb srv(DocdbScenario());
  testutil::WarmUpLogin(srv, "mon", "monpw");
  DialOptions opts;
  opts.socket_timeout = 300ms;
  auto s = GetDB(DocdbRecord(srv, "mon", "monpw"), opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The server now holds every serverStatus reply back for longer than the test may take.
  srv.SetScenario(
      WithFaults(R"([{"command": "serverStatus", "action": "delay", "delayMs": 30000}])"));
  Bson cmd = ServerStatusCmd();
  auto copy = (*s)->Copy();
  for (int i = 0; i < 2; ++i) {  // the pooled runner and a worker's private copy
    const auto start = std::chrono::steady_clock::now();
    auto r = i == 0 ? (*s)->RunCommand("admin", cmd.get()) : copy->RunCommand("admin", cmd.get());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().Message(), kNoReachableServers) << i;
    EXPECT_LT(took, 10s) << i;  // the time-out, not the server, ended the wait
  }
  srv.SetScenario(DocdbScenario());
  EXPECT_TRUE((*s)->RunCommand("admin", cmd.get()).ok());
  auto again = copy->RunCommand("admin", cmd.get());
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

TEST(DriverFaults, BrokenConnectionIsNoReachableServersAndDropsTheCopysClient) {
  FakeDocdb srv(DocdbScenario());
  auto s = GetDB(DocdbRecord(srv, "mon", "monpw"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Bson cmd = ServerStatusCmd();
  auto copy = (*s)->Copy();
  ASSERT_TRUE(copy->RunCommand("admin", cmd.get()).ok());
  ASSERT_TRUE(copy->HasClient());
  testutil::LogCapture cap;
  // The server closes the connection on the next serverStatus instead of replying.
  srv.SetScenario(WithFaults(R"([{"command": "serverStatus", "action": "drop", "count": 1}])"));
  auto r = copy->RunCommand("admin", cmd.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), kNoReachableServers);
  EXPECT_FALSE(copy->HasClient());              // the broken client is not kept
  EXPECT_TRUE(cap.Has("connection failed: "));  // the driver's detail, at DEBUG
  auto back = copy->RunCommand("admin", cmd.get());
  EXPECT_TRUE(back.ok()) << back.error().Message();
}

TEST(DriverFaults, IPv6HostsConnectBracketedOrNot) {
  if (!testutil::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  FakeDocdb srv(DocdbScenario(), {"--bind", "::1"});
  ASSERT_EQ(srv.host(), "[::1]");
  for (const std::string host : {"[::1]", "::1"}) {
    Record r = DocdbRecord(srv, "mon", "monpw");
    r["host"] = host;
    auto s = GetDB(r);
    ASSERT_TRUE(s.ok()) << host << ": " << s.error().Message();
    Bson cmd = ServerStatusCmd();
    EXPECT_TRUE((*s)->RunCommand("admin", cmd.get()).ok()) << host;
  }
  // The driver's walk over variations reaches it too, and reports the record that worked.
  testutil::LogCapture cap(log::INFO);
  DocDBConnector drv;
  Record r = DocdbRecord(srv, "mon", "monpw");
  r["host"] = "[::1]";
  r["source"] = "file";
  auto res = drv.TryConnecting(r, "");
  ASSERT_TRUE(res.conn) << res.err.Message();
  EXPECT_EQ(Get(*res.creds, "host"), "[::1]");
  EXPECT_TRUE(cap.Has("authenticated with creds mon:****@[::1]:" + std::to_string(srv.port())));
}

TEST(DriverFaults, UnusableAddressesFailAsADialThatReachesNothing) {
  const Record cases[] = {
      {{"host", "[::1"}, {"port", "27017"}},
      {{"host", "127.0.0.1"}, {"port", "99999"}},
      {{"host", "127.0.0.1"}, {"port", "x"}},
  };
  for (const auto& r : cases) {
    auto s = GetDB(r);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "DialWithInfo: no reachable servers")
        << Get(r, "host") << ":" << Get(r, "port");
  }
}

// Standard input fed with a pass phrase while the object lives: a key loader that asks for one
// would get it and go on, which the test sees.
class FedStdin {
 public:
  explicit FedStdin(const std::string& text) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(p[1]);
    saved_ = dup(0);
    dup2(p[0], 0);
    close(p[0]);
  }
  ~FedStdin() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(DriverFaults, EncryptedClientKeyFailsWithoutAskingForAPassPhrase) {
  testutil::TestCerts certs;
  const std::string d = certs.dir.path();
  struct Case {
    const char* name;
    std::string command;  // writes d/enc.key from d/client.key
  };
  const Case cases[] = {
      {"PKCS#8",
       "openssl pkey -in " + d + "/client.key -aes256 -passout pass:secret -out " + d + "/enc.key"},
      {"traditional",
       "openssl ec -in " + d + "/client.key -aes256 -passout pass:secret -out " + d + "/enc.key"},
  };
  FakeDocdb srv(DocdbScenario(), {"--tls-cert", certs.server, "--tls-ca", certs.ca});
  for (const auto& c : cases) {
    ASSERT_EQ(std::system((c.command + " 2>/dev/null").c_str()), 0) << c.name;
    const std::string pem = d + "/enc.pem";
    testutil::WriteFile(pem,
                        testutil::ReadFile(d + "/client.crt") + testutil::ReadFile(d + "/enc.key"));
    Record r = DocdbRecord(srv, "mon", "monpw");
    r["sslEnabled"] = "true";
    r["sslKey"] = pem;
    testutil::LogCapture cap;
    FedStdin in("secret\n");
    auto s = GetDB(r, {certs.ca});
    cap.Stop();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(),
              "X509KeyPair: the private key is encrypted; pass phrases are not supported")
        << c.name;
    EXPECT_EQ(cap.Text().find("pass phrase:"), std::string::npos) << c.name << cap.Text();
  }
}

TEST(DriverFaults, RootOnAdminAloneHoldsTheRequiredRoles) {
  FakeDocdb srv(R"({"users": [
    {"user": "master", "pwd": "masterpw", "roles": ["root"]},
    {"user": "elsewhere", "pwd": "elsewherepw", "roles": [{"role": "root", "db": "reporting"}]}
  ]})");
  auto master = GetDB(DocdbRecord(srv, "master", "masterpw"));
  EXPECT_TRUE(master.ok()) << master.error().Message();
  auto elsewhere = GetDB(DocdbRecord(srv, "elsewhere", "elsewherepw"));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().Message(), "did not find the expected privileges");
  // DocumentDB's master user sets up the monitoring user.
  DocDBConnector drv;
  auto mon = drv.SetupUser(DocdbRecord(srv, "master", "masterpw"), "");
  ASSERT_TRUE(mon.ok()) << mon.error().Message();
  auto s = GetDB(*mon);
  EXPECT_TRUE(s.ok()) << s.error().Message();
}

}  // namespace
}  // namespace kx::db
