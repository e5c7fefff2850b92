// Helpers for tests that run the real driver against fake-docdb: scenarios with the users the
// agent needs, and test certificates made for the run. Header-only for every test folder.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "db/driver.h"
#include "db/record.h"
#include "testutil/fake_docdb.h"
#include "testutil/testutil.h"

namespace kx::testutil {

// A monitoring user "mon"/"monpw" with both required roles, "weak"/"weakpw" without
// readAnyDatabase, and "boss"/"bosspw" who may create users and holds the required roles too.
inline std::string DocdbScenario(const std::string& extra = "") {
  return R"({"users": [
    {"user": "mon", "pwd": "monpw", "roles": ["clusterMonitor", "readAnyDatabase"]},
    {"user": "weak", "pwd": "weakpw", "roles": ["clusterMonitor"]},
    {"user": "other", "pwd": "otherpw",
     "roles": [{"role": "clusterMonitor", "db": "reporting"}, {"role": "readAnyDatabase", "db": "reporting"}]},
    {"user": "boss", "pwd": "bosspw", "roles": ["root", "clusterMonitor", "readAnyDatabase"]}
  ], "currentOp": {"active": 3, "idle": 2})" +
         extra + "}";
}

inline db::Record DocdbRecord(const FakeDocdb& srv, const std::string& user,
                              const std::string& pass) {
  return {
      {"host", "127.0.0.1"}, {"port", std::to_string(srv.port())}, {"user", user}, {"pass", pass}};
}

// Logs the user in once with the driver's default time-outs, so that fake-docdb has derived the
// user's login keys before a test dials with a shorter time-out: the derivation is the stand-in's
// costliest step and, under the sanitizers on a loaded machine, may take longer than 300 ms.
inline void WarmUpLogin(const FakeDocdb& srv, const std::string& user, const std::string& pass) {
  (void)db::GetDB(DocdbRecord(srv, user, pass));  // a failure shows in the test's own dial
}

// A CA, a server certificate for 127.0.0.1 and a client certificate with its key in one file.
struct TestCerts {
  TempDir dir;
  std::string ca, server, client, other_ca;
  TestCerts() {
    auto sh = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(cmd);
    };
    const std::string d = dir.path();
    auto make_ca = [&](const std::string& name) {
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
         "/CN=" +
         name + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
    };
    auto make_leaf = [&](const std::string& name, const std::string& ext) {
      sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
         " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr");
      WriteFile(d + "/" + name + ".ext", ext);
      sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
         "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" +
         name + ".crt");
      WriteFile(d + "/" + name + ".pem",
                ReadFile(d + "/" + name + ".crt") + ReadFile(d + "/" + name + ".key"));
    };
    make_ca("ca");
    make_ca("otherca");
    make_leaf("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    make_leaf("client", "extendedKeyUsage=clientAuth\n");
    ca = d + "/ca.pem";
    other_ca = d + "/otherca.pem";
    server = d + "/server.pem";
    client = d + "/client.pem";
  }
};

}  // namespace kx::testutil
