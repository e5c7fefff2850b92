// Explain analysis of query samples: before a sample goes to the service, the sampled find or
// aggregate is explained on the server; the winning plan is attached to the sample as JSON text,
// a plan that scans a whole collection without an index gets a ready createIndex line and two
// "no_index" metrics. Samples that cannot or need not be explained pass through unchanged, and
// no sample is ever held back or lost here.
//
// Two tasks: the handler (Handle, on its caller's task) decides which samples may be explained
// and offers them, without waiting, to the explain worker (explainSamples) over a queue of 5;
// every other sample goes straight to the output queue. The worker starts idle and explains only
// after it got true on the explain-enable queue (the entry gives it once the status workers run).
// Both send to the same output queue.
//
// Queries and databases that fail in ways that will not improve are remembered in fixed-size
// probabilistic sets (prob_set.h), so that they are not explained again: a database that refused
// with "unauthorized" for an hour, a rejected query for as long as the set remembers it.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "config/agent_options.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/command_runner.h"
#include "health/features.h"
#include "metrics/sample.h"
#include "samples/prob_set.h"

namespace kx::samples {

// The two errors the explain step gives for what must not be retried.
inline constexpr std::string_view kErrRejectedQuery = "blacklisted database or query";
inline constexpr std::string_view kErrRejectedDb = "unauthorized (db)";

// What the explain step needs from the server.
class ExplainConn {
 public:
  virtual ~ExplainConn() = default;

  // The server's reply to cmd on database db, a refusal (ok: 0) included; an error only when no
  // reply came (network, selection, no connection).
  virtual Result<db::Bson> RunCommand(const std::string& db, const bson_t* cmd) = 0;

  struct Indexes {
    std::vector<db::Bson> docs;
    Error list_err;  // the listing could not start
    Error get_err;   // the listing failed while its documents were read
  };
  // The index documents of db.coll, listed with a server time limit of one second.
  virtual Indexes ListIndexes(const std::string& db, const std::string& coll) = 0;
};

// The production connection: the agent's shared command runner. It is read at each call, so it
// may be bound after the handler starts (the worker's first call comes after the explain
// go-ahead, which follows the binding).
class RunnerConn final : public ExplainConn {
 public:
  explicit RunnerConn(const db::MongoDBConnector* runner) : runner_(runner) {}
  Result<db::Bson> RunCommand(const std::string& db, const bson_t* cmd) override;
  Indexes ListIndexes(const std::string& db, const std::string& coll) override;

 private:
  const db::MongoDBConnector* runner_;
};

// One candidate index field and how much an index on it would help.
struct IndexProp {
  std::string field;
  int desirability = 0;
  bool operator==(const IndexProp&) const = default;
};

// The desirability of a query operator: "$eq" 3, "$in" 2, the four ranges 1, others 0.
int OperatorDesirability(std::string_view op);

// parsedQuery with every "$and" whose value became empty dropped, recursively.
db::Bson SimplifyParsedQuery(const bson_t* parsed);
// The candidate fields of a (simplified) parsed query; none when no index can be suggested.
std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const bson_t* doc);
// The suggested index fields, most desirable first (exactly {"_id"} when that is the answer).
std::vector<std::string> GetPlanIndex(const std::vector<IndexProp>& candidates);

// Whether the listed indexes cover the suggestion: some index's fields start with the suggested
// ones (after dropping a leading "$hashed:" and "-" on both sides). *reportable becomes false when
// an index has a key that is not a non-empty document (the comparison stops there).
bool IndexesCover(const std::vector<std::string>& suggestion, const std::vector<db::Bson>& indexes,
                  bool* reportable);

// The plan walk's verdict: a collection scan was seen and no index use.
bool PlanScansCollection(const bson_t* plan);

// A document (or any value) as JSON, keys in document order; types without a JSON form use the
// relaxed extended JSON form ({"$oid": ...}, {"$date": ...}).
std::string BsonToJsonText(const bson_t* doc);

struct ExplainResult {
  std::string plan;       // the plan object as JSON text; empty when the text is restricted
  bool no_index = false;  // the plan insight: a collection scan without an index
  Error err;
};

// The explained set, the rejected-query set and the rejected-database map, and the explain step
// itself. Shared by the handler and the worker: the handler uses CanExplain, the worker the rest.
class Explainer {
 public:
  // capacity: option "max-sample-slots", the size of both query sets.
  Explainer(uint64_t capacity, std::shared_ptr<ExplainConn> conn, Clock& clock);

  // Whether a sample of query id with this text may be explained; remembers the answer.
  bool CanExplain(std::string_view text, uint64_t id);

  ExplainResult ExplainQuery(uint64_t id, std::string_view text, std::string_view raw,
                             const std::string& database, std::string collection, bool find,
                             bool text_restricted);

  // The worker's part for one sample: explains it when it should be, sets its plan, and fills
  // *no_index when the plan scans the collection. True when the explain succeeded.
  bool ExplainSample(api::QuerySample& sample, bool text_restricted, bool* no_index);

  ProbSet& explained() { return explained_; }
  ProbSet& rejected_queries() { return rejected_; }
  // The time the database was rejected at (Unix seconds), when the map holds it.
  std::optional<uint32_t> RejectedDatabaseTime(const std::string& database) const;

 private:
  ExplainResult Reject(uint64_t id);

  ProbSet explained_;
  ProbSet rejected_;
  ProbMap rejected_dbs_;
  std::shared_ptr<ExplainConn> conn_;
  Clock& clock_;
};

struct HandleOptions {
  uint64_t host_id = 0;
  uint64_t max_sample_slots = 7500;
  // Option "disable-sampling-text" on, or option "query-comment-pattern" not empty: plans are not
  // attached (the plan can carry the query's values), the metrics still go out.
  bool text_restricted = false;
  Clock* clock = &Clock::Real();
  std::shared_ptr<ExplainConn> conn;

  // host_id, max_sample_slots and text_restricted from the agent's options.
  static HandleOptions FromConfig(const config::AgentOptions& o);
};

// Runs the handler until in is closed and the worker has ended. explain_en: the explain
// go-ahead; in: raw samples; out: samples for the sender; out_samples: the "no_index" metrics;
// events: not used; feature: "Explain Query Samples", set Ok at every successful explain.
void Handle(const ChanPtr<bool>& explain_en, const ChanPtr<api::QuerySamplePtr>& in,
            const ChanPtr<api::QuerySamplePtr>& out, const ChanPtr<metrics::Sample>& out_samples,
            const ChanPtr<api::Event>& events, const health::FeaturePtr& feature,
            const HandleOptions& opts);

// Whether the handler may offer a sample to the worker at all (before CanExplain): a database
// name without quotes, backslash, ".", ";" or blanks, not truncated, no sample error, some text.
bool Eligible(const api::QuerySample& s);

}  // namespace kx::samples
