// Faults of the service API under a running agent that has query samples to send: connections
// refused, 500, 429, 30 seconds per answer, garbage for JSON. Metrics go on meanwhile, the sample
// queue stays bounded (a full queue discards), and once the service is healthy again everything
// the agent reports flows again, without a restart: samples, the digest of a query first seen
// during the outage, events, variables (and check-ins, once a minute, when the outage is held for
// minutes). The outages here last seconds; scripts/fault-matrix-long holds them for ten minutes.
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
  // Whether a request sent during the outage may count as delivered: answered late but within
  // the agent's time limit, or garbage taken for an answer. Otherwise only what the service
  // received after the healing shows that the agent sent it again.
  bool may_deliver;
};

const ApiFault kFaults[] = {
    {"Refused", "", "error sending", 12s, 0s, false},
    {"Status500", R"({"routes": [{"path": "/api/*", "status": 500, "body": "boom"}]})",
     "error sending", 12s, 0s, false},
    {"Status429",
     R"({"routes": [{"path": "/api/*", "status": 429, "headers": {"Retry-After": "60"}}]})",
     "error sending", 12s, 0s, false},
    {"ThirtySecondsPerRequest", R"({"routes": [{"path": "/api/*", "delay_ms": 30000}]})",
     "collectQuerySamples: cannot queue sample", 8s, 31s, true},
    {"GarbageJson", R"({"routes": [{"path": "/api/*", "body": "{\"ok\": tru]]"}]})", "", 12s, 0s,
     true},
};

// The digest texts the service received (field names in lower case, as digests have them).
std::string Digests(const std::string& requests) {
  std::string out;
  for (const json& body : Bodies(requests, "PUT", "/api/v2/queries")) {
    for (const json& q : body) {
      if (q.is_object()) out += q.value("digest", "") + "\n";
    }
  }
  return out;
}

bool EventSent(const std::string& requests, const std::string& type) {
  for (const json& body : Bodies(requests, "POST", "/api/v2/events")) {
    const json list = body.is_array() ? body : json::array({body});
    for (const json& e : list) {
      if (e.is_object() && e.value("type", "") == type) return true;
    }
  }
  return false;
}

std::string ReportedVersion(const std::string& requests) {
  std::string version;
  for (const json& body : Bodies(requests, "PUT", "/api/v2/hosts/42/variables")) {
    if (body.is_object() && body.contains("version")) version = body.value("version", "");
  }
  return version;
}

// The database's operations: the usual generated ones, a query family of its own once the outage
// has begun (its digest waits for the service), and after the healing a long runner (an event)
// and another server version (a variables report).
std::string DbScenario(bool probe, bool healed) {
  std::vector<std::string> ops;
  if (probe) {
    ops.push_back(R"({"client": "10.0.0.7:5001", "active": true, "connectionId": 11,
                      "op": "query", "ns": "shop.invoices", "secs_running": 1,
                      "command": {"find": "invoices", "filter": {"outageProbe": 1}}})");
  }
  if (healed) {
    ops.push_back(R"({"client": "10.0.0.9:6000", "active": true, "connectionId": 99,
                      "op": "query", "ns": "shop.orders", "secs_running": 300,
                      "command": {"find": "orders", "filter": {"status": "B"}}})");
  }
  std::string list;
  for (const std::string& op : ops) list += (list.empty() ? "" : ", ") + op;
  return R"(, "version": ")" + std::string(healed ? "4.0.0" : "5.0.0") +
         R"(", "currentOp": {"active": 3, "idle": 2, "ops": [)" + list + "]}";
}

class ApiFaults : public ::testing::TestWithParam<ApiFault> {};

TEST_P(ApiFaults, EveryReportFlowsAgainOnceTheServiceIsHealthy) {
  ApiFault fault = GetParam();
  fault.outage = Outage(fault.outage);
  const bool answered = !*fault.logged;  // the agent takes the fault's answers as answers
  Rig rig;
  rig.StartDb(DbScenario(false, false));
  rig.StartAggr();
  rig.StartAgent({"--enable-explains", "false", "--long-running-event-threshold", "60s"});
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
  ASSERT_TRUE(testutil::WaitFor([&] { return ReportedVersion(rig.ApiRequests()) == "5.0.0"; }, 30s))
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
  rig.db->SetScenario(testutil::DocdbScenario(DbScenario(true, false)));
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
  const size_t requests_before = rig.ApiRequests().size();
  const auto healed = std::chrono::steady_clock::now();
  if (*fault.scenario) {
    ASSERT_TRUE(rig.SetApiScenario(R"({"routes": []})"));
  } else {
    rig.StartApi();
  }
  rig.db->SetScenario(testutil::DocdbScenario(DbScenario(true, true)));
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return Batches(rig.ApiRequests()).size() >= batches_before + 2; }, fault.tail + 15s))
      << rig.AgentLog().substr(log_before);
  // What was refused during the outage is sent again once the service answers.
  auto answered_since = [&] {
    std::string all = rig.ApiRequests();
    return fault.may_deliver ? all : all.substr(std::min(requests_before, all.size()));
  };
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        return Digests(answered_since()).find("invoices.find(filter:{outageprobe:?})\n") !=
               std::string::npos;
      },
      fault.tail + 20s))
      << "the digest of a query first seen during the outage; received:\n"
      << Digests(rig.ApiRequests()) << "\n"
      << rig.AgentLog().substr(log_before);
  // A long runner and a new server version after the healing: an event and a variables report.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return EventSent(rig.ApiRequests().substr(requests_before), "Long Running Query"); },
      fault.tail + 20s))
      << rig.AgentLog().substr(log_before);
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return ReportedVersion(rig.ApiRequests().substr(requests_before)) == "4.0.0"; },
      fault.tail + 40s))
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
