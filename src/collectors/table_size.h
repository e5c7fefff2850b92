// Collection sizes: how large the server's databases and collections are, reported as gauges
// under "host.tables." and "host.dbs.", only for the largest ones by each figure.
//
// A server can hold tens of thousands of collections, so the work is a pipeline of three paced
// stages, each a task of its own under the robust runner:
//
//   genDatabaseList  every database-list tick: listDatabases -> the set of database names
//        | (hand-over queue, capacity 1)
//   genTableList     every collection-list tick: the namespaces of every known collection (when
//        |           they changed), and between ticks the collection lists of the 20 least
//        |           recently listed databases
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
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
  std::vector<std::string> tables;  // in name order
  uint64_t listed = 0;              // ListFingerprint of the last list, as the server gave it
};

// A fingerprint of a list of names in its order (64-bit FNV-1a over the names, each ended by a
// zero byte, which no collection name holds): a listing whose fingerprint is the last one's is
// the same list, and needs no sorting and no new set of namespaces.
uint64_t ListFingerprint(const std::vector<std::string>& names);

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
// tracked set changes, and the buffers of the per-tick ranking, reused from tick to tick.
//
// Kept compact for tens of thousands of collections: a database component once per distinct
// component, the collection components in one character buffer, and groups numbered in name
// order, so that a group's number is its place for ties.
class NamespaceSet;
class TableGroups {
 public:
  bool digest_numbers = true;  // option "digest-metrics", for the components

  // Names the collections of names (after every change of the tracked set).
  void Regroup(const NamespaceSet& names);

  size_t size() const { return group_of_.size(); }
  size_t groups() const { return group_first_.size(); }
  size_t databases() const { return db_group_of_.size(); }
  size_t database_groups() const { return db_comps_.size(); }
  // The group of the i-th collection of the names, and a group's components.
  uint32_t GroupOf(size_t i) const { return group_of_[i]; }
  Namespace Components(uint32_t group) const;
  uint32_t FirstOf(uint32_t group) const { return group_first_[group]; }
  // The group of the database of the d-th run of the names, and a group's component.
  uint32_t DatabaseGroupOf(size_t d) const { return db_group_of_[d]; }
  const std::string& DatabaseComponent(uint32_t group) const { return db_comps_[group]; }

  // Per tick: the figures summed per group, and the chosen groups.
  struct Sums {
    TableData data;
    int64_t updated = 0;  // 0: no member measured yet
  };
  mutable std::vector<Sums> sums;
  mutable std::vector<Sums> db_runs;
  mutable std::vector<uint32_t> top[6];
  mutable std::vector<uint32_t> chosen;

 private:
  std::string_view TableComponent(size_t i) const {
    return std::string_view(chars_).substr(table_at_[i], table_at_[i + 1] - table_at_[i]);
  }

  std::vector<std::string> db_comps_;  // distinct, in name order
  std::vector<uint32_t> db_of_;        // per collection: its database component
  std::string chars_;                  // the collection components, one after another
  std::vector<uint32_t> table_at_;     // per collection: where its component starts (and ends)
  std::vector<uint32_t> group_of_;     // per collection
  std::vector<uint32_t> group_first_;  // per group: a collection of it
  std::vector<uint32_t> db_group_of_;  // per database run of the list
};

// The set of database names the database-list stage hands down.
using NameSet = std::set<std::string>;

// The ordered set of namespaces the collection-list stage hands to the statistics stage every
// tick. It holds every tracked collection (tens of thousands), so it is stored compactly: each
// database name once, the collection names one after another in one buffer, and per namespace
// twelve bytes, instead of a tree node and two strings each. Filled in order (as the stage does),
// an insertion is an append; out of order it is a binary search and a shift.
class NamespaceSet {
 public:
  using value_type = Namespace;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Namespace;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Namespace;
    const_iterator() = default;
    const_iterator(const NamespaceSet* set, size_t i) : set_(set), i_(i) {}
    Namespace operator*() const { return set_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const NamespaceSet* set_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  NamespaceSet() = default;
  NamespaceSet(std::initializer_list<Namespace> list) {
    for (const Namespace& ns : list) insert(ns);
  }

  // Adds the namespace unless it is present; false when it was.
  bool insert(const Namespace& ns) { return insert(ns.database, ns.table); }
  bool insert(std::string_view database, std::string_view table);

  // Room for namespaces whose collection names have chars bytes in all, so that filling the set
  // moves nothing.
  void reserve(size_t namespaces, size_t chars) {
    entries_.reserve(namespaces);
    chars_.reserve(chars);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The i-th namespace in order, without copies, and as a record.
  std::string_view database(size_t i) const { return dbs_[entries_[i].db]; }
  std::string_view table(size_t i) const {
    return std::string_view(chars_).substr(entries_[i].at, entries_[i].len);
  }
  Namespace at(size_t i) const { return {std::string(database(i)), std::string(table(i))}; }
  // Equal for two namespaces of one database.
  uint32_t database_index(size_t i) const { return entries_[i].db; }
  // The place of a namespace, or npos.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find(std::string_view database, std::string_view table) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

  bool operator==(const NamespaceSet& o) const;

 private:
  struct Entry {
    uint32_t db;  // index into dbs_
    uint32_t at;  // the collection name in chars_
    uint32_t len;
  };
  uint32_t DatabaseIndex(std::string_view database);
  // The first place whose namespace is not less than the given one.
  size_t LowerBound(std::string_view database, std::string_view table) const;

  std::vector<std::string> dbs_;  // in order of first insertion
  std::string chars_;
  std::vector<Entry> entries_;  // in namespace order
};

// What the statistics stage tracks: the last set of namespaces it was handed and, in the same
// order, each collection's last request and figures (a tableWork without its names).
struct TableStats {
  int64_t updated = 0;
  TableData data;
};
struct TrackedTables {
  NamespaceSet names;
  std::vector<TableStats> stats;
  size_t size() const { return stats.size(); }
  TableWork Work(size_t i) const { return TableWork{names.at(i), stats[i].updated, stats[i].data}; }
};
// rankLimit over the tracked collections.
std::vector<Namespace> RankLimit(const TrackedTables& tables, size_t limit);

// The Sample of one statistics tick at ts: the top collections by each figure and, once every
// collection was measured, the top databases; none when nothing was measured yet. groups follows
// tables; its buffers are reused.
std::optional<metrics::Sample> BuildSizeSample(const TrackedTables& tables,
                                               const TableGroups& groups,
                                               const TableSizeOptions& opts, Ts ts);

// The three stages; each returns when it ends. Exposed for tests; GetTableData runs them.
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
