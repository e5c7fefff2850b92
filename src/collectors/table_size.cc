/*
 * Three tasks, each on its own ticker subscription, measure MongoDB collections and turn the
 * results into gauge metrics. The first lists databases, the second lists their collections and
 * the third runs collStats; sets of names go down through one-slot channels, and finished samples
 * leave on out_samples. The last two stages spread their queries: a tick ranks the least recently
 * visited entries, and the stage then signals itself to handle one at a time. An updated value is
 * the tick number of the last visit, and 0 means never visited, which ranks first and is left out
 * of metrics. Metric grouping works on positions in the tracked set, so a changed set must go
 * through TakeSet and Regroup before the next sample is built.
 */
#include "collectors/table_size.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/liveness.h"
#include "core/task.h"
#include "core/ts.h"
#include "health/action_timer.h"
#include "log/log.h"
#include "proc/checkin_registry.h"

namespace kx::collectors {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks for the word anywhere in the message, in whatever case. The stages end on such an error,
// while they log other errors and try again later.
bool Unauthorized(const Error& err) {
  return Lower(err.Message()).find("unauthorized") != std::string::npos;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Cuts blanks from both ends only. Text made of nothing but blanks gives an empty string, which
// KeptDatabaseNames then leaves out.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A field of another type, such as a string, counts as 0 and does not fail the whole reply.
double Num(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_double(&it) : 0;
}

// The ranking figures in their order (getCount, getIndexCount, getSize, getAvgObjSize,
// getStorageSize, getTotalIndexSize).
constexpr double TableData::*kFigures[] = {
    &TableData::count,        &TableData::index_count,  &TableData::size,
    &TableData::avg_obj_size, &TableData::storage_size, &TableData::total_index_size,
};
// ChooseTop takes an array of exactly six lists, so a new figure needs that bound changed as well
// as the table above.
constexpr size_t kFigureCount = std::size(kFigures);

using Sums = TableGroups::Sums;

// Adds the summable figures of from to into (the average document size is not one of them).
void AddFigures(TableData& into, const TableData& from) {
  into.count += from.count;
  into.size += from.size;
  into.storage_size += from.storage_size;
  into.index_count += from.index_count;
  into.total_index_size += from.total_index_size;
}

// Adds a measured record to its group: the first one is copied, further ones add their figures
// (the first one's average document size stays).
void AddToGroup(Sums& g, const TableData& d, int64_t updated) {
  // An updated of 0 marks a group that is still empty, so callers must pass only measured records:
  // one stored with updated 0 would be overwritten by the next. Counts 3 and 4 give 7, and updated
  // becomes the later of the two.
  if (g.updated == 0) {
    g.data = d;
    g.updated = updated;
    return;
  }
  AddFigures(g.data, d);
  g.updated = std::max(g.updated, updated);
}

// The figures and last measurement of a group, by its number.
auto SumsData(const std::vector<Sums>& sums) {
  // The function returned keeps a reference to sums, so the vector must outlive it.
  return [&sums](uint32_t g) -> const TableData& { return sums[g].data; };
}
auto SumsUpdated(const std::vector<Sums>& sums) {
  return [&sums](uint32_t g) { return sums[g].updated; };
}

// getTopN for each figure over the measured groups, whose numbers are their name order (ties go
// to the smaller number), and the union of the six lists in chosen, ascending. Each list is kept
// sorted and bounded while filled (binary search, then a shift); one pass over the groups serves
// all six, and a group that does not beat a full list's last entry costs one comparison.
template <typename Data, typename Updated>
void ChooseTop(uint32_t count, Data data, Updated updated, size_t n,
               std::vector<uint32_t> (&top)[6], std::vector<uint32_t>& chosen) {
  chosen.clear();
  // Without this, a positive figure would be inserted and popped again, and t.back() would then
  // read an empty list.
  if (n == 0) return;
  for (auto& t : top) {
    t.clear();
    // A list holds n + 1 entries for a moment, between the insertion and the pop, so this room
    // avoids a reallocation.
    t.reserve(n + 1);
  }
  // Copies of each list's last entry, so that a group which does not qualify is turned away
  // without looking up another group's figures. They must be refreshed after every insertion.
  double last_value[kFigureCount] = {};
  uint32_t last_group[kFigureCount] = {};
  // One figure, known when compiled, so that the six checks of a group are plain comparisons.
  auto offer = [&]<size_t f>(std::integral_constant<size_t, f>, uint32_t i, double v) {
    std::vector<uint32_t>& t = top[f];
    // With n 2 and the values 5, 9, 5 for groups 0, 1, 2, the list is {1, 0} when group 2 arrives.
    // Its 5 only equals the last value and its number is higher than 0, so it is turned away.
    if (t.size() == n && !(v > last_value[f] || (v == last_value[f] && i < last_group[f]))) return;
    auto before = [&](uint32_t a, uint32_t b) {  // a ranks before b
      const double va = data(a).*kFigures[f], vb = data(b).*kFigures[f];
      return va != vb ? va > vb : a < b;
    };
    t.insert(std::upper_bound(t.begin(), t.end(), i, before), i);
    if (t.size() > n) t.pop_back();
    last_value[f] = data(t.back()).*kFigures[f];
    last_group[f] = t.back();
  };
  for (uint32_t i = 0; i < count; ++i) {
    // A group with no measured member has no figures yet. Letting it in would report zeros
    // whenever fewer than n groups are measured.
    if (updated(i) == 0) continue;
    const TableData& d = data(i);
    // Expands to one offer call per figure, with the figure's index as a compile-time constant.
    [&]<size_t... f>(std::index_sequence<f...>) {
      (offer(std::integral_constant<size_t, f>{}, i, d.*kFigures[f]), ...);
    }
    (std::make_index_sequence<kFigureCount>{});
  }
  // A group may lead in several figures but must be reported once: the lists {1, 4} and {4, 2}
  // give 1, 2, 4.
  for (const auto& t : top) chosen.insert(chosen.end(), t.begin(), t.end());
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
}

// Numbers the distinct keys of items in name order: group_of[i] is the group of items[i].
// Returns the number of groups; first[g] is an item of group g.
template <typename Key>
uint32_t NumberInNameOrder(size_t count, Key key, std::vector<uint32_t>& group_of,
                           std::vector<uint32_t>& first) {
  // The keys b, a, b sort to the order 1, 0, 2, so group_of becomes {1, 0, 1} and first becomes
  // {1, 0}. The sort is stable, which makes first[g] the earliest item of its group.
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  group_of.assign(count, 0);
  first.clear();
  for (size_t k = 0; k < count; ++k) {
    // Neighbours in sorted order are never descending, so "less than" alone tells a new key from a
    // repeated one.
    if (k == 0 || key(order[k - 1]) < key(order[k])) first.push_back(order[k]);
    group_of[order[k]] = static_cast<uint32_t>(first.size() - 1);
  }
  first.shrink_to_fit();
  return static_cast<uint32_t>(first.size());
}

// Bounded sorted insertion: each item goes after every item that is not greater; whatever
// falls beyond limit is dropped.
template <typename T, typename Less>
void InsertBounded(std::vector<T>& list, T item, size_t limit, Less less) {
  // With limit 0 the next line would call back() on an empty list.
  if (limit == 0) return;
  // An item equal to the last one of a full list is turned away too, so among equals the earlier
  // one stays.
  if (list.size() == limit && !less(item, list.back())) return;
  list.insert(std::upper_bound(list.begin(), list.end(), item, less), std::move(item));
  if (list.size() > limit) list.pop_back();
}

// Gives the timers of both listing stages a limit of two seconds. The stages ask Exceeded() after
// each successful or failed query they have timed to the end, and stop when it is true.
health::TimerOptions SizeTimerOptions(const char* what) {
  health::TimerOptions o;
  o.MaxExpected = std::chrono::seconds(2);
  o.EvtTypeDone = "Size Metrics Aborted";
  std::string format =
      std::string(what) + " poll time exceeded, lasting %v. Disabling size metrics";
  // The %v in the text stays in place until a duration is known. The format is captured by value
  // because the callback outlives this function.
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

// Fields may come in any order and unknown ones are skipped. A field that is absent keeps the
// default of the response type, and a null or unreadable reply gives an all-default response.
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

// A missing or mistyped databases array gives an empty list, and a malformed entry is skipped
// without losing the others.
std::vector<std::string> DecodeDatabaseNames(const bson_t* reply) {
  std::vector<std::string> names;
  bson_iter_t it, dbs, d;
  if (reply && bson_iter_init_find(&it, reply, "databases") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &dbs)) {
    while (bson_iter_next(&dbs)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&dbs) || !bson_iter_recurse(&dbs, &d)) continue;
      if (bson_iter_find(&d, "name") && BSON_ITER_HOLDS_UTF8(&d)) {
        uint32_t len = 0;
        // The length is taken from the document, so a name is copied whole even if it contains a
        // zero byte.
        const char* s = bson_iter_utf8(&d, &len);
        names.emplace_back(s, len);
      }
    }
  }
  return names;
}

// Returns nothing for a document without a string name, and the listing loop then passes over it.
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
  // Constants without destructors: the stage may still run while the process exits.
  static constexpr std::string_view kExcluded[] = {"", "admin", "config", "local", "system"};
  std::set<std::string> kept;
  for (const std::string& n : names) {
    // Trimming comes before the comparison, and lower case is used for the comparison only: "
    // Admin " is left out, while " Sales" is kept as "Sales".
    std::string t = Trim(n);
    const std::string lower = Lower(t);
    if (std::find(std::begin(kExcluded), std::end(kExcluded), lower) == std::end(kExcluded)) {
      kept.insert(std::move(t));
    }
  }
  return kept;
}

// The prefix is seven characters long including the dot, so "System.views" matches and "systems"
// does not. A shorter name is compared as it is and cannot match.
bool IsSystemCollection(const std::string& name) { return Lower(name.substr(0, 7)) == "system."; }

std::vector<std::string> RankDatabases(const std::map<std::string, DatabaseWork>& dbs,
                                       size_t limit) {
  // Pointers into the map avoid copying whole entries while ranking; the map does not change here.
  // With updated values a 3, b 0, c 1 and a limit of 2, the result is b, c: the longest-waiting
  // first, names breaking ties.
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
  // The same ranking as for databases: oldest visit first, then namespace order, with only the
  // limit best kept at any time.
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

std::vector<Namespace> RankLimit(const TrackedTables& tables, size_t limit) {
  std::vector<uint32_t> list;
  auto less = [&](uint32_t a, uint32_t b) {
    const int64_t ua = tables.stats[a].updated, ub = tables.stats[b].updated;
    return ua != ub ? ua < ub : a < b;  // the set is in namespace order
  };
  for (uint32_t i = 0; i < tables.size(); ++i) InsertBounded(list, i, limit, less);
  std::vector<Namespace> out;
  // The names are copied out rather than the positions, because the caller works through them
  // while a new set may replace the tracked one.
  for (uint32_t i : list) out.push_back(tables.names.at(i));
  return out;
}

// Turns names into metric components, sums the measured records that share a pair of components,
// and keeps the groups that lead in at least one figure. The result is in component order, not in
// rank order, and may hold up to six times n records.
std::vector<TableWork> GetObjectsToSample(const std::vector<const TableWork*>& records, size_t n,
                                          bool digest_numbers) {
  std::vector<Namespace> comps;
  comps.reserve(records.size());
  for (const TableWork* w : records) {
    comps.push_back({metrics::ObjectNameToMetricComponent(w->ns.database, digest_numbers),
                     metrics::ObjectNameToMetricComponent(w->ns.table, digest_numbers)});
  }
  std::vector<uint32_t> group_of, first;
  const uint32_t count = NumberInNameOrder(
      comps.size(), [&](uint32_t i) -> const Namespace& { return comps[i]; }, group_of, first);
  std::vector<Sums> groups(count);
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i]->updated != 0) {
      AddToGroup(groups[group_of[i]], records[i]->data, records[i]->updated);
    }
  }
  std::vector<uint32_t> top[kFigureCount], chosen;
  ChooseTop(count, SumsData(groups), SumsUpdated(groups), n, top, chosen);
  std::vector<TableWork> out;
  // Groups without a measured member never reach chosen, so these figures come from at least one
  // record.
  for (uint32_t g : chosen)
    out.push_back(TableWork{comps[first[g]], groups[g].updated, groups[g].data});
  return out;
}

// Numbers follow first arrival, not name order. They tell whether two entries of one set share a
// database, but sorting and comparing sets must use the names.
uint32_t NamespaceSet::DatabaseIndex(std::string_view database) {
  // Filled in order, the database is the last one; otherwise there are few to look through.
  if (!dbs_.empty() && dbs_.back() == database) return static_cast<uint32_t>(dbs_.size() - 1);
  for (size_t i = 0; i < dbs_.size(); ++i) {
    if (dbs_[i] == database) return static_cast<uint32_t>(i);
  }
  dbs_.emplace_back(database);
  return static_cast<uint32_t>(dbs_.size() - 1);
}

// Finds the first entry that is not less than the given pair, or size() when all are less. It
// relies on the entries being sorted, which insert maintains.
size_t NamespaceSet::LowerBound(std::string_view database, std::string_view table) const {
  // Ordered as Namespace is: by database, then by collection name, bytewise.
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = this->database(mid).compare(database);
    if (c < 0 || (c == 0 && this->table(mid) < table))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

size_t NamespaceSet::find(std::string_view database, std::string_view table) const {
  const size_t i = LowerBound(database, table);
  // The bound only says where the pair would stand, so both names are compared before the position
  // is returned.
  return i < size() && this->database(i) == database && this->table(i) == table ? i : npos;
}

bool NamespaceSet::insert(std::string_view database, std::string_view table) {
  // Appending is the fast path: a pair greater than the last entry needs no search. Adding in
  // sorted order thus avoids both the binary search and the shifting of entries.
  size_t pos = entries_.size();
  if (pos > 0) {
    const int c = this->database(pos - 1).compare(database);
    if (c > 0 || (c == 0 && this->table(pos - 1) >= table)) {
      pos = LowerBound(database, table);
      // pos is a valid entry here, because the last entry is not less than the pair and the bound
      // therefore stops there at the latest.
      if (this->database(pos) == database && this->table(pos) == table) return false;
    }
  }
  // The entry refers to its text by offset and length, taken before the append. An insertion in
  // the middle moves entries but no text. Offsets have 32 bits, so all collection names together
  // must stay under 4 GiB.
  const Entry e{DatabaseIndex(database), static_cast<uint32_t>(chars_.size()),
                static_cast<uint32_t>(table.size())};
  chars_.append(table);
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), e);
  return true;
}

bool NamespaceSet::operator==(const NamespaceSet& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    // Names are compared, not database numbers: two sets filled in a different order can number
    // the same databases differently.
    if (database(i) != o.database(i) || table(i) != o.table(i)) return false;
  }
  return true;
}

// All members of a group have the same components, so its first member can stand for it.
Namespace TableGroups::Components(uint32_t group) const {
  const uint32_t i = group_first_[group];
  return Namespace{db_comps_[db_of_[i]], std::string(TableComponent(i))};
}

void TableGroups::Regroup(const NamespaceSet& names) {
  // The database components, once per database run of the list, numbered in name order.
  std::vector<std::string> run_comps;
  // A run is a stretch of neighbours with the same database. Converting the name once per run
  // saves a conversion for each further collection.
  std::vector<uint32_t> run_of(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (i == 0 || names.database_index(i) != names.database_index(i - 1)) {
      run_comps.push_back(metrics::ObjectNameToMetricComponent(names.database(i), digest_numbers));
    }
    run_of[i] = static_cast<uint32_t>(run_comps.size() - 1);
  }
  std::vector<uint32_t> db_first;
  // Different databases can end up with one component. If the runs convert to x, y, x, their
  // groups are 0, 1, 0 and two components remain.
  NumberInNameOrder(
      run_comps.size(), [&](uint32_t d) -> const std::string& { return run_comps[d]; },
      db_group_of_, db_first);
  db_comps_.clear();
  // Moving is possible only now that the numbering no longer reads run_comps, and no string is
  // moved twice because db_first names one run per group.
  for (uint32_t d : db_first) db_comps_.push_back(std::move(run_comps[d]));
  db_comps_.shrink_to_fit();
  db_of_.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) db_of_[i] = db_group_of_[run_of[i]];
  db_of_.shrink_to_fit();

  chars_.clear();
  table_at_.clear();
  // One more offset than names: the components "ab" and "c" give 0, 2, 3, so each one ends where
  // the following offset points. This table must be complete before the numbering below reads the
  // components.
  table_at_.reserve(names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    table_at_.push_back(static_cast<uint32_t>(chars_.size()));
    chars_ += metrics::ObjectNameToMetricComponent(names.table(i), digest_numbers);
  }
  table_at_.push_back(static_cast<uint32_t>(chars_.size()));
  chars_.shrink_to_fit();

  // A database component's number is its name order, so the pair compares as the names do.
  NumberInNameOrder(
      names.size(),
      [&](uint32_t i) {
        return std::pair<uint32_t, std::string_view>(db_of_[i], TableComponent(i));
      },
      group_of_, group_first_);
  group_of_.shrink_to_fit();
  // The old sums belong to the former numbering. BuildSizeSample fills them again before reading
  // them.
  sums.clear();
  sums.shrink_to_fit();
}

std::vector<TableWork> TablesDataToDbs(const TableList& tables) {
  std::vector<TableWork> dbs;
  for (const TableWork& w : tables) {
    const Namespace& ns = w.ns;
    // One unmeasured collection empties the whole result, since its database's total would
    // otherwise be too low.
    if (w.updated == 0) return {};
    // The list is ordered by database first: one database's collections are neighbours.
    if (dbs.empty() || dbs.back().ns.database != ns.database) {
      TableWork d;
      d.ns = Namespace{ns.database, ""};
      dbs.push_back(std::move(d));
    }
    TableWork& d = dbs.back();
    // The average is not summed here but worked out at the end: 10 documents of 1000 bytes in all
    // and 30 of 3000 make 4000 / 40 = 100.
    AddFigures(d.data, w.data);
    d.updated = std::max(d.updated, w.updated);
  }
  // A database's average document size: its data size over its document count.
  for (TableWork& d : dbs) d.data.avg_obj_size = d.data.count > 0 ? d.data.size / d.data.count : 0;
  return dbs;
}

void AddObjectSizeMetrics(metrics::Sample& sample, const std::string& prefix, const TableData& d) {
  auto add = [&](const char* suffix, double v) { sample.Add(prefix + suffix, v, metrics::kGauge); };
  // The suffixes do not match the field names: data_length carries the storage size, while the
  // data size goes out as mem_length. The total is storage plus indexes and does not include the
  // data size.
  add(".data_length", d.storage_size);
  add(".index_length", d.total_index_size);
  add(".total_length", d.storage_size + d.total_index_size);
  add(".avg_obj_length", d.avg_obj_size);
  add(".mem_length", d.size);
  add(".row_count", d.count);
  add(".index_count", d.index_count);
}

std::string TableMetricPrefix(const Namespace& c) {
  // The two components are joined first and the whole text is scrubbed afterwards, so the
  // scrubbing also sees the dot between them.
  return "host.tables." + metrics::ScrubMetricNameComponent(Sprintf("%s.%s", c.database, c.table));
}

std::string DatabaseMetricPrefix(const Namespace& c) {
  return "host.dbs." + metrics::ScrubMetricNameComponent(c.database);
}

// Each function holds its own copy of the runner, so the source does not depend on the caller's
// variable staying alive.
SizeSource RunnerSizeSource(db::MongoDBConnector runner) {
  SizeSource s;
  s.list_databases = [runner]() -> Result<std::vector<std::string>> {
    db::Bson cmd;
    BSON_APPEND_INT32(cmd.get(), "listDatabases", 1);
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &filter);
    // The nested document must be closed before anything else is appended to cmd.
    bson_append_document_end(cmd.get(), &filter);
    BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
    // Asks for just the databases this user may access, so limited rights shorten the list.
    BSON_APPEND_BOOL(cmd.get(), "authorizedDatabases", true);
    auto reply = runner.RunCommand("admin", cmd.get());
    if (!reply.ok()) return reply.error();
    return DecodeDatabaseNames(reply->get());
  };
  s.list_collections = [runner](const std::string& db) -> Result<std::vector<std::string>> {
    // This query goes through the session directly, so a missing session has to be turned into an
    // error first.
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
    // Next() returns null at the end and also on failure. Without this check a listing cut short
    // would pass for a complete one, and the collections it lacks would be dropped.
    if (Error err = cursor->Err()) return err;
    return names;
  };
  s.coll_stats = [runner](const Namespace& ns) -> Result<CollectionStatsResponse> {
    db::Bson cmd;
    // The collection name is passed with its length, while -1 lets the library measure the key.
    bson_append_utf8(cmd.get(), "collStats", -1, ns.table.data(),
                     static_cast<int>(ns.table.size()));
    auto reply = runner.RunCommand(ns.database, cmd.get());
    if (!reply.ok()) return reply.error();
    return DecodeCollStats(reply->get());
  };
  return s;
}

// An FNV-1a hash over the names in the order listed. Closing each name keeps {"ab"} and {"a", "b"}
// apart. The same names in another order hash differently, which costs the caller only a needless
// rebuild.
uint64_t ListFingerprint(const std::vector<std::string>& names) {
  uint64_t h = 14695981039346656037ULL;
  for (const std::string& name : names) {
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    // Xor with a zero byte changes nothing, so just the multiplication remains.
    h *= 1099511628211ULL;  // the zero byte that ends each name
  }
  return h;
}

// Makes one listing per tick. It ends when the ticks end, when privileges are missing, when a
// listing took too long or when the next stage no longer takes sets.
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
    // The stage ends before sending, so a listing that took too long is not passed down.
    if (timer.Exceeded()) return;
    // An empty result is held back, and the next stage goes on with the databases it already
    // knows.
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
  // The stage wakes itself through this channel to do one listing per round of the loop, so new
  // sets and ticks can be served between listings. One slot is enough, as a waiting signal already
  // stands for all remaining work.
  auto signal = MakeChan<int>(1);
  // The set of every namespace is made and handed down only after a database or a collection
  // list changed: the statistics stage keeps the last set it took, and an equal one would change
  // nothing there but cost both stages a copy and a comparison of every namespace each tick.
  bool changed = false;
  for (;;) {
    std::optional<NameSet> set;
    std::optional<TimePoint> tick;
    std::optional<int> sig;
    // The result is the position of the Recv that was served: 0 for databases, 1 for ticks, 2 for
    // the signal. A closed channel is served too and leaves its optional empty.
    int i = Select().Recv(*databases, set).Recv(*ticks, tick).Recv(*signal, sig).Wait();
    if (i == 0) {
      if (!set) return;  // the stage above has ended, and with it this one
      for (const std::string& name : *set) {
        if (!dbs.count(name)) {
          // A new database starts with updated 0 and so ranks ahead of those already listed. Known
          // ones keep their collections and their place.
          dbs[name] = DatabaseWork{name, 0, {}};
          changed = true;
        }
      }
      changed |= std::erase_if(dbs, [&](const auto& kv) { return !set->count(kv.first); }) > 0;
    } else if (i == 1) {
      if (!tick) return;
      if (changed) {
        changed = false;
        // The map is ordered by name and each list is kept sorted: every namespace is appended.
        NamespaceSet all;
        size_t count = 0, chars = 0;
        for (const auto& [name, w] : dbs) {
          count += w.tables.size();
          for (const std::string& t : w.tables) chars += t.size();
        }
        all.reserve(count, chars);
        for (const auto& [name, w] : dbs) {
          for (const std::string& t : w.tables) all.insert(name, t);
        }
        if (!all.empty() && !tables->Send(std::move(all))) return;
      }
      // The ranking replaces whatever the last tick left undone. Entries not reached kept their
      // old updated value, so they come near the front again.
      pending = RankDatabases(dbs, opts.databases_per_tick);
      next = 0;
      if (!pending.empty()) signal->TrySend(1);
      ++tick_count;
    } else if (i == 2) {
      // A signal sent for an earlier list can arrive after a tick has left nothing pending.
      if (next >= pending.size()) continue;
      auto it = dbs.find(pending[next++]);
      // The database may have vanished from the set since it was ranked.
      if (it != dbs.end()) {
        DatabaseWork& w = it->second;
        // Set before the query, so a database whose listing fails also goes to the back and cannot
        // hold up the others.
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
          // After a failed listing the collections known so far stay in use.
          log::Warnf("genTableList failed: %#v", names.error());
        } else {
          std::vector<std::string> kept;
          kept.reserve(names->size());
          for (std::string& n : *names) {
            if (!IsSystemCollection(n)) kept.push_back(std::move(n));
          }
          // Most listings repeat the last one: only a new list is sorted (it is only ever read
          // into the ordered set of namespaces) and makes the set again.
          const uint64_t listed = ListFingerprint(kept);
          if (listed != w.listed) {
            std::sort(kept.begin(), kept.end());
            kept.shrink_to_fit();
            w.tables = std::move(kept);
            w.listed = listed;
            changed = true;
          }
        }
      }
      // Asks for the next round only while entries remain, which ends the chain until the next
      // tick.
      if (next < pending.size()) signal->TrySend(1);
    }
  }
}

std::optional<metrics::Sample> BuildSizeSample(const TrackedTables& tables,
                                               const TableGroups& groups,
                                               const TableSizeOptions& opts, Ts ts) {
  // groups is const, but its sums, top, chosen and db_runs are working storage reused from sample
  // to sample, so two threads must not build samples from one groups object at once. The groups
  // must have been made from these same names.
  const std::vector<TableStats>& works = tables.stats;
  std::vector<Sums>& sums = groups.sums;
  const uint32_t count = static_cast<uint32_t>(groups.groups());
  // Equal counts mean one collection per group. FirstOf is still needed, because components may
  // sort differently from the names they come from.
  const bool single = count == works.size();
  if (single) {
    // Every collection is a metric name of its own (the usual case): rank the list itself.
    sums.clear();
    ChooseTop(
        count, [&](uint32_t g) -> const TableData& { return works[groups.FirstOf(g)].data; },
        [&](uint32_t g) { return works[groups.FirstOf(g)].updated; }, opts.top_table_limit,
        groups.top, groups.chosen);
  } else {
    // Collections that share a metric name are added together first, so that the ranking sees the
    // figures that will be reported.
    sums.assign(count, Sums{});
    for (size_t i = 0; i < works.size(); ++i) {
      if (works[i].updated != 0) {
        AddToGroup(sums[groups.GroupOf(i)], works[i].data, works[i].updated);
      }
    }
    ChooseTop(count, SumsData(sums), SumsUpdated(sums), opts.top_table_limit, groups.top,
              groups.chosen);
  }
  // Nothing is chosen before the first measurement or with a table limit of 0, and then no
  // database metrics are made either.
  if (groups.chosen.empty()) return std::nullopt;
  metrics::Sample sample;
  sample.Host = opts.host_id;
  sample.Timestamp = ts;
  for (uint32_t g : groups.chosen) {
    const TableData& d = single ? works[groups.FirstOf(g)].data : sums[g].data;
    AddObjectSizeMetrics(sample, TableMetricPrefix(groups.Components(g)), d);
  }
  // tablesDataToDbs: the databases of the list's runs, once every collection was measured.
  std::vector<Sums>& runs = groups.db_runs;
  runs.clear();
  for (size_t i = 0; i < works.size(); ++i) {
    const TableStats& w = works[i];
    // A database total needs all its collections, so until every tracked one was measured the
    // sample carries collection metrics alone.
    if (w.updated == 0) return sample;
    if (i == 0 || tables.names.database_index(i) != tables.names.database_index(i - 1)) {
      runs.emplace_back();
    }
    Sums& d = runs.back();
    AddFigures(d.data, w.data);
    d.updated = std::max(d.updated, w.updated);
  }
  // DatabaseGroupOf below takes a run's number, so the runs counted here must be the ones that
  // Regroup numbered.
  if (runs.empty() || runs.size() != groups.databases()) return sample;
  // A database's average document size: its data size over its document count.
  sums.assign(groups.database_groups(), Sums{});
  for (size_t d = 0; d < runs.size(); ++d) {
    Sums& r = runs[d];
    // Worked out before the grouping, because AddToGroup keeps the average of the first database
    // it copies.
    r.data.avg_obj_size = r.data.count > 0 ? r.data.size / r.data.count : 0;
    AddToGroup(sums[groups.DatabaseGroupOf(d)], r.data, r.updated);
  }
  ChooseTop(static_cast<uint32_t>(sums.size()), SumsData(sums), SumsUpdated(sums),
            opts.top_schema_limit, groups.top, groups.chosen);
  for (uint32_t g : groups.chosen) {
    AddObjectSizeMetrics(sample, DatabaseMetricPrefix(Namespace{groups.DatabaseComponent(g), ""}),
                         sums[g].data);
  }
  return sample;
}

namespace {

// Takes a new set of namespaces: vanished collections go, new ones come unmeasured, the others
// keep their figures. Returns how many collections are tracked before the vanished ones are
// dropped, and whether the set changed.
std::pair<size_t, bool> TakeSet(NamespaceSet&& set, TrackedTables& t) {
  // An equal set leaves everything as it is and spares the caller a Regroup.
  if (set == t.names) return {t.size(), false};
  const NamespaceSet& old_names = t.names;
  // Names are compared because the two sets number their databases independently.
  auto before = [&](size_t o, size_t i) {  // the old o-th namespace < the new i-th
    const int c = old_names.database(o).compare(set.database(i));
    return c < 0 || (c == 0 && old_names.table(o) < set.table(i));
  };
  auto same = [&](size_t o, size_t i) {
    return old_names.database(o) == set.database(i) && old_names.table(o) == set.table(i);
  };
  std::vector<TableStats> next;
  next.reserve(set.size());
  size_t added = 0;
  size_t old = 0;
  // Walks both sorted lists once. From a.x, a.y, b.z to a.y, b.a, b.z: a.x is skipped, a.y keeps
  // its figures, b.a is added and b.z keeps its figures. That gives added 1 and a tracked count of
  // 3 + 1 = 4, though 3 remain.
  for (size_t i = 0; i < set.size(); ++i) {
    while (old < t.size() && before(old, i)) ++old;  // vanished
    if (old < t.size() && same(old, i)) {
      next.push_back(t.stats[old++]);
      continue;
    }
    // A new entry has updated 0, which puts it at the front of the next ranking.
    next.emplace_back();
    ++added;
  }
  // Must be counted before t is replaced below, and the names are replaced last because the
  // comparisons above read them. stats[i] and names.at(i) must always describe the same
  // collection.
  const size_t tracked = t.size() + added;
  t.stats = std::move(next);
  t.names = std::move(set);
  return {tracked, true};
}

}  // namespace

void GenTableData(const TableSizeOptions& opts, const ChanPtr<NamespaceSet>& tables,
                  const ChanPtr<metrics::Sample>& out_samples, const Ticks& ticks) {
  // Compact and contiguous, so that a tick over tens of thousands of collections stays cheap;
  // the metric-name grouping is made again only when the tracked set changes.
  TrackedTables tracked_tables;
  TableGroups groups;
  groups.digest_numbers = opts.digest_metrics;
  std::vector<Namespace> pending;
  size_t next = 0;
  int64_t tick_count = 0;
  auto signal = MakeChan<int>(1);
  // The caller can supply its own check; otherwise the process-wide one decides.
  auto alive = opts.is_alive ? opts.is_alive : [] { return IsAlive(); };
  for (;;) {
    std::optional<NamespaceSet> set;
    std::optional<TimePoint> tick;
    std::optional<int> sig;
    int i = Select().Recv(*tables, set).Recv(*ticks, tick).Recv(*signal, sig).Wait();
    if (i == 0) {
      if (!set) return;
      auto [tracked, changed] = TakeSet(std::move(*set), tracked_tables);
      // The count includes collections that have just vanished, so a set within the limit can
      // still end the stage if it replaces many others. A count equal to the limit passes, and
      // force turns the check off.
      if (!opts.force && tracked > opts.max_tables) {
        log::Printf("too many collections %d > %d; size metrics aborted", tracked, opts.max_tables);
        return;
      }
      // The group numbers refer to positions in the names, so they are renewed before a tick can
      // build a sample from the new set.
      if (changed) groups.Regroup(tracked_tables.names);
    } else if (i == 1) {
      if (!tick) return;
      pending = RankLimit(tracked_tables, opts.tables_per_tick);
      next = 0;
      if (!pending.empty()) signal->TrySend(1);
      // Only reporting depends on this: when it is false, the ranked collections are still
      // measured and the figures stay current.
      if (alive()) {
        // The sample is built before this tick's measurements start, so it shows the figures
        // gathered up to now. The first tick therefore sends nothing.
        auto sample = BuildSizeSample(tracked_tables, groups, opts, ToTs(*tick));
        if (sample && !out_samples->Send(std::move(*sample))) return;
      }
      // Raised before any measurement, so the first one is stamped 1 and cannot be mistaken for
      // unmeasured.
      ++tick_count;
    } else if (i == 2) {
      if (next >= pending.size()) continue;
      const Namespace& ns = pending[next++];
      // Looked up by name because a new set may have moved or removed the collection since the
      // ranking.
      const size_t at = tracked_tables.names.find(ns.database, ns.table);
      if (at != NamespaceSet::npos) {
        TableStats& w = tracked_tables.stats[at];
        // Set before the query, so a failing collection goes to the back of the ranking. It keeps
        // the figures it had, which are the defaults if it never succeeded.
        w.updated = tick_count;
        auto stats = opts.source.coll_stats(ns);
        if (!stats.ok()) {
          if (Unauthorized(stats.error())) {
            log::Warnf("genTableData: no privileges for collStats on %v; exiting",
                       tracked_tables.Work(at));
            return;
          }
          log::Warnf("genTableData failed: %v for %v\n", stats.error(), tracked_tables.Work(at));
        } else {
          SetCheckPoint();
          // The values are assigned by position, so their order must follow the declaration of
          // TableData.
          w.data = TableData{stats->Count,       stats->Size,       stats->AvgObjSize,
                             stats->StorageSize, stats->IndexCount, stats->TotalIndexSize};
        }
      }
      if (next < pending.size()) signal->TrySend(1);
    }
  }
}

// Starts the three stages as tasks and returns at once. The tasks keep shared ownership of the
// channels, subscriptions and options, since they outlive this call.
void GetTableData(TableSizeOptions opts, ChanPtr<metrics::Sample> out_samples,
                  const TickerPtr& databases_ticker, const TickerPtr& tables_ticker,
                  const TickerPtr& base_ticker, SignalPtr done) {
  // One slot lets a stage hand down a set and go on while the next one is busy; a second set waits
  // until the first is taken.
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
    // The captures are copies, because the loop variables are gone by the time the task runs.
    Go(own->Name(), [=] {
      proc::Run(
          [&] {
            proc::StatePtr task = proc::StartWithTimeout(own->Name(), Duration(0));
            stage(ticks);
            own->Unsubscribe();
            // The first stage to end takes the others with it, as each needs its neighbours. All
            // three tasks run these lines, so Unsubscribe and Close are called repeatedly on the
            // same objects and must allow it.
            for (const SubscriberPtr& s : subs) s->Unsubscribe();
            // A stage blocked handing a set down must not wait for a reader that has gone.
            databases->Close();
            tables->Close();
            task->Exit();
          },
          shared->robust);
      // fetch_sub returns the value before the subtraction, so the tasks see 3, 2 and 1, and only
      // the last one closes done. A null done means that nobody waits for the end.
      if (remaining->fetch_sub(1) == 1 && done) done->Close();
    });
  }
}

}  // namespace kx::collectors
