// The senders against the aggregator stand-in over real sockets, and the agent binary's metrics
// reaching it.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "metrics/aggr_client.h"
#include "metrics/aggr_sender.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx::metrics {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AggrDumpBin() {
  return testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump");
}

// The complete lines of the stand-in's output: its standard output is a pipe, written in blocks
// that may end inside a line, so a line still without its line feed is left for a later read.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) v.push_back(nlohmann::json::parse(line));
  }
  return v;
}

// Waits (at most 10 seconds) until the stand-in has printed n observations; those printed by then.
std::vector<nlohmann::json> AwaitObservations(const ChildProcess& dump, size_t n) {
  std::vector<nlohmann::json> v;
  testutil::WaitFor(
      [&] {
        v = JsonLines(dump.Stdout());
        return v.size() >= n;
      },
      10s);
  return v;
}

// Stops the stand-in and returns its standard error.
std::string Stop(ChildProcess& dump) {
  dump.Signal(SIGTERM);
  auto st = dump.Wait(5000ms);
  EXPECT_TRUE(st.has_value());
  if (st) {
    EXPECT_EQ(testutil::ExitCode(*st), 0);
  }
  return dump.Stderr();
}

// Samples of several sizes, for the current second and for past ones.
std::vector<Sample> Workload(Ts now, uint64_t host) {
  std::vector<Sample> v;
  for (int i = 0; i < 30; ++i) {
    Sample s;
    s.Host = host;
    s.Timestamp = i % 3 == 0 ? now - 1 : now;
    int points = i % 5 == 0 ? 120 : 1 + i;
    for (int j = 0; j < points; ++j) {
      s.Add("docdb.test.s" + std::to_string(i) + ".m" + std::to_string(j), i * 1000 + j + 0.5,
            j % 2 ? kGauge : kCounter);
    }
    v.push_back(std::move(s));
  }
  // Exactly 508 bytes in one datagram: four entries of 10 + 113 bytes.
  Sample full;
  full.Host = host;
  full.Timestamp = now - 1;
  for (int j = 0; j < 4; ++j) full.Add(std::string(112, 'f') + char('0' + j), j, kGauge);
  v.push_back(std::move(full));
  return v;
}

// Sends the workload through SendGobsToAggregator and checks that the stand-in printed every
// observation with its value, host and timestamp, and the self-metric of every sample.
void SendWorkloadAndCheck(const std::string& address, const std::vector<std::string>& dump_args) {
  std::vector<std::string> argv = {AggrDumpBin(), "--format", "json"};
  argv.insert(argv.end(), dump_args.begin(), dump_args.end());
  ChildProcess dump(argv);
  ASSERT_TRUE(dump.WaitForOutput("listening", 5000ms)) << dump.Stderr();

  const Ts now = NowTs();
  auto samples = MakeChan<Sample>(400);
  auto done = MakeChan<int>(1);
  std::map<std::string, std::pair<double, Ts>> want;
  size_t with_self = 0;
  for (auto& s : Workload(now, 4242)) {
    for (const auto& [n, p] : s.Points) want[n] = {p.Value, s.Timestamp};
    if (!s.Points.empty()) ++with_self;
    samples->Send(std::move(s));
  }
  std::vector<std::string> log;
  Task sender("sender", [&] {
    SendGobsToAggregator(samples, done, address, "kx-docdb-metrics",
                         [&](const std::string& l) { log.push_back(l); });
  });
  samples->Close();  // as at shutdown: everything already queued must still arrive
  sender.Join();
  ASSERT_TRUE(done->TryRecv().has_value());

  auto got = AwaitObservations(dump, want.size() + with_self);
  std::string err = Stop(dump);
  EXPECT_EQ(err.find("invalid input"), std::string::npos) << err;
  EXPECT_NE(err.find(" 0 invalid,"), std::string::npos) << err;
  size_t self = 0;
  std::map<std::string, int> seen;
  for (const auto& j : got) {
    EXPECT_EQ(j["host"], 4242);
    std::string name = j["name"];
    if (name == "agents.kx_docdb_metrics.metrics_sent.count") {
      ++self;
      continue;
    }
    ++seen[name];
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << name;
    EXPECT_EQ(j["value"].get<double>(), it->second.first) << name;
    EXPECT_EQ(j["ts"].get<Ts>(), it->second.second) << name;
  }
  EXPECT_EQ(seen.size(), want.size());
  for (const auto& [n, c] : seen) EXPECT_EQ(c, 1) << n;
  EXPECT_EQ(self, with_self);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("(exiting): cntMetrics=" + std::to_string(got.size()) + " "),
            std::string::npos)
      << log.back();
  EXPECT_NE(log.back().find("cntWriteErrors=0"), std::string::npos);
}

TEST(AggrDump, BinaryDatagramsArriveCompleteAndValid) {
  int port = testutil::FreeUdpPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  SendWorkloadAndCheck(addr, {"--udp", addr});
}

TEST(AggrDump, BinaryBatchesOnAUnixStreamArriveCompleteAndValid) {
  if (!UnixStreamSupported()) GTEST_SKIP();
  testutil::TempDir dir;
  std::string path = dir.File("ipc.gob");
  SendWorkloadAndCheck(path, {"--unix", path});
}

TEST(AggrDump, ReportsInvalidBatchesAndGoesOn) {
  int port = testutil::FreeUdpPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ChildProcess dump({AggrDumpBin(), "--udp", addr, "--format", "json"});
  ASSERT_TRUE(dump.WaitForOutput("listening", 5000ms));
  auto c = NewClient("udp", addr);
  ASSERT_TRUE(c.ok());
  // Header claims 40 bytes, one entry of kind 'g' named "ab": 28 bytes really.
  std::vector<uint8_t> bad = {0, 40, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9,
                              0, 0, 0, 0, 0, 0, 0, 0, 'g', 2, 'a', 'b'};
  ASSERT_TRUE((*c)->Write(bad.data(), bad.size()).ok());
  bad[1] = 28;
  bad[24] = 'z';  // kind code
  ASSERT_TRUE((*c)->Write(bad.data(), bad.size()).ok());
  bad[24] = 'g';
  ASSERT_TRUE((*c)->Write(bad.data(), bad.size()).ok());
  ASSERT_TRUE((*c)->Write("7 text.line 2.5 g\nt.x 1.5us t").ok());
  ASSERT_TRUE((*c)->Write(nullptr, 0).ok());  // the probe
  auto got = AwaitObservations(dump, 3);
  std::string err = Stop(dump);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["name"], "ab");
  EXPECT_EQ(got[0]["ts"], 9);
  EXPECT_EQ(got[1]["name"], "text.line");
  EXPECT_EQ(got[1]["host"], 7);
  EXPECT_EQ(got[2]["value"], 1500.0);
  EXPECT_EQ(got[2]["proto"], "text");
  EXPECT_NE(err.find("length field 40 but 28 bytes"), std::string::npos) << err;
  EXPECT_NE(err.find("invalid kind code"), std::string::npos) << err;
  EXPECT_NE(err.find("2 invalid, 1 probes"), std::string::npos) << err;
}

TEST(AggrDump, TextLinesFromTheTextSender) {
  int port = testutil::FreeUdpPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ChildProcess dump({AggrDumpBin(), "--udp", addr});  // one plain line per observation
  ASSERT_TRUE(dump.WaitForOutput("listening", 5000ms));
  auto samples = MakeChan<Sample>(10);
  Sample s;
  s.Host = 77;
  s.Add("docdb.status.uptime", 3600, kGauge);
  samples->Send(std::move(s));
  samples->Close();
  SendToAggregator(samples, nullptr, addr, "", nullptr);
  ASSERT_TRUE(dump.WaitForOutput("- 77 docdb.status.uptime 3600 g\n", 5000ms, false))
      << dump.Stdout();
  Stop(dump);
}

// The agent sends its self-metrics through the stand-in; at SIGTERM it exits with 0 and every
// metric it counted as sent has arrived.
TEST(AggrDump, AgentMetricsReachTheStandInAndNothingIsLostAtShutdown) {
  int port = testutil::FreeUdpPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ChildProcess dump({AggrDumpBin(), "--udp", addr, "--format", "json"});
  ASSERT_TRUE(dump.WaitForOutput("listening", 5000ms));
  testutil::TempDir run;
  testutil::TempDir lock;  // apart from the run directory, where the sniffer socket's folder of
                           // the same name as the lock file is made
  testutil::FakeApi api;
  ChildProcess agent({testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"), "--log-type",
                      "stderr", "--api-uri", api.Uri()},
                     {{"KX_HOST_ID", "31"},
                      {"KX_API_TOKEN", "aggr-test-token"},
                      {"KX_RUN_DIR", run.path()},
                      {"KX_LOCK_DIR", lock.path()},  // not the lock of another run for host 31
                      {"KX_AGGR_URI", "{RUNDIR}/kx-aggregator/ipc.gob," + addr}});
  ASSERT_TRUE(agent.WaitForOutput("Using aggregator URI " + addr, 10000ms)) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForOutput("Ignoring aggregator URI " + run.path() +
                                      "/kx-aggregator/ipc.gob: ",
                                  1000ms));
  // Wait for the first samples, then stop the agent while it is sending.
  AwaitObservations(dump, 3);
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10000ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  std::string out = agent.Stderr() + agent.Stdout();
  size_t at = out.find("(exiting): cntMetrics=");
  ASSERT_NE(at, std::string::npos) << out;
  size_t sent = std::stoul(out.substr(at + 22));
  auto got = AwaitObservations(dump, sent);
  Stop(dump);
  EXPECT_EQ(got.size(), sent);
  double self_total = 0;
  size_t others = 0;
  for (const auto& j : got) {
    EXPECT_EQ(j["host"], 31);
    if (j["name"] == "agents.kx_docdb_metrics.metrics_sent.count") {
      self_total += j["value"].get<double>();
    } else {
      ++others;
    }
  }
  EXPECT_GT(others, 0u);
  EXPECT_EQ(self_total, static_cast<double>(others)) << "every point of every sample arrived";
}

TEST(AggrDump, AgentWithoutAUsableAggregatorExitsWithStatus1) {
  testutil::TempDir run;
  testutil::TempDir lock;  // apart from the run directory, where the sniffer socket's folder of
                           // the same name as the lock file is made
  testutil::FakeApi api;
  ChildProcess agent({testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"), "--log-type",
                      "stderr", "--api-uri", api.Uri()},
                     {{"KX_HOST_ID", "31"},
                      {"KX_API_TOKEN", "aggr-test-token"},
                      {"KX_LOCK_DIR", run.path()},
                      {"KX_AGGR_URI", run.File("nothing.sock")}});
  auto st = agent.Wait(10000ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testutil::ExitCode(*st), 1);
  EXPECT_NE((agent.Stderr() + agent.Stdout()).find("No valid aggregator URIs"), std::string::npos);
}

}  // namespace
}  // namespace kx::metrics
