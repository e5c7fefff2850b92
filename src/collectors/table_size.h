// Collection sizes: how large the server's databases and collections are, reported as gauges
// under "host.tables." and "host.dbs.", only for the largest ones by each figure.
//
// A server can hold tens of thousands of collections, so the work is a pipeline of three paced
// stages, each a task of its own under the robust runner:
//
//   genDatabaseList  every database-list tick: listDatabases -> the set of database names
//        | (hand-over queue, capacity 1)
//   genTableList     every collection-list tick: the namespaces of every known collection, and
//        |           between ticks the collection lists of the 20 least recently listed databases
//        | (hand-over queue, capacity 1)
//   genTableData     every base tick: one collStats for the least recently measured collection,
//                    and one Sample of the top-N collections and databases by each figure
//
// A stage that ends (privileges missing, a request slower than 2 seconds on average, more than
// 50000 collections, its ticks closed) ends all three: it unsubscribes its own ticks, then all
// three, then closes both hand-over queues, so that a stage blocked handing a set to the stage
// below it is released (its send fails) instead of waiting for ever.
//
// Database figures are sums over their collections, reported only once every tracked collection
// has been measured; a database's average document size is its data size over its document count.
//
// Thread-safety: each stage owns its maps and lists; the stages share only the queues.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collector.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/format.h"
#include "core/ticker.h"
#include "core/ts.h"
#include "db/command_runner.h"
#include "metrics/sample.h"
#include "proc/robustly.h"

namespace kx::collectors {

struct Namespace {
  std::string database;
  std::string table;  // empty for a whole database
  auto operator<=>(const Namespace&) const = default;
};

struct TableData {
  double count = 0;
  double size = 0;
  double avg_obj_size = 0;
  double storage_size = 0;
  double index_count = 0;
  double total_index_size = 0;
};

struct TableWork {
  Namespace ns;
  int64_t updated = 0;  // the stage's tick count at the last request; 0: never
  TableData data;
};

struct DatabaseWork {
  std::string database;
  int64_t updated = 0;
  std::vector<std::string> tables;
};

struct CollectionStatsResponse {
  int64_t Ok = 0;
  double Count = 0, Size = 0, AvgObjSize = 0, StorageSize = 0, IndexCount = 0, TotalIndexSize = 0;
};

// Go's %v forms: {{shop orders} 3 {10 2048 204.8 4096 1 512}}.
FmtArg ToFmtArg(const Namespace& ns);
FmtArg ToFmtArg(const TableWork& w);

CollectionStatsResponse DecodeCollStats(const bson_t* reply);

// The "name" of each document of a listDatabases reply's "databases", in the reply's order.
std::vector<std::string> DecodeDatabaseNames(const bson_t* reply);
// The "name" of one listCollections cursor document; none when it has no text name.
std::optional<std::string> DecodeCollectionName(const bson_t* doc);

// The names of a listDatabases reply kept for listing: white space trimmed, "", "admin",
// "config", "local" and "system" (in any letter case) left out.
std::set<std::string> KeptDatabaseNames(const std::vector<std::string>& names);
// Whether a collection is never measured: its name begins with "system." in any letter case.
bool IsSystemCollection(const std::string& name);

// The databases to list next: ordered by updated, then name, the first limit of them.
std::vector<std::string> RankDatabases(const std::map<std::string, DatabaseWork>& dbs,
                                       size_t limit);
// The tracked collections, ordered by namespace (one database's collections are neighbours).
using TableList = std::vector<TableWork>;

// rankLimit: the collections to measure next, ordered by updated, then database, then name.
std::vector<Namespace> RankLimit(const TableList& tables, size_t limit);

// getObjectsToSample: the measured records grouped by metric name (figures summed), and of those
// the top n by each figure; at most 6 n records, in no fixed order. Each record's namespace is
// the pair of metric-name components.
std::vector<TableWork> GetObjectsToSample(const std::vector<const TableWork*>& records, size_t n,
                                          bool digest_numbers);
// tablesDataToDbs: one record per database once every collection was measured, else none.
std::vector<TableWork> TablesDataToDbs(const TableList& tables);

// The seven gauges of one record under prefix ("host.tables.shop_users").
void AddObjectSizeMetrics(metrics::Sample& sample, const std::string& prefix, const TableData& d);
std::string TableMetricPrefix(const Namespace& components);
std::string DatabaseMetricPrefix(const Namespace& components);

// The server operations of the collector (the command runner's by default).
struct SizeSource {
  std::function<Result<std::vector<std::string>>()> list_databases;
  std::function<Result<std::vector<std::string>>(const std::string& db)> list_collections;
  std::function<Result<CollectionStatsResponse>(const Namespace& ns)> coll_stats;
};
SizeSource RunnerSizeSource(db::MongoDBConnector runner);

struct TableSizeOptions {
  uint64_t host_id = 0;
  size_t top_table_limit = 50;   // "top-table-limit"
  size_t top_schema_limit = 50;  // "top-schema-limit"
  bool digest_metrics = true;    // "digest-metrics"
  bool force = false;            // "enable-tablesize" is "true": no 50000-collection guard
  size_t databases_per_tick = 20;
  size_t tables_per_tick = 1;
  size_t max_tables = 50000;
  SizeSource source;
  Clock* clock = &Clock::Real();   // the action timers'
  std::function<bool()> is_alive;  // IsAlive by default
  proc::RunOptions robust;
};

// The metric-name components of the tracked collections and their grouping by metric name
// (names that differ only in what the naming removes share one), made again only when the
// tracked set changes. comps and group_of follow the order of the stage's list of collections;
// keys point into comps.
using GroupKey = std::pair<std::string_view, std::string_view>;
struct TableGroups {
  std::vector<Namespace> comps;
  std::vector<uint32_t> group_of;
  std::vector<GroupKey> keys;
  std::vector<uint32_t> rank;  // each group's place in name order
  // The same for the databases, in the list's order.
  std::vector<Namespace> db_comps;
  std::vector<uint32_t> db_group_of;
  std::vector<GroupKey> db_keys;
  std::vector<uint32_t> db_rank;
  bool digest_numbers = true;  // option "digest-metrics", for the components of new names

  // Numbers the groups of comps, and of the databases of works, which comps follows (after
  // every change of comps).
  void Regroup(const TableList& works);
};

// The Sample of one statistics tick at ts: the top collections by each figure and, once every
// collection was measured, the top databases; none when nothing was measured yet. groups follows
// works.
std::optional<metrics::Sample> BuildSizeSample(const TableList& works, const TableGroups& groups,
                                               const TableSizeOptions& opts, Ts ts);

// The three stages; each returns when it ends. Exposed for tests; GetTableData runs them.
using NameSet = std::set<std::string>;
using NamespaceSet = std::set<Namespace>;
void GenDatabaseList(const TableSizeOptions& opts, const ChanPtr<NameSet>& databases,
                     const Ticks& ticks);
void GenTableList(const TableSizeOptions& opts, const ChanPtr<NameSet>& databases,
                  const ChanPtr<NamespaceSet>& tables, const Ticks& ticks);
void GenTableData(const TableSizeOptions& opts, const ChanPtr<NamespaceSet>& tables,
                  const ChanPtr<metrics::Sample>& out_samples, const Ticks& ticks);

// Subscribes "genDatabaseList", "genTableList" and "genTableData" to the three tickers, starts
// the three stages and returns at once. done, when given, is closed once all three have ended.
void GetTableData(TableSizeOptions opts, ChanPtr<metrics::Sample> out_samples,
                  const TickerPtr& databases_ticker, const TickerPtr& tables_ticker,
                  const TickerPtr& base_ticker, SignalPtr done = nullptr);

}  // namespace kx::collectors
