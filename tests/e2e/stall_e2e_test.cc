// The real binary against fake-docdb, fake-api and aggr-dump: a server whose operation counter
// freezes after a steady load, while connections climb, is stalled. The agent says "fault in
// progress", writes a fault file into its log directory and, once the fault is over, reports the
// "DocumentDB Instance Stall" event to the service, with a finite score in both.
//
// The steady phase lasts only as long as the models need: an observation is one status sample
// (one per second), and the fastest-learning models (level factor 0.0244) need 66 observations
// inside their interval, after the one that sets their level and the one that sets their errors,
// before their coverage passes 0.8 and they may judge: 69 samples, the first having no rate. The
// phase ends at kSteadySamples, which leaves room for a few observations outside an interval.
//
// The status worker stamps a sample with the second of its tick, not of its read, and its first
// read comes late (its session logs in on the first tick; under load the tick itself may be a
// second old). Against a counter that moves with time, the first rate is then a fraction of the
// load, and as a model's second observation sets its errors unsmoothed, that wrong rate leaves the
// models blind to stalls for minutes, just as a made-up rate of 0 would. The server's counters
// therefore move by one second of load at each serverStatus ("perPoll"), so that every rate is
// the load's whenever the reads come; a run whose first rates are still not the load's (a tick
// missed between the first samples) starts the agent again, the server keeping its counters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::ChildProcess;
namespace fs = std::filesystem;

constexpr size_t kSteadySamples = 85;
constexpr double kRate = 800;
constexpr int kAgentStarts = 3;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// Polls cond every 100 ms until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

struct Load {
  const char* name;
  // serverStatus noise: on the operation counter, and on the 12 configured connections.
  int op_noise;
  int conn_noise;
};

// One status sample as the aggregator received it.
struct Point {
  long ts = 0;
  double ops = NAN;
  double conns = NAN;
};

// One monitored server with its agent and the agent's peers.
class Rig {
 public:
  explicit Rig(const Load& load)
      : load_(load),
        srv_(testutil::DocdbScenario(Steady(true))),
        aggr_port_(testutil::FreeUdpPort()),
        aggr_({testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
               "127.0.0.1:" + std::to_string(aggr_port_)}) {
    testutil::WriteFile(dir_.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                     std::to_string(srv_.port()) +
                                                     R"(", "user": "mon", "pass": "monpw"})");
    fs::create_directory(LogDir());
    StartAgent();
  }

  // Starts the agent, or starts it again in place of the running one.
  void StartAgent() {
    agent_.reset();  // killed and reaped; the process lock goes with it
    // Whatever the killed agent sent is stamped with this second or an earlier one.
    since_ = static_cast<long>(std::time(nullptr));
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            AgentBin(), "--host-id", "42", "--log-type", "stderr", "--api-uri", api_.Uri(),
            "--aggr-uri", "127.0.0.1:" + std::to_string(aggr_port_), "--credentials-file",
            dir_.File("creds.json"), "--lock-dir", dir_.path(), "--log-dir", LogDir()},
        std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
  }

  // The status samples of the running agent, in order.
  std::vector<Point> Series() const {
    std::map<long, Point> by_second;
    std::istringstream lines(aggr_.Stdout());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string host, name;
      long ts = 0;
      double value = 0;
      if (!(f >> ts >> host >> name >> value) || host != "42" || ts <= since_) continue;
      Point& p = by_second[ts];
      p.ts = ts;
      if (name == "docdb.status.opcounters.total") p.ops = value;
      if (name == "docdb.status.connections.current") p.conns = value;
    }
    std::vector<Point> out;
    for (const auto& [ts, p] : by_second) {
      if (!std::isnan(p.ops) && !std::isnan(p.conns)) out.push_back(p);
    }
    return out;
  }
  size_t Samples() const { return Series().size(); }

  // The agent's first two rates, which set its throughput models' level and errors, were those
  // of the load. Waits for the samples they come from; false when they were not.
  bool FirstRatesRight() const {
    std::vector<Point> s;
    if (!Eventually([&] { return (s = Series()).size() >= 3; }, 90s)) return false;
    for (size_t i = 1; i < 3; ++i) {
      double rate = (s[i].ops - s[i - 1].ops) / static_cast<double>(s[i].ts - s[i - 1].ts);
      if (std::fabs(rate - kRate) > 2 * load_.op_noise) return false;
    }
    return true;
  }

  // The counter stops; the connections climb by 20 per second.
  void Freeze() {
    srv_.SetScenario(
        testutil::DocdbScenario(R"(, "perPoll": true, "rates": {"connections.current": 20})"));
  }
  void Resume() { srv_.SetScenario(testutil::DocdbScenario(Steady(false))); }

  // This agent's fault files in its log directory.
  std::vector<std::string> FaultFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(LogDir())) {
      std::string name = e.path().filename().string();
      if (name.rfind("kx-docdb-metrics-", 0) == 0 && name.size() > 6 &&
          name.compare(name.size() - 6, 6, ".fault") == 0) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  // The bodies of the events posted to the service with the given type.
  std::vector<json> Events(const std::string& type) const {
    std::vector<json> out;
    for (const json& body : testutil::BodiesEndingWith(api_.Requests(), "/events")) {
      if (body.is_object() && body.value("type", "") == type) out.push_back(body);
    }
    return out;
  }

  // The first n samples of the running agent: second, operations, connections.
  std::string Fed(size_t n = SIZE_MAX) const {
    std::string fed;
    for (const Point& p : Series()) {
      if (n-- == 0) break;
      fed += std::to_string(p.ts) + " " + std::to_string(static_cast<long long>(p.ops)) + " " +
             std::to_string(static_cast<long long>(p.conns)) + "\n";
    }
    return fed;
  }

  std::string Diagnose() const {
    std::string fed = Fed();
    return std::string(load_.name) + "\n--- agent:\n" + agent_->Stderr() +
           "\n--- fed (second, operations, connections):\n" + fed + "--- api:\n" + api_.Requests();
  }

  ChildProcess& agent() { return *agent_; }
  const char* name() const { return load_.name; }
  std::string LogDir() const { return dir_.File("log"); }

 private:
  std::string Steady(bool first) const {
    std::string noise;
    if (load_.op_noise) {
      noise += R"("opcounters.query": )" + std::to_string(load_.op_noise);
    }
    if (load_.conn_noise) {
      if (!noise.empty()) noise += ", ";
      noise += R"("connections.current": )" + std::to_string(load_.conn_noise);
    }
    std::string s = R"(, "perPoll": true, "rates": {"opcounters.query": )" +
                    std::to_string(static_cast<int>(kRate)) + R"(}, "noise": {)" + noise + "}";
    // Counters given at a reload would be ignored: they keep their values.
    if (first) s += R"(, "counters": {"opcounters.query": 1000000, "connections.current": 12})";
    return s;
  }

  Load load_;
  testutil::TempDir dir_;
  testutil::FakeDocdb srv_;
  testutil::FakeApi api_;
  int aggr_port_;
  ChildProcess aggr_;
  std::unique_ptr<ChildProcess> agent_;
  long since_ = 0;  // samples up to this second came from an earlier agent
};

bool IsFiniteNumber(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

TEST(StallE2E, FreezeAfterSteadyLoadIsReportedAsAStall) {
  // Both loads run side by side, so the test lasts one steady phase. Without noise both signals
  // are exactly constant: the models have no error at all, and the severity must still be a
  // number.
  const Load loads[] = {{"exact load, constant connections", 0, 0},
                        {"noisy load, connections 12 to 14", 20, 1}};
  std::vector<std::unique_ptr<Rig>> rigs;
  for (const Load& l : loads) rigs.push_back(std::make_unique<Rig>(l));

  for (auto& r : rigs) {
    int starts = 1;
    while (!r->FirstRatesRight()) {
      ASSERT_LT(starts, kAgentStarts)
          << "the agent's first rates were wrong or missing at every start\n"
          << r->Diagnose();
      std::cerr << r->name() << ": the agent's first rates were not the load's, starting it again; "
                << "its first samples:\n"
                << r->Fed(3);
      r->StartAgent();
      ++starts;
    }
  }
  for (auto& r : rigs) {
    ASSERT_TRUE(Eventually([&] { return r->Samples() >= kSteadySamples; }, 180s))
        << r->Samples() << " samples\n"
        << r->Diagnose();
  }
  for (auto& r : rigs) {
    // Nothing has gone wrong yet.
    EXPECT_EQ(r->agent().Stderr().find("fault in progress"), std::string::npos) << r->Diagnose();
    r->Freeze();
  }

  std::vector<json> files(rigs.size());
  for (size_t i = 0; i < rigs.size(); ++i) {
    Rig& r = *rigs[i];
    ASSERT_TRUE(r.agent().WaitForOutput("fault in progress", 30s)) << r.Diagnose();
    ASSERT_TRUE(Eventually([&] { return !r.FaultFiles().empty(); }, 10s)) << r.Diagnose();
    std::string path = r.FaultFiles()[0];
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    files[i] = json::parse(testutil::ReadFile(path), nullptr, false);
    const json& f = files[i];
    ASSERT_TRUE(f.is_object()) << testutil::ReadFile(path);
    EXPECT_EQ(f.value("type", ""), "DocumentDB Instance Stall") << f.dump();
    EXPECT_EQ(f.value("category", ""), "stall") << f.dump();
    EXPECT_EQ(f.value("metric", ""), "docdb.status.opcounters.total") << f.dump();
    EXPECT_EQ(f.value("duration", 0.0), 1.0) << f.dump();
    EXPECT_TRUE(IsFiniteNumber(f["score"])) << f.dump();
    EXPECT_GE(f.value("score", 0.0), 6.0) << f.dump();
    EXPECT_EQ(fs::path(path).filename().string(),
              "kx-docdb-metrics-" + f.value("uuid", "") + ".fault");
    r.Resume();
  }

  for (size_t i = 0; i < rigs.size(); ++i) {
    Rig& r = *rigs[i];
    std::vector<json> events;
    ASSERT_TRUE(Eventually(
        [&] {
          events = r.Events("DocumentDB Instance Stall");
          return !events.empty();
        },
        60s))
        << r.Diagnose();
    const json& e = events[0];
    EXPECT_EQ(e.value("uuid", ""), files[i].value("uuid", "")) << e.dump();
    EXPECT_TRUE(IsFiniteNumber(e["score"])) << e.dump();
    EXPECT_GE(e.value("score", 0.0), files[i].value("score", 0.0)) << e.dump();
    EXPECT_GE(e.value("duration", 0.0), 1.0) << e.dump();
    EXPECT_EQ(e.value("level", ""), "warn") << e.dump();
    EXPECT_EQ(e["host"].dump(), "42") << e.dump();
  }

  for (auto& r : rigs) {
    r->agent().Signal(SIGTERM);
    auto st = r->agent().Wait(20s);
    ASSERT_TRUE(st) << r->Diagnose();
    EXPECT_EQ(testutil::ExitCode(*st), 0) << r->Diagnose();
  }
}

}  // namespace
}  // namespace kx
