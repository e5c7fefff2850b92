#include "collectors/table_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/task.h"
#include "db/log_capture.h"
#include "testutil/testutil.h"

namespace kx::collectors {
namespace {

using namespace std::chrono_literals;

TableWork Work(const std::string& db, const std::string& table, int64_t updated, TableData d) {
  return TableWork{{db, table}, updated, d};
}

TableData Figures(double count, double size = 0, double storage = 0, double indexes = 0,
                  double index_size = 0, double avg = 0) {
  return TableData{count, size, avg, storage, indexes, index_size};
}

std::map<std::string, TableWork> ByName(const std::vector<TableWork>& v) {
  std::map<std::string, TableWork> out;
  for (const auto& w : v) out[w.ns.database + "." + w.ns.table] = w;
  return out;
}

std::vector<TableWork> Sample(const std::vector<TableWork>& records, size_t n) {
  std::vector<const TableWork*> ptrs;
  for (const auto& r : records) ptrs.push_back(&r);
  return GetObjectsToSample(ptrs, n, true);
}

TEST(TableSize, ExcludedAndBlankDatabaseNamesAreDroppedAndNamesTrimmed) {
  auto kept = KeptDatabaseNames(
      {"admin", "Config", "LOCAL", "system", "", "   ", " shop ", "Shop", "\tblog", "systems"});
  EXPECT_EQ(kept, (std::set<std::string>{"shop", "Shop", "blog", "systems"}));
}

TEST(TableSize, SystemCollectionsInAnyCaseAreNeverMeasured) {
  const std::pair<const char*, bool> cases[] = {{"system.profile", true}, {"System.Views", true},
                                                {"SYSTEM.js", true},      {"system", false},
                                                {"systemic.x", false},    {"orders", false}};
  for (auto [name, want] : cases) EXPECT_EQ(IsSystemCollection(name), want) << name;
}

TEST(TableSize, NamesDifferingOnlyInCaseAreSummedUnderOneName) {
  std::vector<TableWork> recs = {Work("shop", "Orders", 3, Figures(10, 100, 200, 1, 16, 10)),
                                 Work("shop", "orders", 5, Figures(5, 50, 20, 2, 8, 99)),
                                 Work("shop", "users", 0, Figures(1000))};  // never measured
  auto out = Sample(recs, 50);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ns.database, "shop");
  EXPECT_EQ(out[0].ns.table, "orders");
  EXPECT_EQ(out[0].data.count, 15);
  EXPECT_EQ(out[0].data.size, 150);
  EXPECT_EQ(out[0].data.storage_size, 220);
  EXPECT_EQ(out[0].data.index_count, 3);
  EXPECT_EQ(out[0].data.total_index_size, 24);
  EXPECT_EQ(out[0].updated, 5);
  // The average document size is not summed: it stays one member's.
  EXPECT_TRUE(out[0].data.avg_obj_size == 10 || out[0].data.avg_obj_size == 99);
}

TEST(TableSize, TopNKeepsTheLeaderOfEveryFigureAndBreaksTiesByName) {
  // A leads by count, B by storage size: both are reported with a limit of 1.
  auto out = ByName(Sample({Work("d", "a", 1, Figures(100, 1, 1)),
                            Work("d", "b", 1, Figures(1, 1, 100)), Work("d", "c", 1, Figures(2))},
                           1));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.count("d.a") && out.count("d.b"));
  // Ties on every figure: the smaller database, then the smaller collection name wins.
  out = ByName(Sample(
      {Work("z", "a", 1, Figures(5)), Work("b", "y", 1, Figures(5)), Work("b", "x", 1, Figures(5))},
      1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.begin()->first, "b.x");
  // Never more than six times the limit.
  std::vector<TableWork> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(Work(
        "d",
        "t" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i * 7919 % 1000), 1,
        Figures(i, (i * 37) % 100, (i * 53) % 100, i % 7, (i * 11) % 100, (i * 13) % 100)));
  }
  EXPECT_LE(Sample(many, 2).size(), 12u);
  EXPECT_GE(Sample(many, 2).size(), 2u);
}

TEST(TableSize, TopNIsTheLargestByEachFigureInOrder) {
  // With only counts differing, the top 3 by count are the three largest counts; the other
  // figures all tie at zero and pick the first names. (Letters: digit runs share one name.)
  std::vector<TableWork> recs;
  for (int i = 0; i < 10; ++i) {
    recs.push_back(Work("d", "t" + std::string(1, static_cast<char>('a' + i)), 1, Figures(i)));
  }
  auto out = ByName(Sample(recs, 3));
  for (const char* want : {"d.tj", "d.ti", "d.th", "d.ta", "d.tb", "d.tc"}) {
    EXPECT_EQ(out.count(want), 1u) << want;
  }
  EXPECT_EQ(out.size(), 6u);
}

// The hand-over set keeps namespaces in the order, and with the uniqueness, of an ordered set of
// records, however they are inserted: in order (appends), reversed, shuffled, with duplicates,
// empty names and bytes above 0x7f.
TEST(TableSize, NamespaceSetOrdersAndDeduplicatesLikeAnOrderedSet) {
  std::vector<Namespace> names;
  for (const char* db : {"shop", "Shop", "", "shop.x", "\377\001db", "a"}) {
    for (const char* t : {"orders", "Orders", "", "orders2", "\200z", "o", "system.x"}) {
      names.push_back({db, t});
    }
  }
  std::vector<Namespace> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<Namespace> reversed(sorted.rbegin(), sorted.rend());
  std::vector<Namespace> shuffled = names;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<Namespace> doubled = shuffled;
  doubled.insert(doubled.end(), sorted.begin(), sorted.end());
  const std::pair<const char*, const std::vector<Namespace>*> orders[] = {
      {"sorted", &sorted}, {"reversed", &reversed}, {"shuffled", &shuffled}, {"doubled", &doubled}};
  for (const auto& [what, list] : orders) {
    NamespaceSet set;
    std::set<Namespace> want;
    for (const Namespace& ns : *list) {
      EXPECT_EQ(set.insert(ns), want.insert(ns).second) << what;
    }
    ASSERT_EQ(set.size(), want.size()) << what;
    EXPECT_EQ(std::vector<Namespace>(set.begin(), set.end()),
              std::vector<Namespace>(want.begin(), want.end()))
        << what;
  }
  NamespaceSet a = {{"b", "x"}, {"a", "y"}}, b = {{"a", "y"}, {"b", "x"}}, c = {{"a", "y"}};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  c.insert({"b", "y"});
  EXPECT_FALSE(a == c);
}

TEST(TableSize, ListFingerprintTellsListsApartByNamesOrderAndBoundaries) {
  using L = std::vector<std::string>;
  const L base = {"orders", "users"};
  EXPECT_EQ(ListFingerprint(base), ListFingerprint(L{"orders", "users"}));
  for (const L& other : {L{"users", "orders"}, L{"order", "susers"}, L{"ordersusers"},
                         L{"orders", "users", ""}, L{"orders"}, L{}}) {
    EXPECT_NE(ListFingerprint(base), ListFingerprint(other)) << other.size();
  }
}

TEST(TableSize, RankLimitOrdersByUpdatedThenNamesAndBounds) {
  TableList m = {Work("b", "x", 0, {}), Work("a", "z", 0, {}), Work("a", "y", 2, {}),
                 Work("a", "w", 1, {})};
  EXPECT_EQ(RankLimit(m, 1), (std::vector<Namespace>{{"a", "z"}}));
  EXPECT_EQ(RankLimit(m, 3), (std::vector<Namespace>{{"a", "z"}, {"b", "x"}, {"a", "w"}}));
  EXPECT_EQ(RankLimit(m, 10).size(), 4u);
  std::map<std::string, DatabaseWork> dbs = {
      {"c", {"c", 0, {}}}, {"a", {"a", 3, {}}}, {"b", {"b", 0, {}}}};
  EXPECT_EQ(RankDatabases(dbs, 2), (std::vector<std::string>{"b", "c"}));
}

TEST(TableSize, DatabaseRecordsOnlyOnceEveryCollectionWasMeasured) {
  // Ordered by namespace, as the stage keeps them.
  TableList m = {Work("blog", "d", 0, Figures(1)), Work("empty", "c", 2, Figures(0)),
                 Work("shop", "a", 1, Figures(10, 1000, 2000, 1, 160)),
                 Work("shop", "b", 4, Figures(30, 1000, 100, 2, 40))};
  EXPECT_TRUE(TablesDataToDbs(m).empty());
  m[0].updated = 3;
  auto dbs = ByName(TablesDataToDbs(m));
  ASSERT_EQ(dbs.size(), 3u);
  const TableWork& shop = dbs.at("shop.");
  EXPECT_EQ(shop.data.count, 40);
  EXPECT_EQ(shop.data.size, 2000);
  EXPECT_EQ(shop.data.storage_size, 2100);
  EXPECT_EQ(shop.data.index_count, 3);
  EXPECT_EQ(shop.data.total_index_size, 200);
  EXPECT_EQ(shop.data.avg_obj_size, 50);  // size over count
  EXPECT_EQ(shop.updated, 4);
  EXPECT_EQ(dbs.at("empty.").data.avg_obj_size, 0);  // no documents: 0, not a division by zero
}

TEST(TableSize, SevenGaugesPerRecordUnderScrubbedNames) {
  metrics::Sample s;
  Namespace c{metrics::ObjectNameToMetricComponent("Shop", true),
              metrics::ObjectNameToMetricComponent("users", true)};
  AddObjectSizeMetrics(s, TableMetricPrefix(c), Figures(3, 90, 4096, 2, 512, 30));
  AddObjectSizeMetrics(s, DatabaseMetricPrefix(c), Figures(1));
  const std::pair<const char*, double> want[] = {
      {"host.tables.shop_users.data_length", 4096},  {"host.tables.shop_users.index_length", 512},
      {"host.tables.shop_users.total_length", 4608}, {"host.tables.shop_users.avg_obj_length", 30},
      {"host.tables.shop_users.mem_length", 90},     {"host.tables.shop_users.row_count", 3},
      {"host.tables.shop_users.index_count", 2},     {"host.dbs.shop.row_count", 1}};
  for (auto [name, value] : want) {
    ASSERT_EQ(s.Points.count(name), 1u) << name;
    EXPECT_EQ(s.Points.at(name).Value, value) << name;
    EXPECT_EQ(s.Points.at(name).Type, metrics::kGauge);
  }
  EXPECT_EQ(s.Points.size(), 14u);
}

TEST(TableSize, CollStatsRepliesDecodeAnyNumberTypeAndMissingFieldsAsZero) {
  db::Bson b = db::Bson::FromJson(
      R"({"ok": 1.0, "count": {"$numberLong": "12"}, "size": 1200, "avgObjSize": 100.5,
          "storageSize": "big", "nindexes": 2, "totalIndexSize": {"$numberDouble": "64"}})");
  CollectionStatsResponse r = DecodeCollStats(b.get());
  EXPECT_EQ(r.Ok, 1);
  EXPECT_EQ(r.Count, 12);
  EXPECT_EQ(r.Size, 1200);
  EXPECT_EQ(r.AvgObjSize, 100.5);
  EXPECT_EQ(r.StorageSize, 0);
  EXPECT_EQ(r.IndexCount, 2);
  EXPECT_EQ(r.TotalIndexSize, 64);
}

// The statistics stage with a scripted server, driven tick by tick.
class TableDataStage : public ::testing::Test {
 protected:
  void Start(bool force = false, size_t max_tables = 50000) {
    opts.host_id = 42;
    opts.force = force;
    opts.max_tables = max_tables;
    opts.is_alive = [] { return true; };
    opts.source.coll_stats = [this](const Namespace& ns) -> Result<CollectionStatsResponse> {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(ns);
      auto it = failing.find(ns);
      if (it != failing.end()) return Error(it->second);
      CollectionStatsResponse r;
      r.Ok = 1;
      r.Count = static_cast<double>(ns.table.size());
      r.StorageSize = 100;
      return r;
    };
    stage = Task("genTableData", [this] {
      GenTableData(opts, tables, out, ticks);
      ended = true;
    });
  }
  void TearDown() override {
    ticks->Close();
    stage.Join();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  // One tick, then the collStats it asks for (when there is a collection to measure).
  void Tick(Ts s, bool expect_call = true) {
    size_t before = Calls();
    ticks->Send(FromTs(s));
    if (expect_call) {
      ASSERT_TRUE(testutil::WaitFor([&] { return Calls() == before + 1; }, 10s));
    }
  }
  // Hands a set over; once the stage took it, it has handled it before any later tick.
  void Hand(NamespaceSet set) {
    ASSERT_TRUE(tables->Send(std::move(set)));
    ASSERT_TRUE(testutil::WaitFor([&] { return tables->Len() == 0; }, 10s));
  }
  // The sample of the last tick, if it made one.
  std::optional<metrics::Sample> Next() {
    std::optional<metrics::Sample> s;
    out->TryRecv(s);
    return s;
  }

  TableSizeOptions opts;
  ChanPtr<NamespaceSet> tables = MakeChan<NamespaceSet>(1);
  ChanPtr<metrics::Sample> out = MakeChan<metrics::Sample>(100);
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  std::mutex mu;
  std::vector<Namespace> calls;
  std::map<Namespace, std::string> failing;
  std::atomic<bool> ended{false};
  Task stage;
};

bool HasDbMetrics(const metrics::Sample& s) {
  for (const auto& [name, _] : s.Points) {
    if (name.rfind("host.dbs.", 0) == 0) return true;
  }
  return false;
}

TEST_F(TableDataStage, NoSampleFirstThenDatabaseFiguresOnceEveryCollectionWasMeasured) {
  Start();
  Hand({{"shop", "a"}, {"shop", "bb"}, {"shop", "ccc"}});
  Tick(100);  // nothing measured yet: nothing sent; measures shop.a
  EXPECT_FALSE(Next());
  Tick(101);  // shop.a measured; measures shop.bb
  auto s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 101u);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Points.at("host.tables.shop_a.row_count").Value, 1);
  EXPECT_FALSE(HasDbMetrics(*s));
  Tick(102);  // measures shop.ccc
  EXPECT_FALSE(HasDbMetrics(*Next()));
  Tick(103);  // all three measured
  s = Next();
  ASSERT_TRUE(s);
  ASSERT_TRUE(HasDbMetrics(*s));
  EXPECT_EQ(s->Points.at("host.dbs.shop.row_count").Value, 6);
  EXPECT_EQ(s->Points.at("host.tables.shop_ccc.row_count").Value, 3);
  // A new collection suspends the database figures until it is measured too.
  Hand({{"shop", "a"}, {"shop", "bb"}, {"shop", "ccc"}, {"shop", "dddd"}});
  Tick(104);
  EXPECT_FALSE(HasDbMetrics(*Next()));
  Tick(105);
  s = Next();
  ASSERT_TRUE(s && HasDbMetrics(*s));
  EXPECT_EQ(s->Points.at("host.dbs.shop.row_count").Value, 10);
  std::lock_guard<std::mutex> g(mu);
  const std::vector<Namespace> order = {{"shop", "a"}, {"shop", "bb"},   {"shop", "ccc"},
                                        {"shop", "a"}, {"shop", "dddd"}, {"shop", "bb"}};
  EXPECT_EQ(calls, order);
}

TEST_F(TableDataStage, AFailedCollectionIsRetriedOnlyAfterAllTheOthers) {
  failing[{"d", "b"}] = "boom";
  testutil::LogCapture cap(log::INFO);
  Start();
  Hand({{"d", "a"}, {"d", "b"}, {"d", "c"}});
  for (Ts s = 1; s <= 5; ++s) Tick(s);
  std::lock_guard<std::mutex> g(mu);
  const std::vector<Namespace> order = {{"d", "a"}, {"d", "b"}, {"d", "c"}, {"d", "a"}, {"d", "b"}};
  EXPECT_EQ(calls, order);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(cap.Has("genTableData failed: boom for {{d b} 2 {0 0 0 0 0 0}}")) << cap.Text();
}

TEST_F(TableDataStage, MissingPrivilegeEndsTheStage) {
  failing[{"d", "a"}] = "unauthorized: Authorization failure";
  testutil::LogCapture cap(log::INFO);
  Start();
  Hand({{"d", "a"}});
  Tick(1);
  ASSERT_TRUE(testutil::WaitFor([&] { return ended.load(); }, 10s));
  EXPECT_TRUE(
      cap.Has("genTableData: no privileges for collStats on {{d a} 1 {0 0 0 0 0 0}}; "
              "exiting"))
      << cap.Text();
}

struct GuardCase {
  size_t tracked;
  bool force;
  bool ends;
};

TEST(TableSizeGuard, MoreThanTheLimitEndsTheStageUnlessForced) {
  // The limit scaled down from 50000 to 50 keeps the case quick; the comparison is the same (the
  // agent's own limit is shown through the binary in the end-to-end tests).
  const GuardCase cases[] = {{50, false, false}, {51, false, true}, {51, true, false}};
  for (const auto& c : cases) {
    testutil::LogCapture cap(log::INFO);
    TableSizeOptions o;
    o.force = c.force;
    o.max_tables = 50;
    o.is_alive = [] { return false; };
    o.source.coll_stats = [](const Namespace&) -> Result<CollectionStatsResponse> {
      return CollectionStatsResponse{};
    };
    auto tables = MakeChan<NamespaceSet>(1);
    auto out = MakeChan<metrics::Sample>(1);
    auto ticks = MakeChan<TimePoint>(0);
    NamespaceSet set;
    for (size_t i = 0; i < c.tracked; ++i) set.insert({"d", "t" + std::to_string(i)});
    std::atomic<bool> ended{false};
    Task stage("genTableData", [&] {
      GenTableData(o, tables, out, ticks);
      ended = true;
    });
    tables->Send(set);
    ASSERT_TRUE(testutil::WaitFor([&] { return tables->Len() == 0; }, 10s));
    if (c.ends) {
      EXPECT_TRUE(testutil::WaitFor([&] { return ended.load(); }, 10s));
      EXPECT_TRUE(cap.Has("too many collections 51 > 50; size metrics aborted")) << cap.Text();
    } else {
      // A tick taken means the set was handled without ending the stage.
      EXPECT_TRUE(ticks->Send(FromTs(1)) && !ended);
      EXPECT_FALSE(cap.Has("too many collections"));
    }
    ticks->Close();
    stage.Join();
  }
}

// The collection-list stage with a scripted server.
class TableListStage : public ::testing::Test {
 protected:
  void Start() {
    opts.databases_per_tick = 2;
    opts.source.list_collections =
        [this](const std::string& db) -> Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(db);
      if (db == "bad") return Error("listing failed");
      if (db == "secret") return Error("Unauthorized: not allowed");
      if (db == "flaky" && ++flaky_calls > 1) return Error("flaky now");
      if (db == "a" && grown) return std::vector<std::string>{"users", "invoices", "orders"};
      return std::vector<std::string>{"orders", "system.profile", "System.Views", "users"};
    };
    stage = Task("genTableList", [this] {
      GenTableList(opts, databases, tables, ticks);
      ended = true;
    });
  }
  void TearDown() override {
    ticks->Close();
    stage.Join();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  void Tick(size_t calls_after) {
    ticks->Send(FromTs(1));
    ASSERT_TRUE(testutil::WaitFor([&] { return Calls() >= calls_after || ended; }, 10s));
  }

  TableSizeOptions opts;
  ChanPtr<NameSet> databases = MakeChan<NameSet>(1);
  ChanPtr<NamespaceSet> tables = MakeChan<NamespaceSet>(1);
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  std::mutex mu;
  std::vector<std::string> calls;
  int flaky_calls = 0;
  bool grown = false;  // "a" has a collection more
  std::atomic<bool> ended{false};
  Task stage;
};

TEST_F(TableListStage, ListsTheLeastRecentlyListedDatabasesAndSkipsSystemCollections) {
  testutil::LogCapture cap(log::INFO);
  Start();
  databases->Send({"a", "bad", "flaky"});
  ASSERT_TRUE(testutil::WaitFor([&] { return databases->Len() == 0; }, 10s));
  const NamespaceSet a_only = {{"a", "orders"}, {"a", "users"}};
  const NamespaceSet with_flaky = {
      {"a", "orders"}, {"a", "users"}, {"flaky", "orders"}, {"flaky", "users"}};
  // Each tick first hands over the namespaces known so far when they changed, then lists two
  // databases: the least recently listed, ties by name.
  Tick(2);  // nothing listed yet: no set; a, bad
  Tick(4);  // flaky (never listed), a
  EXPECT_EQ(tables->Recv(), a_only);
  Tick(6);  // bad, a
  EXPECT_EQ(tables->Recv(), with_flaky);
  Tick(8);                       // flaky (fails now: keeps its list), a
  EXPECT_EQ(tables->Len(), 0u);  // nothing changed: the stage below keeps the set it has
  Tick(10);
  EXPECT_EQ(tables->Len(), 0u);
  EXPECT_TRUE(cap.Has(R"(genTableList failed: &errors.errorString{s:"listing failed"})"))
      << cap.Text();
  EXPECT_TRUE(cap.Has(R"(genTableList failed: &errors.errorString{s:"flaky now"})"));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
            (std::vector<std::string>{"a", "bad", "flaky", "a", "bad", "a", "flaky", "a"}));
}

TEST_F(TableListStage, TheHandedSetFollowsRemovedDatabasesAndChangedLists) {
  Start();
  databases->Send({"a", "b"});
  ASSERT_TRUE(testutil::WaitFor([&] { return databases->Len() == 0; }, 10s));
  Tick(2);  // nothing known yet: no set; lists a, b
  Tick(4);
  EXPECT_EQ(tables->Recv(),
            NamespaceSet({{"a", "orders"}, {"a", "users"}, {"b", "orders"}, {"b", "users"}}));
  databases->Send({"a"});
  ASSERT_TRUE(testutil::WaitFor([&] { return databases->Len() == 0; }, 10s));
  {
    std::lock_guard<std::mutex> g(mu);
    grown = true;
  }
  Tick(5);  // b is gone at once; a is listed again, with its new collection
  EXPECT_EQ(tables->Recv(), NamespaceSet({{"a", "orders"}, {"a", "users"}}));
  Tick(6);
  EXPECT_EQ(tables->Recv(), NamespaceSet({{"a", "invoices"}, {"a", "orders"}, {"a", "users"}}));
  Tick(7);  // unchanged lists: no set
  EXPECT_EQ(tables->Len(), 0u);
  databases->Send({"a", "c"});
  ASSERT_TRUE(testutil::WaitFor([&] { return databases->Len() == 0; }, 10s));
  Tick(9);  // c is new but has no collections yet: the same namespaces, handed down again
  EXPECT_EQ(tables->Recv(), NamespaceSet({{"a", "invoices"}, {"a", "orders"}, {"a", "users"}}));
}

TEST_F(TableListStage, MissingPrivilegeEndsTheStage) {
  testutil::LogCapture cap(log::INFO);
  Start();
  databases->Send({"secret"});
  ASSERT_TRUE(testutil::WaitFor([&] { return databases->Len() == 0; }, 10s));
  Tick(1);
  ASSERT_TRUE(testutil::WaitFor([&] { return ended.load(); }, 10s));
  EXPECT_TRUE(cap.Has(
      "genTableList: no privileges for listCollections [readAnyDatabase] on secret; exiting"))
      << cap.Text();
}

TEST(TableDatabaseStage, SendsTheKeptNamesAndEndsOnAMissingPrivilege) {
  testutil::LogCapture cap(log::DEBUG);
  TableSizeOptions o;
  int n = 0;
  o.source.list_databases = [&]() -> Result<std::vector<std::string>> {
    ++n;
    if (n == 1) return std::vector<std::string>{"admin", " shop ", "local"};
    if (n == 2) return std::vector<std::string>{"admin"};  // nothing left: nothing sent
    if (n == 3) return Error("network hiccup");
    return Error("unauthorized: Authorization failure");
  };
  auto databases = MakeChan<NameSet>(1);
  auto ticks = MakeChan<TimePoint>(0);
  std::atomic<bool> ended{false};
  Task stage("genDatabaseList", [&] {
    GenDatabaseList(o, databases, ticks);
    ended = true;
  });
  ticks->Send(FromTs(1));
  EXPECT_EQ(databases->Recv(), (NameSet{"shop"}));
  ticks->Send(FromTs(2));
  ticks->Send(FromTs(3));
  ticks->Send(FromTs(4));
  ASSERT_TRUE(testutil::WaitFor([&] { return ended.load(); }, 10s));
  EXPECT_EQ(databases->Len(), 0u);
  EXPECT_TRUE(cap.Has(R"(genDatabaseList failed: &errors.errorString{s:"network hiccup"})"));
  EXPECT_TRUE(cap.Has("genDatabaseList: no privileges for listDatabases; exiting"));
  EXPECT_TRUE(cap.Has("DB List [admin  shop  local]")) << cap.Text();
  stage.Join();
}

// The three stages together: the end of one ends all three, even a stage blocked handing a set
// to the one that ended.
TEST(GetTableData, OneStageEndingEndsAllThreeEvenWhenBlockedOnAHandOver) {
  testutil::LogCapture cap(log::INFO);
  auto db_ticker = Ticker::New(std::chrono::hours(1), std::chrono::seconds(-1));
  auto tables_ticker = Ticker::New(std::chrono::hours(1), std::chrono::seconds(-1));
  auto base_ticker = Ticker::New(std::chrono::hours(1), std::chrono::seconds(-1));
  std::atomic<int> db_calls{0};
  auto gate = MakeSignal();
  auto listing = MakeSignal();
  TableSizeOptions o;
  o.source.list_databases = [&]() -> Result<std::vector<std::string>> {
    ++db_calls;
    return std::vector<std::string>{"a"};
  };
  o.source.list_collections = [&](const std::string&) -> Result<std::vector<std::string>> {
    listing->Close();
    gate->Recv();  // held until the test lets it fail
    return Error("unauthorized");
  };
  auto out = MakeChan<metrics::Sample>(10);
  auto done = MakeSignal();
  GetTableData(o, out, db_ticker, tables_ticker, base_ticker, done);
  db_ticker->DeliverNow(FromTs(1));
  ASSERT_TRUE(testutil::WaitFor([&] { return db_calls == 1; }, 10s));
  // A tick before the set lists nothing: tick until the stage lists "a".
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        tables_ticker->DeliverNow(FromTs(1));
        return listing->Closed();
      },
      10s));
  db_ticker->DeliverNow(FromTs(2));  // fills the hand-over queue
  ASSERT_TRUE(testutil::WaitFor([&] { return db_calls == 2; }, 10s));
  db_ticker->DeliverNow(FromTs(3));  // blocks handing over
  ASSERT_TRUE(testutil::WaitFor([&] { return db_calls == 3; }, 10s));
  gate->Close();  // the listing fails: genTableList ends
  EXPECT_TRUE(testutil::WaitFor([&] { return done->Closed(); }, 10s)) << cap.Text();
  EXPECT_TRUE(cap.Has("genTableList: no privileges for listCollections [readAnyDatabase] on a"));
  db_ticker->Stop();
  tables_ticker->Stop();
  base_ticker->Stop();
  // Every subscription is gone: the tickers' finish barriers are open.
  EXPECT_TRUE(testutil::WaitFor([&] { return db_ticker->FinishCh()->Closed(); }, 10s));
  EXPECT_TRUE(testutil::WaitFor([&] { return base_ticker->FinishCh()->Closed(); }, 10s));
}

}  // namespace
}  // namespace kx::collectors
