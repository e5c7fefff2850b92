// The current-operations collector (getProcesslist): once per tick it lists every operation the
// server runs ($currentOp with all users and idle connections), gives each identifiable query its
// 64-bit identifier, and turns the list into per-caller, per-user, per-query, per-operation-type
// and per-lock gauges under "mongo.processlist." (with per-family totals under
// "mongo.totals.processlist."). On the same pass it offers every identified query's digest text to
// the digest queue, and raises one "Long Running Query" event per connection whose operation
// outlives the threshold (again only after that connection went back under it).
//
// A pass is split so that each piece can be driven without a server: DecodeInProgress reads one
// $currentOp document, IdentifyQuery derives the digest text and identifier, and Processlist
// aggregates a pass and writes its sample. GetProcesslist is the worker around them.
//
// Bad input: every field may be missing, of another BSON type (it then reads as zero or empty) or
// huge; the digest text never grows past the parser's digest length limit. Only a corrupt document
// (lengths that do not add up, see core/bson_reader.h) is undecodable; it is logged and skipped.
//
// Thread-safety: one worker owns its Processlist; the queues, the digest queue and the command
// runner it writes to are safe to share.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "collectors/collector.h"
#include "core/bson_reader.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/command_runner.h"
#include "metrics/sample.h"
#include "proc/checkin_registry.h"
#include "query/parse_bson.h"

namespace kx::query {
class DigestSink;
}

namespace kx::collectors {

struct LockCountData {
  int64_t SmallR = 0, BigR = 0, SmallW = 0, BigW = 0;  // "r", "R", "w", "W"
};
struct LockStatsMetrics {
  LockCountData AcquireCount, AcquireWaitCount, DeadlockCount, TimeAcquiringMicros;
};
struct PlLockStatsData {
  LockStatsMetrics Global, MMAPV1Journal, Database, Collection, Metadata, Oplog, Mutex,
      ParallelBatchWriterMode, ReplicationStateTransition;
  // The lock wait of the operation: timeAcquiringMicros (r, R, w, W) over all nine resources.
  int64_t LockTimeSum() const;
};
// Texts, like documents, are borrowed from the reply (see DocView).
struct PlLocksData {
  std::string_view Global, MMAPV1Journal, Database, Collection, Metadata, OpLog;
};
struct PlUsers {
  std::string_view User, Db;
};
struct ProgressData {
  int64_t Done = 0, Total = 0;
};

// A document value borrowed from the $currentOp reply it was decoded from: valid only as long as
// that document is. Empty when the field is missing, not a document, or has no element.
using DocView = BsonBytes;

// One operation as the server reports it; its texts and documents are borrowed from the
// $currentOp document it was decoded from.
struct InProgressData {
  bool Active = false;
  int64_t ConnectionID = 0;
  int64_t SecsRunning = 0;
  int64_t MicroSecsRunning = 0;
  std::string_view Op;
  std::string_view Ns;
  DocView Query;
  DocView Command;
  std::string_view PlanSummary;
  PlLocksData Locks;
  bool WaitingForLock = false;
  std::string_view Client;
  std::vector<PlUsers> EffectiveUsers;
  ProgressData Progress;
  bool KillPending = false;
  int64_t NumYields = 0;
  bool FsyncLock = false;
  PlLockStatsData LockStats;
};

// Decodes doc into out (reset first, its storage reused). Missing or mistyped fields read as
// zero or empty; only a corrupt document fails, with the offset where libbson stopped.
[[nodiscard]] Error DecodeInProgress(const bson_t* doc, InProgressData& out);

// "shared", "exclusive", "intent_shared" or "intent_exclusive" for the one-character modes "R",
// "W", "r" and "w"; empty (no member) for anything else, "IS" included.
std::string_view LockModeName(std::string_view mode);

// Hashes texts of any form alike, so that members are found by a borrowed name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What identifying a query needs besides the operation: the digest text buffer and the parser's
// result, reused from one operation to the next.
struct QueryScratch {
  query::ParserOptions parser;  // "max-digest-length", "tag-delimiters"
  std::string digest;
  query::ParseResult parsed;
  // Identifiers of recent digest texts: most operations of a pass share a few texts, and a
  // lookup costs a fraction of the MD5 digest. Emptied when it reaches kMaxIds.
  static constexpr size_t kMaxIds = 4096;
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> ids;
};

// Derives the digest text (into scratch.digest) and the query identifier of an active operation;
// false when it cannot be identified: a namespace without exactly one dot, a "remove" without
// "q", a document the parser refuses, or an empty digest text.
bool IdentifyQuery(const InProgressData& op, QueryScratch& scratch, uint64_t& id);

// The seven counters of one member of one family.
struct FamilyData {
  int64_t count = 0, active = 0, unknown = 0, blocked = 0, collscan = 0, time_us = 0,
          lock_time_us = 0;
  bool operator==(const FamilyData&) const = default;
};

// Member name to its counters; member names are scrubbed metric-name components.
using FamilyMembers = std::unordered_map<std::string, FamilyData, NameHash, std::equal_to<>>;
// Family name ("callers", "users", "query", "op", "lock.collection", ...) to its members.
using Aggregations = std::map<std::string, FamilyMembers>;

// Adds op to member of family: nothing for an empty member name; unknown ones count only as
// unknown, active ones add their running and lock-wait times.
void AddProcess(Aggregations& aggs, const std::string& family, bool unknown,
                std::string_view member, const InProgressData& op);

// Writes the gauges of every family member under prefix ("mongo.processlist.") and the per-family
// totals under "mongo.totals.processlist." into sample.
void AddCurrentOpMetrics(metrics::Sample& sample, const Aggregations& aggs,
                         const std::string& prefix);

// The counters of one pass.
struct PassTotals {
  int64_t inprog = 0, active = 0, inactive = 0, unknown = 0, internal = 0, blocked = 0,
          collscan = 0;
};

struct ProcesslistOptions {
  uint64_t host_id = 0;
  // "long-running-event-threshold"; 0 or less: no events.
  Duration long_running_threshold{};
  Clock* clock = &Clock::Real();
  query::ParserOptions parser;  // the texts it refers to outlive the worker
};

// The state of the worker: one pass at a time (BeginPass, AddDocument for each document,
// FinishPass), and the connections already reported as long-running, kept across passes.
class Processlist {
 public:
  // digests and events may be null: no digests offered, no events raised.
  Processlist(ProcesslistOptions opts, query::DigestSink* digests, ChanPtr<api::Event> events);

  void BeginPass();
  // Decodes and adds one document; a corrupt one is logged and skipped.
  void AddDocument(const bson_t* doc);
  // Adds one decoded operation.
  void AddOperation(const InProgressData& op);
  // After the last document: false when the pass saw no operation (nothing to report). Otherwise
  // fills sample with the pass's gauges stamped ts, and forgets the reported connections that no
  // longer run long.
  bool FinishPass(Ts ts, metrics::Sample& sample);

  const PassTotals& totals() const { return totals_; }
  const Aggregations& aggregations() const { return aggs_; }
  const std::set<int64_t>& reported() const { return reported_; }

 private:
  // The families an operation may be added to, in a fixed order, created on first use.
  enum FamilySlot { kCallers, kUsers, kQuery, kOp, kLockFirst, kSlots = kLockFirst + 6 };
  FamilyMembers& Family(int slot);
  // The counters of member in the family of slot; null for a name that scrubs to nothing.
  FamilyData* Member(int slot, std::string_view member);
  void AddTo(int slot, bool unknown, std::string_view member, const InProgressData& op);
  void CheckLongRunning(const InProgressData& op, uint64_t id);

  ProcesslistOptions opts_;
  query::DigestSink* digests_;
  ChanPtr<api::Event> events_;
  std::set<int64_t> reported_;

  // Per pass.
  Aggregations aggs_;
  PassTotals totals_;
  std::set<int64_t> long_running_;
  InProgressData op_;
  QueryScratch scratch_;
  api::Query offer_;
  FamilyMembers* families_[kSlots] = {};
  // Per family, the members by the names the server wrote (unscrubbed).
  std::unordered_map<std::string, FamilyData*, NameHash, std::equal_to<>> raw_[kSlots];
  // Per lock family, the members of the four modes.
  FamilyData* locks_[6][4] = {};
};

// The command of every pass: {aggregate: 1, pipeline: [{$currentOp: {allUsers: true,
// idleConnections: true}}], cursor: {}}.
const bson_t* CurrentOpCommand();

// How many operations each getMore of a pass asks for. Left to the server, a batch is up to
// 16 MB, and the driver spends several times longer on one such reply than on the same
// operations in batches of this size (and holds the whole reply twice).
inline constexpr int kCurrentOpBatchSize = 1000;

// The cursor options of every pass: {batchSize: kCurrentOpBatchSize}.
const bson_t* CurrentOpCursorOptions();

// The worker: one pass per tick through conn's cursor command on the default database, until
// ticks closes or the server refuses the command for good ("unauthorized", "no such command").
void GetProcesslist(const ProcesslistOptions& opts, const ChanPtr<metrics::Sample>& out_samples,
                    const Ticks& ticks, query::DigestSink* digests,
                    const ChanPtr<api::Event>& events, proc::State& task,
                    const db::MongoDBConnector& conn);

// The getProcesslist row of the entry.
class CurrentOpsCollector final : public Collector {
 public:
  void Run(CollectorContext& ctx, const Ticks& ticks) override;
};

}  // namespace kx::collectors
