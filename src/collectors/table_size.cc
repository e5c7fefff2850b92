#include "collectors/table_size.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/liveness.h"
#include "core/task.h"
#include "core/ts.h"
#include "health/action_timer.h"
#include "log/log.h"
#include "proc/checkin_registry.h"

namespace kx::collectors {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Unauthorized(const Error& err) {
  return Lower(err.Message()).find("unauthorized") != std::string::npos;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

double Num(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_double(&it) : 0;
}

using Getter = double (*)(const TableData&);
constexpr Getter kFigures[] = {
    [](const TableData& d) { return d.count; },             // getCount
    [](const TableData& d) { return d.index_count; },       // getIndexCount
    [](const TableData& d) { return d.size; },              // getSize
    [](const TableData& d) { return d.avg_obj_size; },      // getAvgObjSize
    [](const TableData& d) { return d.storage_size; },      // getStorageSize
    [](const TableData& d) { return d.total_index_size; },  // getTotalIndexSize
};

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    size_t a = std::hash<std::string_view>()(p.first);
    return a ^
           (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

const TableWork& Deref(const TableWork& w) { return w; }
const TableWork& Deref(const TableWork* w) { return *w; }

// Numbers the distinct component pairs in order of first appearance.
template <typename It, typename Comp>
void AssignGroups(It begin, It end, Comp comp_of, std::vector<uint32_t>& group_of,
                  std::vector<GroupKey>& keys, std::vector<uint32_t>& rank) {
  group_of.clear();
  keys.clear();
  std::unordered_map<GroupKey, uint32_t, PairHash> index;
  for (It it = begin; it != end; ++it) {
    const Namespace& c = comp_of(*it);
    GroupKey key{c.database, c.table};
    auto [pos, added] = index.try_emplace(key, static_cast<uint32_t>(keys.size()));
    if (added) keys.push_back(key);
    group_of.push_back(pos->second);
  }
  // Each group's place in name order, so that ties on a figure compare two numbers.
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  rank.assign(keys.size(), 0);
  for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
}

// Groups the measured records by their components (figures summed, the first record's average
// document size kept) and returns the union of the top n groups by each figure. records[i] is
// in group group_of[i].
template <typename Records>
std::vector<TableWork> TopGroups(const Records& records, const std::vector<uint32_t>& group_of,
                                 const std::vector<GroupKey>& keys,
                                 const std::vector<uint32_t>& rank, size_t n) {
  struct Group {
    TableData data;
    int64_t updated = 0;
    bool seen = false;
  };
  std::vector<Group> groups(keys.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const TableWork& w = Deref(records[i]);
    if (w.updated == 0) continue;
    Group& g = groups[group_of[i]];
    if (!g.seen) {
      g.seen = true;
      g.data = w.data;
      g.updated = w.updated;
      continue;
    }
    g.data.count += w.data.count;
    g.data.size += w.data.size;
    g.data.storage_size += w.data.storage_size;
    g.data.index_count += w.data.index_count;
    g.data.total_index_size += w.data.total_index_size;
    g.updated = std::max(g.updated, w.updated);
  }
  if (n == 0) return {};
  // getTopN per figure: kept sorted and bounded while filled (binary search, then a shift).
  std::vector<char> chosen(groups.size(), 0);
  std::vector<uint32_t> top;
  top.reserve(n + 1);
  for (Getter get : kFigures) {
    top.clear();
    auto before = [&](uint32_t a, uint32_t b) {  // a ranks before b
      double va = get(groups[a].data), vb = get(groups[b].data);
      if (va != vb) return va > vb;
      return rank[a] < rank[b];
    };
    for (uint32_t i = 0; i < groups.size(); ++i) {
      if (!groups[i].seen) continue;
      if (top.size() == n && !before(i, top.back())) continue;
      top.insert(std::upper_bound(top.begin(), top.end(), i, before), i);
      if (top.size() > n) top.pop_back();
    }
    for (uint32_t i : top) chosen[i] = 1;
  }
  std::vector<TableWork> out;
  for (uint32_t i = 0; i < groups.size(); ++i) {
    if (!chosen[i]) continue;
    TableWork w;
    w.ns = Namespace{std::string(keys[i].first), std::string(keys[i].second)};
    w.updated = groups[i].updated;
    w.data = groups[i].data;
    out.push_back(std::move(w));
  }
  return out;
}

// Bounded sorted insertion: each item goes after every item that is not greater; whatever
// falls beyond limit is dropped.
template <typename T, typename Less>
void InsertBounded(std::vector<T>& list, T item, size_t limit, Less less) {
  if (limit == 0) return;
  if (list.size() == limit && !less(item, list.back())) return;
  list.insert(std::upper_bound(list.begin(), list.end(), item, less), std::move(item));
  if (list.size() > limit) list.pop_back();
}

health::TimerOptions SizeTimerOptions(const char* what) {
  health::TimerOptions o;
  o.MaxExpected = std::chrono::seconds(2);
  o.EvtTypeDone = "Size Metrics Aborted";
  std::string format =
      std::string(what) + " poll time exceeded, lasting %v. Disabling size metrics";
  o.MsgDone = [format](Duration d) { return Sprintf(format, d); };
  return o;
}

}  // namespace

FmtArg ToFmtArg(const Namespace& ns) {
  return FmtRecord("size.namespace").Field("database", ns.database).Field("table", ns.table);
}

FmtArg ToFmtArg(const TableWork& w) {
  FmtArg data = FmtRecord("size.tableData")
                    .Field("count", w.data.count)
                    .Field("size", w.data.size)
                    .Field("avgObjSize", w.data.avg_obj_size)
                    .Field("storageSize", w.data.storage_size)
                    .Field("indexCount", w.data.index_count)
                    .Field("totalIndexSize", w.data.total_index_size);
  return FmtRecord("size.tableWork")
      .Field("ns", ToFmtArg(w.ns))
      .Field("updated", w.updated)
      .Field("data", data);
}

CollectionStatsResponse DecodeCollStats(const bson_t* reply) {
  CollectionStatsResponse r;
  bson_iter_t it;
  if (!reply || !bson_iter_init(&it, reply)) return r;
  while (bson_iter_next(&it)) {
    const char* k = bson_iter_key(&it);
    if (!std::strcmp(k, "ok")) r.Ok = BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
    if (!std::strcmp(k, "count")) r.Count = Num(it);
    if (!std::strcmp(k, "size")) r.Size = Num(it);
    if (!std::strcmp(k, "avgObjSize")) r.AvgObjSize = Num(it);
    if (!std::strcmp(k, "storageSize")) r.StorageSize = Num(it);
    if (!std::strcmp(k, "nindexes")) r.IndexCount = Num(it);
    if (!std::strcmp(k, "totalIndexSize")) r.TotalIndexSize = Num(it);
  }
  return r;
}

std::vector<std::string> DecodeDatabaseNames(const bson_t* reply) {
  std::vector<std::string> names;
  bson_iter_t it, dbs, d;
  if (reply && bson_iter_init_find(&it, reply, "databases") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &dbs)) {
    while (bson_iter_next(&dbs)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&dbs) || !bson_iter_recurse(&dbs, &d)) continue;
      if (bson_iter_find(&d, "name") && BSON_ITER_HOLDS_UTF8(&d)) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&d, &len);
        names.emplace_back(s, len);
      }
    }
  }
  return names;
}

std::optional<std::string> DecodeCollectionName(const bson_t* doc) {
  bson_iter_t it;
  if (!doc || !bson_iter_init_find(&it, doc, "name") || !BSON_ITER_HOLDS_UTF8(&it)) {
    return std::nullopt;
  }
  uint32_t len = 0;
  const char* n = bson_iter_utf8(&it, &len);
  return std::string(n, len);
}

std::set<std::string> KeptDatabaseNames(const std::vector<std::string>& names) {
  static const std::set<std::string> kExcluded = {"", "admin", "config", "local", "system"};
  std::set<std::string> kept;
  for (const std::string& n : names) {
    std::string t = Trim(n);
    if (!kExcluded.count(Lower(t))) kept.insert(std::move(t));
  }
  return kept;
}

bool IsSystemCollection(const std::string& name) { return Lower(name.substr(0, 7)) == "system."; }

std::vector<std::string> RankDatabases(const std::map<std::string, DatabaseWork>& dbs,
                                       size_t limit) {
  std::vector<const DatabaseWork*> list;
  auto less = [](const DatabaseWork* a, const DatabaseWork* b) {
    if (a->updated != b->updated) return a->updated < b->updated;
    return a->database < b->database;
  };
  for (const auto& [name, w] : dbs) InsertBounded(list, &w, limit, less);
  std::vector<std::string> out;
  for (const DatabaseWork* w : list) out.push_back(w->database);
  return out;
}

std::vector<Namespace> RankLimit(const TableList& tables, size_t limit) {
  std::vector<const TableWork*> list;
  auto less = [](const TableWork* a, const TableWork* b) {
    if (a->updated != b->updated) return a->updated < b->updated;
    return a->ns < b->ns;
  };
  for (const TableWork& w : tables) InsertBounded(list, &w, limit, less);
  std::vector<Namespace> out;
  for (const TableWork* w : list) out.push_back(w->ns);
  return out;
}

std::vector<TableWork> GetObjectsToSample(const std::vector<const TableWork*>& records, size_t n,
                                          bool digest_numbers) {
  std::vector<Namespace> comps;
  comps.reserve(records.size());
  for (const TableWork* w : records) {
    comps.push_back({metrics::ObjectNameToMetricComponent(w->ns.database, digest_numbers),
                     metrics::ObjectNameToMetricComponent(w->ns.table, digest_numbers)});
  }
  std::vector<uint32_t> group_of, rank;
  std::vector<GroupKey> keys;
  AssignGroups(
      comps.begin(), comps.end(), [](const Namespace& c) -> const Namespace& { return c; },
      group_of, keys, rank);
  return TopGroups(records, group_of, keys, rank, n);
}

void TableGroups::Regroup(const TableList& works) {
  AssignGroups(
      comps.begin(), comps.end(), [](const Namespace& c) -> const Namespace& { return c; },
      group_of, keys, rank);
  // The databases in the list's order, each under its first collection's database component.
  db_comps.clear();
  static const std::string kWhole = metrics::ObjectNameToMetricComponent("", true);
  for (size_t i = 0; i < works.size(); ++i) {
    if (i == 0 || works[i].ns.database != works[i - 1].ns.database) {
      db_comps.push_back(Namespace{comps[i].database, kWhole});
    }
  }
  AssignGroups(
      db_comps.begin(), db_comps.end(), [](const Namespace& c) -> const Namespace& { return c; },
      db_group_of, db_keys, db_rank);
}

std::vector<TableWork> TablesDataToDbs(const TableList& tables) {
  std::vector<TableWork> dbs;
  for (const TableWork& w : tables) {
    const Namespace& ns = w.ns;
    if (w.updated == 0) return {};
    // The list is ordered by database first: one database's collections are neighbours.
    if (dbs.empty() || dbs.back().ns.database != ns.database) {
      TableWork d;
      d.ns = Namespace{ns.database, ""};
      dbs.push_back(std::move(d));
    }
    TableWork& d = dbs.back();
    d.data.count += w.data.count;
    d.data.size += w.data.size;
    d.data.storage_size += w.data.storage_size;
    d.data.index_count += w.data.index_count;
    d.data.total_index_size += w.data.total_index_size;
    d.updated = std::max(d.updated, w.updated);
  }
  // A database's average document size: its data size over its document count.
  for (TableWork& d : dbs) d.data.avg_obj_size = d.data.count > 0 ? d.data.size / d.data.count : 0;
  return dbs;
}

void AddObjectSizeMetrics(metrics::Sample& sample, const std::string& prefix, const TableData& d) {
  auto add = [&](const char* suffix, double v) { sample.Add(prefix + suffix, v, metrics::kGauge); };
  add(".data_length", d.storage_size);
  add(".index_length", d.total_index_size);
  add(".total_length", d.storage_size + d.total_index_size);
  add(".avg_obj_length", d.avg_obj_size);
  add(".mem_length", d.size);
  add(".row_count", d.count);
  add(".index_count", d.index_count);
}

std::string TableMetricPrefix(const Namespace& c) {
  return "host.tables." + metrics::ScrubMetricNameComponent(Sprintf("%s.%s", c.database, c.table));
}

std::string DatabaseMetricPrefix(const Namespace& c) {
  return "host.dbs." + metrics::ScrubMetricNameComponent(c.database);
}

SizeSource RunnerSizeSource(db::MongoDBConnector runner) {
  SizeSource s;
  s.list_databases = [runner]() -> Result<std::vector<std::string>> {
    db::Bson cmd;
    BSON_APPEND_INT32(cmd.get(), "listDatabases", 1);
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &filter);
    bson_append_document_end(cmd.get(), &filter);
    BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
    BSON_APPEND_BOOL(cmd.get(), "authorizedDatabases", true);
    auto reply = runner.RunCommand("admin", cmd.get());
    if (!reply.ok()) return reply.error();
    return DecodeDatabaseNames(reply->get());
  };
  s.list_collections = [runner](const std::string& db) -> Result<std::vector<std::string>> {
    if (!runner.session()) return Error("no database session");
    db::Bson cmd;
    BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &filter);
    BSON_APPEND_UTF8(&filter, "type", "collection");
    bson_append_document_end(cmd.get(), &filter);
    BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
    auto cursor = runner.session()->RunCursorCommand(db, cmd.get());
    if (!cursor.ok()) return cursor.error();
    std::vector<std::string> names;
    while (const bson_t* doc = cursor->Next()) {
      if (auto n = DecodeCollectionName(doc)) names.push_back(std::move(*n));
    }
    if (Error err = cursor->Err()) return err;
    return names;
  };
  s.coll_stats = [runner](const Namespace& ns) -> Result<CollectionStatsResponse> {
    db::Bson cmd;
    bson_append_utf8(cmd.get(), "collStats", -1, ns.table.data(),
                     static_cast<int>(ns.table.size()));
    auto reply = runner.RunCommand(ns.database, cmd.get());
    if (!reply.ok()) return reply.error();
    return DecodeCollStats(reply->get());
  };
  return s;
}

void GenDatabaseList(const TableSizeOptions& opts, const ChanPtr<NameSet>& databases,
                     const Ticks& ticks) {
  const health::TimerOptions timer_opts = SizeTimerOptions("DatabaseNames");
  health::EwmaContext timers{{&timer_opts, opts.clock}, std::make_shared<SimpleEWMA>()};
  while (ticks->Recv()) {
    health::Timer timer = timers.Start("fetching database names");
    auto names = opts.source.list_databases();
    if (!names.ok()) {
      if (Unauthorized(names.error())) {
        log::Warnf("genDatabaseList: no privileges for listDatabases; exiting");
        return;
      }
      log::Warnf("genDatabaseList failed: %#v", names.error());
      continue;
    }
    log::Debugf("DB List %v\n", *names);
    timer.Done();
    NameSet kept = KeptDatabaseNames(*names);
    if (timer.Exceeded()) return;
    if (kept.empty()) continue;
    if (!databases->Send(std::move(kept))) return;
  }
}

void GenTableList(const TableSizeOptions& opts, const ChanPtr<NameSet>& databases,
                  const ChanPtr<NamespaceSet>& tables, const Ticks& ticks) {
  const health::TimerOptions timer_opts = SizeTimerOptions("CollectionNames");
  health::EwmaContext timers{{&timer_opts, opts.clock}, std::make_shared<SimpleEWMA>()};
  std::map<std::string, DatabaseWork> dbs;
  std::vector<std::string> pending;
  size_t next = 0;  // pending[next] is the list's first entry
  int64_t tick_count = 0;
  auto signal = MakeChan<int>(1);
  for (;;) {
    std::optional<NameSet> set;
    std::optional<TimePoint> tick;
    std::optional<int> sig;
    int i = Select().Recv(*databases, set).Recv(*ticks, tick).Recv(*signal, sig).Wait();
    if (i == 0) {
      if (!set) return;  // the stage above has ended, and with it this one
      for (const std::string& name : *set) {
        if (!dbs.count(name)) dbs[name] = DatabaseWork{name, 0, {}};
      }
      std::erase_if(dbs, [&](const auto& kv) { return !set->count(kv.first); });
    } else if (i == 1) {
      if (!tick) return;
      NamespaceSet all;
      for (const auto& [name, w] : dbs) {
        for (const std::string& t : w.tables) all.insert(Namespace{name, t});
      }
      if (!all.empty() && !tables->Send(std::move(all))) return;
      pending = RankDatabases(dbs, opts.databases_per_tick);
      next = 0;
      if (!pending.empty()) signal->TrySend(1);
      ++tick_count;
    } else if (i == 2) {
      if (next >= pending.size()) continue;
      auto it = dbs.find(pending[next++]);
      if (it != dbs.end()) {
        DatabaseWork& w = it->second;
        w.updated = tick_count;
        health::Timer timer = timers.Start("fetching collection names");
        auto names = opts.source.list_collections(w.database);
        timer.Done();
        if (timer.Exceeded()) return;
        if (!names.ok()) {
          if (Unauthorized(names.error())) {
            log::Warnf(
                "genTableList: no privileges for listCollections [readAnyDatabase] on %v; exiting",
                w.database);
            return;
          }
          log::Warnf("genTableList failed: %#v", names.error());
        } else {
          w.tables.clear();
          for (std::string& n : *names) {
            if (!IsSystemCollection(n)) w.tables.push_back(std::move(n));
          }
        }
      }
      if (next < pending.size()) signal->TrySend(1);
    }
  }
}

std::optional<metrics::Sample> BuildSizeSample(const TableList& works, const TableGroups& groups,
                                               const TableSizeOptions& opts, Ts ts) {
  std::vector<TableWork> top =
      TopGroups(works, groups.group_of, groups.keys, groups.rank, opts.top_table_limit);
  if (top.empty()) return std::nullopt;
  metrics::Sample sample;
  sample.Host = opts.host_id;
  sample.Timestamp = ts;
  for (const TableWork& w : top) AddObjectSizeMetrics(sample, TableMetricPrefix(w.ns), w.data);
  std::vector<TableWork> dbs = TablesDataToDbs(works);
  if (!dbs.empty() && dbs.size() == groups.db_group_of.size()) {
    for (const TableWork& d : TopGroups(dbs, groups.db_group_of, groups.db_keys, groups.db_rank,
                                        opts.top_schema_limit)) {
      AddObjectSizeMetrics(sample, DatabaseMetricPrefix(d.ns), d.data);
    }
  }
  return sample;
}

namespace {

// Takes a new set of namespaces: vanished collections go, new ones come unmeasured, the others
// keep their figures. Both lists stay ordered by namespace (the set's order). Returns how many
// collections are tracked before the vanished ones are dropped.
size_t TakeSet(const NamespaceSet& set, TableList& works, TableGroups& groups) {
  bool same = set.size() == works.size();
  if (same) {
    auto w = works.begin();
    for (const Namespace& ns : set) {
      if (!(w++->ns == ns)) {
        same = false;
        break;
      }
    }
  }
  if (same) return works.size();
  TableList next;
  std::vector<Namespace> comps;
  next.reserve(set.size());
  comps.reserve(set.size());
  size_t added = 0;
  size_t old = 0;
  for (const Namespace& ns : set) {
    while (old < works.size() && works[old].ns < ns) ++old;  // vanished
    if (old < works.size() && works[old].ns == ns) {
      next.push_back(std::move(works[old]));
      comps.push_back(std::move(groups.comps[old]));
      ++old;
      continue;
    }
    next.push_back(TableWork{ns, 0, {}});
    comps.push_back(
        Namespace{metrics::ObjectNameToMetricComponent(ns.database, groups.digest_numbers),
                  metrics::ObjectNameToMetricComponent(ns.table, groups.digest_numbers)});
    ++added;
  }
  size_t tracked = works.size() + added;
  works = std::move(next);
  groups.comps = std::move(comps);
  groups.Regroup(works);  // the keys pointed into the old components
  return tracked;
}

TableWork* Find(TableList& works, const Namespace& ns) {
  auto it = std::lower_bound(works.begin(), works.end(), ns,
                             [](const TableWork& w, const Namespace& n) { return w.ns < n; });
  return it != works.end() && it->ns == ns ? &*it : nullptr;
}

}  // namespace

void GenTableData(const TableSizeOptions& opts, const ChanPtr<NamespaceSet>& tables,
                  const ChanPtr<metrics::Sample>& out_samples, const Ticks& ticks) {
  // Contiguous, so that a tick over tens of thousands of collections stays cheap; the metric-name
  // grouping is made again only when the tracked set changes.
  TableList works;
  TableGroups groups;
  groups.digest_numbers = opts.digest_metrics;
  std::vector<Namespace> pending;
  size_t next = 0;
  int64_t tick_count = 0;
  auto signal = MakeChan<int>(1);
  auto alive = opts.is_alive ? opts.is_alive : [] { return IsAlive(); };
  for (;;) {
    std::optional<NamespaceSet> set;
    std::optional<TimePoint> tick;
    std::optional<int> sig;
    int i = Select().Recv(*tables, set).Recv(*ticks, tick).Recv(*signal, sig).Wait();
    if (i == 0) {
      if (!set) return;
      size_t tracked = TakeSet(*set, works, groups);
      if (!opts.force && tracked > opts.max_tables) {
        log::Printf("too many collections %d > %d; size metrics aborted", tracked, opts.max_tables);
        return;
      }
    } else if (i == 1) {
      if (!tick) return;
      pending = RankLimit(works, opts.tables_per_tick);
      next = 0;
      if (!pending.empty()) signal->TrySend(1);
      if (alive()) {
        auto sample = BuildSizeSample(works, groups, opts, ToTs(*tick));
        if (sample && !out_samples->Send(std::move(*sample))) return;
      }
      ++tick_count;
    } else if (i == 2) {
      if (next >= pending.size()) continue;
      if (TableWork* found = Find(works, pending[next++])) {
        TableWork& w = *found;
        w.updated = tick_count;
        auto stats = opts.source.coll_stats(w.ns);
        if (!stats.ok()) {
          if (Unauthorized(stats.error())) {
            log::Warnf("genTableData: no privileges for collStats on %v; exiting", w);
            return;
          }
          log::Warnf("genTableData failed: %v for %v\n", stats.error(), w);
        } else {
          SetCheckPoint();
          w.data = TableData{stats->Count,       stats->Size,       stats->AvgObjSize,
                             stats->StorageSize, stats->IndexCount, stats->TotalIndexSize};
        }
      }
      if (next < pending.size()) signal->TrySend(1);
    }
  }
}

void GetTableData(TableSizeOptions opts, ChanPtr<metrics::Sample> out_samples,
                  const TickerPtr& databases_ticker, const TickerPtr& tables_ticker,
                  const TickerPtr& base_ticker, SignalPtr done) {
  auto databases = MakeChan<NameSet>(1);
  auto tables = MakeChan<NamespaceSet>(1);
  std::vector<SubscriberPtr> subs = {databases_ticker->Subscribe("genDatabaseList"),
                                     tables_ticker->Subscribe("genTableList"),
                                     base_ticker->Subscribe("genTableData")};
  auto shared = std::make_shared<const TableSizeOptions>(std::move(opts));
  auto remaining = std::make_shared<std::atomic<int>>(3);
  using Stage = std::function<void(const Ticks&)>;
  const Stage stages[] = {
      [=](const Ticks& t) { GenDatabaseList(*shared, databases, t); },
      [=](const Ticks& t) { GenTableList(*shared, databases, tables, t); },
      [=](const Ticks& t) { GenTableData(*shared, tables, out_samples, t); },
  };
  for (size_t i = 0; i < 3; ++i) {
    SubscriberPtr own = subs[i];
    Stage stage = stages[i];
    Ticks ticks = own->C();  // started here: no tick is lost while the task is scheduled
    Go(own->Name(), [=] {
      proc::Run(
          [&] {
            proc::StatePtr task = proc::StartWithTimeout(own->Name(), Duration(0));
            stage(ticks);
            own->Unsubscribe();
            for (const SubscriberPtr& s : subs) s->Unsubscribe();
            // A stage blocked handing a set down must not wait for a reader that has gone.
            databases->Close();
            tables->Close();
            task->Exit();
          },
          shared->robust);
      if (remaining->fetch_sub(1) == 1 && done) done->Close();
    });
  }
}

}  // namespace kx::collectors
