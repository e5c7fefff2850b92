// The real binary against fake-docdb, fake-api and aggr-dump: the operations fake-docdb lists
// become "mongo.processlist." gauges at the aggregator every second, the digest text of every
// query family reaches the service once, a long-running operation raises one "Long Running Query"
// event per connection (and a new one once it went back under the threshold), and a server that
// refuses $currentOp ends only this worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "core/identifier.h"
#include "db/docdb_fixture.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

struct Peers {
  int api_port = testutil::FreeTcpPort();
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess api{{testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  Peers() { EXPECT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr(); }

  std::vector<std::string> Args(const testutil::FakeDocdb& srv) {
    testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                    std::to_string(srv.port()) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    return {AgentBin(),
            "--host-id",
            "42",
            "--log-type",
            "stderr",
            "--api-uri",
            "http://127.0.0.1:" + std::to_string(api_port) + "/api",
            "--aggr-uri",
            "127.0.0.1:" + std::to_string(aggr_port),
            "--credentials-file",
            dir.File("creds.json"),
            "--lock-dir",
            dir.path(),
            "--long-running-event-threshold",
            "60s"};
  }

  // name -> value of every "mongo." observation of host 42 with timestamp ts.
  std::map<long, std::map<std::string, double>> Passes() const {
    std::map<long, std::map<std::string, double>> out;
    std::istringstream lines(aggr.Stdout());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string ts, host, name;
      double v = 0;
      f >> ts >> host >> name >> v;
      if (host == "42" && name.rfind("mongo.", 0) == 0) out[std::stol(ts)][name] = v;
    }
    return out;
  }

  // The bodies of the agent's requests to path (JSON, as the service received them). One that is
  // not JSON stays in, discarded, so that a caller expecting JSON fails on it.
  std::vector<json> Bodies(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    testutil::ForEachRequest(api.Stdout(), [&](const testutil::LoggedRequest& r) {
      if (r.rec.value("method", "") == method && r.rec.value("path", "") == path)
        out.push_back(r.body);
    });
    return out;
  }

  std::vector<json> Events(const std::string& type) const {
    std::vector<json> out;
    for (const json& body : Bodies("POST", "/api/v2/events")) {
      const json& list = body.is_array() ? body : json::array({body});
      for (const json& e : list) {
        if (e.is_object() && e.value("type", "") == type) out.push_back(e);
      }
    }
    return out;
  }
};

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

// A known population: six query families from one client, a long runner on connection 99, an idle
// connection and an internal operation.
std::string Scenario(int long_runner_secs) {
  const std::string ops = R"([
    {"client": "10.0.0.7:5001", "active": true, "connectionId": 11, "op": "query",
     "ns": "shop.orders", "secs_running": 1, "microsecs_running": 500,
     "command": {"find": "orders", "filter": {"status": "A", "qty": {"$gt": 5}}, "$db": "shop"},
     "planSummary": "COLLSCAN", "effectiveUsers": [{"user": "app", "db": "shop"}],
     "locks": {"Global": "r", "Database": "r", "Collection": "R"}},
    {"client": "10.0.0.7:5002", "active": true, "connectionId": 12, "op": "insert",
     "ns": "shop.orders", "microsecs_running": 20,
     "command": {"insert": "orders", "documents": [{"a": 1}], "ordered": true},
     "locks": {"Global": "w", "Database": "w", "Collection": "W"}, "waitingForLock": true,
     "lockStats": {"Collection": {"timeAcquiringMicros": {"W": 300}}}},
    {"client": "10.0.0.7:5003", "active": true, "connectionId": 13, "op": "update",
     "ns": "shop.orders", "microsecs_running": 30,
     "command": {"update": "orders", "updates": [{"q": {"_id": 1}, "u": {"$set": {"b": 2}}}]}},
    {"client": "10.0.0.7:5004", "active": true, "connectionId": 14, "op": "command",
     "ns": "shop.orders", "microsecs_running": 40,
     "command": {"aggregate": "orders", "pipeline": [{"$match": {"status": "A"}},
                 {"$group": {"_id": "$cust", "n": {"$sum": 1}}}], "cursor": {}}},
    {"client": "10.0.0.7:5005", "active": true, "connectionId": 15, "op": "getmore",
     "ns": "shop.orders", "microsecs_running": 50,
     "command": {"getMore": {"$numberLong": "7000000001"}, "collection": "orders"}},
    {"client": "10.0.0.7:5006", "active": true, "connectionId": 16, "op": "query",
     "ns": "shop.users", "microsecs_running": 60, "query": {"name": "x"}},
    {"client": "10.0.0.9:6000", "active": true, "connectionId": 99, "op": "query",
     "ns": "shop.orders", "secs_running": )" +
                          std::to_string(long_runner_secs) + R"(, "microsecs_running": 0,
     "command": {"find": "orders", "filter": {"status": "B", "qty": {"$gt": 1}}}},
    {"client": "10.0.0.8:7000", "active": false, "connectionId": 20},
    {"desc": "TTLMonitor", "active": true, "op": "none", "ns": ""}
  ])";
  return testutil::DocdbScenario(
      R"(, "currentOp": {"active": 0, "idle": 0, "internal": 0, "ops": )" + ops + "}");
}

TEST(ProcesslistE2E, GaugesDigestsAndLongRunningEvents) {
  testutil::FakeDocdb srv(Scenario(120));
  Peers peers;
  ChildProcess agent(peers.Args(srv), kEnv);

  // Three passes, each with the whole population.
  std::map<long, std::map<std::string, double>> passes;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        passes = peers.Passes();
        size_t full = 0;
        for (auto& [ts, p] : passes) full += p.size() > 100;
        return full >= 3;
      },
      30s))
      << agent.Stderr();
  const auto& p = std::prev(passes.end(), 2)->second;  // the newest complete one
  auto v = [&](const std::string& name) {
    auto it = p.find(name);
    return it == p.end() ? -1.0 : it->second;
  };
  const std::string find_id = FormatID(IDFromString("orders.find(filter:{qty:{$gt:?}, status:?})"));
  EXPECT_EQ(v("mongo.processlist.total_inprog"), 9);
  EXPECT_EQ(v("mongo.processlist.total_active"), 7);
  EXPECT_EQ(v("mongo.processlist.total_inactive"), 1);
  EXPECT_EQ(v("mongo.processlist.total_internal"), 1);
  EXPECT_EQ(v("mongo.processlist.total_unknown"), 0);
  EXPECT_EQ(v("mongo.processlist.total_blocked"), 1);
  EXPECT_EQ(v("mongo.processlist.total_collscan"), 1);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_7.count"), 6);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_7.active"), 6);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_7.time_us"), 1000700);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_7.lock_time_us"), 300);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_8.count"), 1);
  EXPECT_EQ(v("mongo.processlist.callers.10_0_0_8.active"), 0);
  EXPECT_EQ(v("mongo.processlist.users.app.count"), 1);
  // Connections 11 and 99 run the same query family.
  EXPECT_EQ(v("mongo.processlist.query." + find_id + ".count"), 2);
  EXPECT_EQ(v("mongo.processlist.query." + find_id + ".time_us"), 121000500);
  EXPECT_EQ(v("mongo.processlist.query." + find_id + ".no_index.tput"), 1);
  EXPECT_EQ(v("mongo.processlist.lock.collection.exclusive.blocked"), 1);
  EXPECT_EQ(v("mongo.processlist.lock.collection.shared.count"), 1);
  EXPECT_EQ(v("mongo.totals.processlist.callers.count"), 8);
  EXPECT_EQ(v("mongo.totals.processlist.callers.time_us"), 121000700);
  EXPECT_EQ(v("mongo.totals.processlist.op.count"), 7);
  EXPECT_EQ(v("mongo.totals.processlist.lock.collection.count"), 2);

  // Every family's digest text once, under its identifier in decimal text.
  const std::set<std::string> want = {
      "orders.find(filter:{qty:{$gt:?}, status:?})",
      "orders.insert(documents:?, ordered:?)",
      "orders.update(updates:?)",
      "orders.aggregate(pipeline:{$match:{status:?}}, {$group:{_id:?, n:{$sum:?}}}, cursor:{})",
      "orders.getmore()",
      "users.find(name:?)",
  };
  std::map<std::string, int> seen;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        seen.clear();
        for (const json& body : peers.Bodies("PUT", "/api/v2/queries")) {
          for (const json& q : body) {
            const std::string digest = q.value("digest", "");
            EXPECT_EQ(q.value("id", ""), std::to_string(IDFromString(digest))) << digest;
            seen[digest] += 1;
          }
        }
        return seen.size() >= want.size();
      },
      20s))
      << peers.api.Stdout();
  for (const std::string& d : want) EXPECT_EQ(seen[d], 1) << d;
  EXPECT_EQ(seen.size(), want.size());

  // One event for connection 99 however many passes see it.
  ASSERT_TRUE(testutil::WaitFor([&] { return !peers.Events("Long Running Query").empty(); }, 20s))
      << peers.api.Stdout();
  const json ev = peers.Events("Long Running Query").at(0);
  const uint64_t long_id = IDFromString("orders.find(filter:{qty:{$gt:?}, status:?})");
  EXPECT_EQ(ev.value("message", ""), "Query " + FormatID(long_id) +
                                         " on namespace 'shop.orders' has been running for 120 "
                                         "seconds.");
  EXPECT_EQ(ev.value("metric", ""), "host.queries.q." + FormatID(long_id) + ".time_us");
  EXPECT_EQ(ev.value("digest", ""), std::to_string(long_id));
  EXPECT_EQ(ev.value("level", ""), "info");

  // Below the threshold for a pass, then above it again: a second event.
  const size_t before = peers.Passes().size();
  srv.SetScenario(Scenario(2));
  ASSERT_TRUE(testutil::WaitFor([&] { return peers.Passes().size() >= before + 3; }, 20s));
  EXPECT_EQ(peers.Events("Long Running Query").size(), 1u);
  srv.SetScenario(Scenario(90));
  ASSERT_TRUE(
      testutil::WaitFor([&] { return peers.Events("Long Running Query").size() >= 2; }, 20s))
      << peers.api.Stdout();
  EXPECT_NE(peers.Events("Long Running Query").at(1).value("message", "").find("for 90 seconds."),
            std::string::npos);

  // The agent's feature list follows the worker's check-in task: "DB Processlist" is published
  // as working.
  auto processlist_state = [&] {
    std::string state;
    testutil::ForEachRequest(peers.api.Stdout(), [&](const testutil::LoggedRequest& r) {
      if (r.rec.value("method", "") != "POST" || !r.rec.value("path", "").ends_with("/features") ||
          !r.body.is_array()) {
        return;
      }
      for (const json& f : r.body) {
        if (f.is_object() && f.value("name", "") == "DB Processlist") state = f.value("state", "");
      }
    });
    return state;
  };
  EXPECT_TRUE(testutil::WaitFor([&] { return processlist_state() == "Ok"; }, 30s))
      << "DB Processlist: \"" << processlist_state() << "\"\n"
      << peers.api.Stdout();

  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
  EXPECT_EQ(peers.Events("Long Running Query").size(), 2u);
}

TEST(ProcesslistE2E, ARefusedCurrentOpEndsOnlyThisWorker) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(
      R"(, "faults": [{"command": "$currentOp", "action": "unauthorized"}])"));
  Peers peers;
  ChildProcess agent(peers.Args(srv), kEnv);
  EXPECT_TRUE(agent.WaitForOutput(
      "getProcesslist: no privileges for currentOp; exiting : unauthorized: Authorization failure",
      20s))
      << agent.Stderr();
  // The status worker goes on.
  const std::string status_before = peers.aggr.Stdout();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        const std::string out = peers.aggr.Stdout();
        return out.size() > status_before.size() &&
               out.find("docdb.status.uptime", status_before.size()) != std::string::npos;
      },
      10s));
  EXPECT_EQ(peers.aggr.Stdout().find("mongo.processlist."), std::string::npos);
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kx
