// Faults of the service API under a running agent that has query samples to send: connections
// refused, 500, 429, 30 seconds per answer, garbage for JSON. Metrics go on meanwhile, the sample
// queue stays bounded (a full queue discards), and once the service is healthy again the samples
// flow again, without a restart. The outages here last seconds; scripts/fault-matrix-long holds
// them for ten minutes.
#include <nlohmann/json.hpp>
#include <sstream>

#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

using nlohmann::json;

struct ApiFault {
  const char* name;
  // The fake-api scenario of the outage; empty: the service is down (connections refused).
  const char* scenario;
  // What the agent logs about it (empty: nothing to say, the answer counts as taken).
  const char* logged;
  // The outage, and how long a request started in it may still take after the healing.
  std::chrono::milliseconds outage;
  std::chrono::milliseconds tail;
};

const ApiFault kFaults[] = {
    {"Refused", "", "error sending", 12s, 0s},
    {"Status500", R"({"routes": [{"path": "/api/*", "status": 500, "body": "boom"}]})",
     "error sending", 12s, 0s},
    {"Status429",
     R"({"routes": [{"path": "/api/*", "status": 429, "headers": {"Retry-After": "60"}}]})",
     "error sending", 12s, 0s},
    {"ThirtySecondsPerRequest", R"({"routes": [{"path": "/api/*", "delay_ms": 30000}]})",
     "collectQuerySamples: cannot queue sample", 8s, 31s},
    {"GarbageJson", R"({"routes": [{"path": "/api/*", "body": "{\"ok\": tru]]"}]})", "", 12s, 0s},
};

// The sizes of the sample batches the service received, in order.
std::vector<size_t> Batches(const std::string& requests) {
  std::vector<size_t> out;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    json rec = json::parse(line, nullptr, false);
    if (rec.is_discarded() || rec.value("path", "") != "/api/v2/queries/samples") continue;
    json body = json::parse(rec.value("body", ""), nullptr, false);
    out.push_back(body.is_array() ? body.size() : 0);
  }
  return out;
}

class ApiFaults : public ::testing::TestWithParam<ApiFault> {};

TEST_P(ApiFaults, SamplesFlowAgainOnceTheServiceIsHealthy) {
  ApiFault fault = GetParam();
  fault.outage = Outage(fault.outage);
  const bool answered = !*fault.logged;  // the agent takes the fault's answers as answers
  Rig rig;
  rig.StartDb();
  rig.StartAggr();
  rig.StartAgent({"--enable-explains", "false"});
  struct stat st;
  ASSERT_TRUE(testutil::WaitFor([&] { return stat(rig.SnifferSocket().c_str(), &st) == 0; }, 30s))
      << rig.AgentLog();
  // 40 samples a second for the whole test, more than the queue holds during the outage.
  ChildProcess feed({Bin("KX_SNIFFER_FEED_BIN", "tools/sniffer-feed/sniffer-feed"), "--socket",
                     rig.SnifferSocket(), "--host", "42", "--rate", "40", "--count", "0",
                     "--reconnect"});
  // Fully up (status metrics come only after start-up's own requests) and sending samples.
  ASSERT_TRUE(rig.WaitStatusMetrics(0, 30s)) << rig.AgentLog();
  ASSERT_TRUE(testutil::WaitFor([&] { return !Batches(rig.ApiRequests()).empty(); }, 30s))
      << rig.AgentLog();

  // The outage.
  const size_t log_before = rig.AgentLog().size();
  if (*fault.scenario) {
    ASSERT_TRUE(rig.SetApiScenario(fault.scenario));
  } else {
    rig.StopApi();
  }
  const size_t metrics_before = rig.StatusMetrics();
  const auto healed_at = std::chrono::steady_clock::now() + fault.outage;
  if (*fault.logged) {
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return rig.AgentLog().find(fault.logged, log_before) != std::string::npos; },
        fault.outage))
        << rig.AgentLog().substr(log_before);
  }
  // The metrics do not wait for the service.
  EXPECT_TRUE(rig.WaitStatusMetrics(metrics_before + 3, fault.outage)) << rig.AgentLog();
  testutil::WaitFor([&] { return std::chrono::steady_clock::now() >= healed_at; }, fault.outage);
  ASSERT_TRUE(rig.Running()) << rig.AgentLog();

  // Healthy again.
  const size_t batches_before = Batches(rig.ApiRequests()).size();
  const size_t checkins_before = Count(rig.ApiRequests(), "/checkin\"");
  const auto healed = std::chrono::steady_clock::now();
  if (*fault.scenario) {
    ASSERT_TRUE(rig.SetApiScenario(R"({"routes": []})"));
  } else {
    rig.StartApi();
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return Batches(rig.ApiRequests()).size() >= batches_before + 2; }, fault.tail + 15s))
      << rig.AgentLog().substr(log_before);
  // Check-ins come once a minute; an outage held for minutes shows that they resume too.
  if (fault.outage >= 2min) {
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return Count(rig.ApiRequests(), "/checkin\"") > checkins_before; }, fault.tail + 75s))
        << rig.AgentLog().substr(log_before);
  }
  // A batch is at most the queue's 256 samples (and what arrived while it was drained).
  for (size_t n : Batches(rig.ApiRequests())) EXPECT_LE(n, 256u + 8u);
  EXPECT_TRUE(rig.Running()) << "recovered without a restart";
  if (answered) {
    // Garbage for an answer the sender does not read is an answer all the same.
    EXPECT_EQ(rig.AgentLog().find("error sending", log_before), std::string::npos)
        << rig.AgentLog().substr(log_before);
  }
  // The shutdown waits for every ticking worker, and one may still be in a request the outage
  // answers late (an orderly shutdown cancels no request; a wait past its limit shows in the
  // final line). The test ends the agent once the last of them is answered.
  testutil::WaitFor([&] { return std::chrono::steady_clock::now() >= healed + fault.tail; },
                    fault.tail);
  feed.Signal(SIGTERM);
  rig.Terminate();
}

INSTANTIATE_TEST_SUITE_P(E2E, ApiFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::fault
