// The explain step's own work for one sampled find, with the server's answers canned: building
// the explain command from the sampled command, reading the reply (plan walk, index suggestion,
// coverage by the listed indexes) and writing the plan object as JSON text. The round trips
// themselves are not in it (fake_docdb_bench measures one).
//
// BM_ExplainFindCollectionScan: a find whose plan scans the collection, with two listed indexes
// (the createIndex hint is written); BM_ExplainFindIndexScan: one whose plan uses an index.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "db/mongo.h"
#include "samples/explain.h"

namespace {

using namespace kx;

db::Bson FromJson(const std::string& json) {
  bson_error_t err;
  return db::Bson(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &err));
}

// A reply of the shape DocumentDB gives, copied for each command as a driver's reply would be.
class CannedConn final : public samples::ExplainConn {
 public:
  explicit CannedConn(const std::string& stage)
      : reply_(FromJson(R"({"queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders",
          "indexFilterSet": false, "parsedQuery": {"$and": [{"status": {"$eq": "A"}},
          {"qty": {"$gt": 5}}, {"cust": {"$in": ["c-1", "c-2", "c-3"]}}]},
          "winningPlan": {"stage": ")" + stage + R"(", "indexName": "status_1",
          "keyPattern": {"status": 1}, "direction": "forward"}, "rejectedPlans": []},
          "serverInfo": {"host": "docdb-1", "port": 27017, "version": "5.0.0"}, "ok": 1.0})")) {
    indexes_.push_back(FromJson(R"({"v": 4, "key": {"_id": 1}, "name": "_id_"})"));
    indexes_.push_back(FromJson(R"({"v": 4, "key": {"status": 1, "ts": -1}, "name": "status_1_ts_-1"})"));
  }

  Result<db::Bson> RunCommand(const std::string&, const bson_t*) override {
    return db::Bson::Copy(reply_.get());
  }
  Indexes ListIndexes(const std::string&, const std::string&) override {
    Indexes out;
    for (const db::Bson& d : indexes_) out.docs.push_back(db::Bson::Copy(d.get()));
    return out;
  }

 private:
  db::Bson reply_;
  std::vector<db::Bson> indexes_;
};

void Explain(benchmark::State& state, const std::string& stage) {
  auto conn = std::make_shared<CannedConn>(stage);
  ManualClock clock;
  samples::Explainer ex(7500, conn, clock);
  db::Bson cmd = FromJson(
      R"({"find": "orders", "filter": {"status": "A", "qty": {"$gt": 5},
          "cust": {"$in": ["c-1", "c-2", "c-3"]}}, "sort": {"ts": -1}, "limit": 20,
          "$db": "shop"})");
  const std::string raw(reinterpret_cast<const char*>(bson_get_data(cmd.get())), cmd.get()->len);
  size_t bytes = 0;
  for (auto _ : state) {
    samples::ExplainResult r = ex.ExplainQuery(0x0123456789abcdefull, "db.orders.find(...)", raw,
                                               "shop", "orders", true, false);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    bytes = r.plan.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["plan_bytes"] = static_cast<double>(bytes);
}

void BM_ExplainFindCollectionScan(benchmark::State& state) { Explain(state, "COLLSCAN"); }
BENCHMARK(BM_ExplainFindCollectionScan);

void BM_ExplainFindIndexScan(benchmark::State& state) { Explain(state, "IXSCAN"); }
BENCHMARK(BM_ExplainFindIndexScan);

}  // namespace
