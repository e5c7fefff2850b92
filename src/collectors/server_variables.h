// Server variables: the getVariables worker reads slowly changing facts about the server (build
// information, its own member name and, on the primary, the replica-set description) as a map
// from text to text and queues it for the variables sender, which reports changes to the service.
//
// It collects at the first tick and then whenever the tick's Unix second is a multiple of
// "update-variables", so every agent collects at the same wall-clock seconds. A failed collection
// sends nothing for that interval; its error goes through a repeated-error filter and the
// worker's session copy is refreshed.
//
// The replica-set map is reported directly for the replica set's own service identifier, found in
// the cluster-name cache. Nothing in this agent fills that cache, so on its own the map is built
// and then left out; the cache is the seam for a caller that knows the identifiers.
//
// Decoding never fails: missing or mistyped fields read as zero, empty or false.
//
// Thread-safety: the worker owns its session copy and last-reported map; the cluster-name cache
// has its own lock.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/collector.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/session.h"

namespace kx::collectors {

// The canonical name of a host, without trailing dots (the system resolver by default).
using CnameLookup = std::function<Result<std::string>(const std::string& host)>;
Result<std::string> LookupCNAME(const std::string& host);

// Whether host is an alias: a literal IP address is not (and is not looked up); otherwise its
// canonical name differs from host. A lookup error comes with the result.
std::pair<bool, Error> IsCname(const std::string& host, const CnameLookup& lookup = LookupCNAME);

struct BuildInfo {
  std::string Version;
  std::vector<int64_t> VersionArray;
  int64_t Bits = 0;
  int64_t MaxBsonObjectSize = 0;
  int64_t Ok = 0;

  // "version", "bits" and "max_bson_object_size".
  void LoadToMap(Vars& vars) const;
};

struct ReplSetStatusMember {
  int64_t ID = 0;
  std::string Name;
  int64_t Health = 0;
  int64_t State = 0;
  std::string StateStr;
  int64_t Uptime = 0;  // not written to JSON
  bool Self = false;
};

struct ReplSetStatus {
  std::string Set;
  std::optional<TimePoint> Date;  // not written to JSON
  int64_t MyState = 0;
  int64_t Term = 0;
  int64_t HeartbeatIntervalMillis = 0;
  std::vector<ReplSetStatusMember> Members;
  bool HasMembers = false;  // an absent list is written as null, an empty one as []
  int64_t Ok = 0;

  // The compact JSON text, fields in the record's order.
  Result<std::string> JSON() const;
  // "repl_set_status" (left out, with a warning, when it cannot be encoded) and "repl_set_name".
  void LoadToMap(Vars& vars) const;
};

// Maps from text to any value are kept as their JSON text (keys sorted; "null" when absent).
struct ReplSetConfigMember {
  int64_t ID = 0;
  std::string Host;  // "host:port"
  bool ArbiterOnly = false;
  bool BuildIndexes = false;
  bool Hidden = false;
  int64_t Priority = 0;
  std::string Tags = "null";
  int64_t SlaveDelay = 0;
  int64_t Votes = 0;
};

struct ReplSetSettings {
  bool ChainingAllowed = false;
  int64_t HeartbeatIntervalMillis = 0;
  int64_t HeartbeatTimeoutSecs = 0;
  int64_t ElectionTimeoutMillis = 0;
  int64_t CatchUpTimeoutMillis = 0;
  std::string GetLastErrorModes = "null";
  std::string GetLastErrorDefaults = "null";
  std::string ReplicaSetId;  // the object identifier's hexadecimal digits ("" when absent)
};

struct ReplSetConfig {
  std::string ID;
  int64_t Version = 0;
  int64_t ProtocolVersion = 0;
  bool WriteConcernMajorityJournalDefault = false;
  bool Configsvr = false;
  std::vector<ReplSetConfigMember> Members;
  bool HasMembers = false;
  ReplSetSettings Settings;

  Result<std::string> JSON() const;
  // "repl_set_members_count", "repl_set_config" (left out, with a warning, when it cannot be
  // encoded) and "repl_set_member_<id>_is_cname" for each member whose host splits and resolves.
  void LoadToMap(Vars& vars, const CnameLookup& lookup = LookupCNAME) const;
};

BuildInfo DecodeBuildInfo(const bson_t* reply);
ReplSetStatus DecodeReplSetStatus(const bson_t* reply);
// The "config" sub-document of a replSetGetConfig reply; its "ok" goes to *ok when given.
ReplSetConfig DecodeReplSetConfig(const bson_t* reply, int64_t* ok = nullptr);

// The readers: "error running buildInfo, ok=%d" (and the like) when the reply's ok is not 1.
[[nodiscard]] Result<BuildInfo> ReadBuildInfo(db::SessionCopy& session);
[[nodiscard]] Result<ReplSetStatus> ReadReplSetStatus(db::SessionCopy& session);
[[nodiscard]] Result<ReplSetConfig> ReadReplSetConfig(db::SessionCopy& session);

// Replica-set name -> the service's identifier of that replica set.
class ClusterNameIDCache {
 public:
  std::pair<uint64_t, bool> GetID(const std::string& name) const;
  void Set(const std::string& name, uint64_t id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> ids_;
};

// The process-wide cache, empty at start.
ClusterNameIDCache& ClusterNameIDs();

struct VariablesResult {
  Vars host;
  std::optional<Vars> repl_set;  // only on the primary
};

// One collection: buildInfo, replSetGetStatus and, on the primary, replSetGetConfig. Fails with
// "build info: %s" or "replSetStatus: %s"; a failing configuration, encoding or name lookup only
// leaves the affected replica-set variables out.
Result<VariablesResult> CollectVariables(db::SessionCopy& session,
                                         const CnameLookup& lookup = LookupCNAME);

// Reports replica-set variables for a replica set's service identifier.
using ReplSetReporter = std::function<Error(uint64_t id, const Vars& vars)>;

struct VariablesOptions {
  int64_t update_variables = 15;  // "update-variables", whole seconds
  Clock* clock = &Clock::Real();
  CnameLookup lookup = LookupCNAME;
  ClusterNameIDCache* clusters = nullptr;  // ClusterNameIDs() when null
  ReplSetReporter report;                  // none: replica-set variables are never reported
  // Told the time of the next collection, so the ticks before it need not wake the worker.
  std::function<void(TimePoint)> skip_ticks_until;
};

// The collection period in whole seconds: 0 is taken as 1 (a modulo by 0 has no schedule) and a
// negative value as its magnitude.
int64_t VariablesPeriod(int64_t update_variables);

// Runs until ticks is closed; blocks while the variables queue is full.
void GetVariables(const VariablesOptions& opts, ChanPtr<Vars> variables, ChanPtr<TimePoint> ticks,
                  db::SessionPtr session);

// The getVariables row of the entry.
class ServerVariablesCollector final : public Collector {
 public:
  explicit ServerVariablesCollector(ReplSetReporter report = nullptr)
      : report_(std::move(report)) {}
  void Run(CollectorContext& ctx, const Ticks& ticks) override;

 private:
  ReplSetReporter report_;
};

}  // namespace kx::collectors
