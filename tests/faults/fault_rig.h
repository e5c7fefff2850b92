// The fault tests' rig: one agent binary with its stand-ins (fake-docdb, fake-api, aggr-dump) in
// a temporary folder, each of which a test can stop, break and bring back on the same address.
// Header-only, shared by the tests/faults/fault_*_test.cc files.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/docdb_fixture.h"
#include "testutil/fake_docdb.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx::fault {

using namespace std::chrono_literals;
using testutil::Bodies;
using testutil::ChildProcess;

inline std::string Bin(const char* env, const char* rel) { return testutil::BinaryPath(env, rel); }

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// How long a test holds its outage: its own short default, or KX_FAULT_OUTAGE_SECONDS when set
// (scripts/fault-matrix-long holds them for minutes).
inline std::chrono::milliseconds Outage(std::chrono::milliseconds fallback) {
  const char* env = std::getenv("KX_FAULT_OUTAGE_SECONDS");
  if (env == nullptr || *env == '\0') return fallback;
  return std::chrono::seconds(std::atol(env));
}

// The sizes of the sample batches the service received, in order.
inline std::vector<size_t> Batches(const std::string& requests) {
  std::vector<size_t> out;
  testutil::ForEachRequest(requests, [&](const testutil::LoggedRequest& r) {
    if (r.rec.value("path", "") != "/api/v2/queries/samples") return;
    out.push_back(r.body.is_array() ? r.body.size() : 0);
  });
  return out;
}

class Rig {
 public:
  Rig() {
    // The fault tracker writes its notices into the log folder, whatever the log type.
    mkdir(LogDir().c_str(), 0755);
    StartApi();
  }
  ~Rig() {
    agent.reset();  // the agent first, so that it never sees its peers go
    // A stand-in that ended before the test let it go explains a failure the test saw.
    for (auto* peer : {&api, &aggr}) {
      if (!*peer) continue;
      if (auto st = (*peer)->Wait(0ms)) {
        std::fprintf(stderr, "fault rig: a stand-in ended early (status %d): %s\n",
                     testutil::ExitCode(*st), (*peer)->Stderr().c_str());
      }
    }
  }

  testutil::TempDir dir;
  const int api_port = testutil::FreeTcpPort();
  const int aggr_port = testutil::FreeUdpPort();
  std::unique_ptr<testutil::FakeDocdb> db;
  std::unique_ptr<ChildProcess> api, aggr, agent;

  // fake-api on its fixed port; requests of earlier runs stay in ApiRequests().
  void StartApi(const std::string& scenario = "") {
    StopApi();
    std::vector<std::string> argv{Bin("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                                  std::to_string(api_port), "--print"};
    if (!scenario.empty()) {
      testutil::WriteFile(dir.File("api.json"), scenario);
      argv.insert(argv.end(), {"--scenario", dir.File("api.json")});
    }
    // The port was just released by the previous run; a few attempts cover the kernel's pace.
    for (int attempt = 0; attempt < 20; ++attempt) {
      api = std::make_unique<ChildProcess>(argv);
      bool up = testutil::WaitFor(
          [&] {
            return api->Stdout().find("listening on") != std::string::npos ||
                   api->Wait(0ms).has_value();
          },
          10s);
      if (up && api->Stdout().find("listening on") != std::string::npos) return;
      api.reset();
      testutil::WaitFor([] { return false; }, 100ms);
    }
    ADD_FAILURE() << "fake-api did not start on port " << api_port;
  }
  void StopApi() {
    if (!api) return;
    api->Signal(SIGKILL);
    api->Wait(5s);
    api_done_ += api->Stdout();
    api.reset();
  }
  // Replaces the running fake-api's scenario (its PUT /_fake/scenario); true when it took it.
  bool SetApiScenario(const std::string& scenario) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(api_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    std::string req =
        "PUT /_fake/scenario HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(scenario.size()) + "\r\n\r\n" + scenario;
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply.rfind("HTTP/1.1 200", 0) == 0;
  }
  std::string ApiRequests() const { return api_done_ + (api ? api->Stdout() : ""); }

  // aggr-dump on the fixed UDP port, or on a unix socket path.
  void StartAggr(const std::string& unix_path = "") {
    StopAggr();
    std::vector<std::string> argv{Bin("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump")};
    if (unix_path.empty()) {
      argv.insert(argv.end(), {"--udp", "127.0.0.1:" + std::to_string(aggr_port)});
    } else {
      argv.insert(argv.end(), {"--unix", unix_path});
    }
    aggr = std::make_unique<ChildProcess>(argv);
  }
  void StopAggr() {
    if (!aggr) return;
    aggr->Signal(SIGTERM);
    aggr->Wait(5s);
    aggr_done_ += aggr->Stdout();
    aggr.reset();
  }
  std::string AggrOutput() const { return aggr_done_ + (aggr ? aggr->Stdout() : ""); }

  // fake-docdb with the test users; on `port` when given (a server back on the same address).
  void StartDb(const std::string& extra_scenario = "", int port = 0) {
    std::vector<std::string> args;
    if (port != 0) args = {"--port", std::to_string(port)};
    db = std::make_unique<testutil::FakeDocdb>(testutil::DocdbScenario(extra_scenario), args);
  }
  std::string Creds(int port) const {
    return R"({"host": "127.0.0.1", "port": ")" + std::to_string(port) +
           R"(", "user": "mon", "pass": "monpw"})";
  }

  std::string RunDir() const { return dir.path() + "/run"; }
  std::string SnifferSocket() const { return RunDir() + "/kx-docdb-metrics_42/ipc"; }
  std::string LogDir() const { return dir.path() + "/log"; }
  std::string LogFile() const { return LogDir() + "/kx-docdb-metrics_42.log"; }

  // The agent's command line: the stand-ins, a lock, run and log folder of the test's own,
  // logging to stderr at DEBUG unless extra says otherwise.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {},
                                const std::string& aggr_uri = "") {
    std::vector<std::string> args{
        Bin("KX_AGENT_BIN", "kx-docdb-metrics"),
        "--host-id",
        "42",
        "--log-type",
        "stderr",
        "--log-level",
        "6",
        "--api-uri",
        "http://127.0.0.1:" + std::to_string(api_port) + "/api",
        "--aggr-uri",
        aggr_uri.empty() ? "127.0.0.1:" + std::to_string(aggr_port) : aggr_uri,
        "--lock-dir",
        dir.path(),
        "--log-dir",
        LogDir(),
        "--run-dir",
        RunDir()};
    if (db) {
      testutil::WriteFile(dir.File("creds.json"), Creds(db->port()));
      args.insert(args.end(), {"--credentials-file", dir.File("creds.json")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void StartAgent(const std::vector<std::string>& extra = {}, const std::string& aggr_uri = "",
                  const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    auto args = Args(extra, aggr_uri);
    argv.insert(argv.end(), args.begin(), args.end());
    agent = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
  }

  // What the agent logged: its standard error, and its log file when it writes one.
  std::string AgentLog() const {
    std::string log = agent ? agent->Stderr() : "";
    struct stat st;
    if (stat(LogFile().c_str(), &st) == 0) log += testutil::ReadFile(LogFile());
    return log;
  }
  bool Running() const { return agent && !agent->Wait(0ms).has_value(); }

  // The number of "docdb.status.uptime" observations aggr-dump printed so far.
  size_t StatusMetrics() const { return Count(AggrOutput(), " docdb.status.uptime "); }
  // Waits until more than `after` status metrics have arrived.
  bool WaitStatusMetrics(size_t after, std::chrono::milliseconds limit) const {
    return testutil::WaitFor([&] { return StatusMetrics() > after; }, limit);
  }

  // One connection to the sniffer socket that writes a record the agent refuses: the agent logs
  // "error reading sample:" and closes it. A way to make the agent log a line on demand.
  bool PokeSniffer() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SnifferSocket().c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string junk = "GET / HTTP/1.1\r\n\r\n";
    ok = ok && write(fd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size());
    char b;
    ok = ok && read(fd, &b, 1) == 0;  // the agent closes it after the bad record
    close(fd);
    return ok;
  }

  // SIGTERM: the agent ends with status 0 within the shutdown's time limit, its final line says
  // how it went, and no sanitizer reported anything.
  void Terminate(const std::string& expect_extra = "[extra:clean]") {
    ASSERT_TRUE(agent);
    agent->Signal(SIGTERM);
    auto st = agent->Wait(15s);
    ASSERT_TRUE(st) << "no exit after SIGTERM\n" << AgentLog();
    EXPECT_EQ(testutil::ExitCode(*st), 0) << AgentLog();
    ExpectNoSanitizerReport();
    EXPECT_NE(AgentLog().find("exiting on terminated"), std::string::npos) << AgentLog();
    if (!expect_extra.empty()) {
      EXPECT_NE(AgentLog().find(expect_extra), std::string::npos) << AgentLog();
    }
  }
  void ExpectNoSanitizerReport() const {
    const std::string log = AgentLog();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }

 private:
  std::string api_done_, aggr_done_;
};

}  // namespace kx::fault
