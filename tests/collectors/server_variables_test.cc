/*
 * Checks how server and replica set settings become text variables, and when the GetVariables
 * worker collects and reports them. The first tests decode BSON replies and compare the JSON text
 * made from them, and try the alias check with a given resolver. Then CollectVariables is called
 * directly on a session with a fake server, as a primary, as a secondary and with a failing
 * command. The last tests run GetVariables on a thread, send it ticks, end it with Finish and only
 * then look at the variables, reports and log lines it left.
 */
#include "collectors/server_variables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "db/log_capture.h"

namespace kx::collectors {
namespace {

// The result is at least 1 for these inputs, which matters because collection times are multiples
// of the period and zero has no usable multiples.
TEST(ServerVariables, PeriodTreatsZeroAsOneAndNegativesAsTheirMagnitude) {
  const std::pair<int64_t, int64_t> cases[] = {{15, 15}, {1, 1}, {0, 1}, {-15, 15}, {-1, 1}};
  for (auto [in, want] : cases) EXPECT_EQ(VariablesPeriod(in), want) << in;
}

// Date and uptime are decoded, as the checks on s show, but stay out of the text. They change with
// time, so with them the status would differ at each collection and would count as a changed
// variable again and again. Whole doubles are written without a fraction, and a missing self is
// written as false.
TEST(ServerVariables, StatusJsonKeepsTheFieldOrderAndLeavesDateAndUptimeOut) {
  db::Bson b = db::Bson::FromJson(R"({
    "set": "rs0", "date": {"$date": "2024-03-05T14:07:09Z"}, "myState": 1, "term": 3,
    "heartbeatIntervalMillis": {"$numberLong": "2000"},
    "members": [{"_id": 0, "name": "db1:27017", "health": 1.0, "state": 1, "stateStr": "PRIMARY",
                 "uptime": 99, "self": true},
                {"_id": 1, "name": "db2:27017", "health": 0.0, "state": 8, "stateStr": "DOWN"}],
    "ok": 1.0})");
  ReplSetStatus s = DecodeReplSetStatus(b.get());
  ASSERT_TRUE(s.Date);
  EXPECT_EQ(s.Members.at(0).Uptime, 99);
  auto text = s.JSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"set":"rs0","myState":1,"term":3,"heartbeatIntervalMillis":2000,"members":[)"
            R"({"_id":0,"name":"db1:27017","health":1,"state":1,"stateStr":"PRIMARY","self":true},)"
            R"({"_id":1,"name":"db2:27017","health":0,"state":8,"stateStr":"DOWN","self":false}],)"
            R"("ok":1})");
  Vars vars;
  s.LoadToMap(vars);
  EXPECT_EQ(vars.at("repl_set_name"), "rs0");
  EXPECT_EQ(vars.at("repl_set_status"), *text);
}

// Tags and getLastErrorDefaults come out in key order, not in reply order: zone, dc, n becomes dc,
// n, zone. A fixed order keeps the text equal when the server merely lists the keys differently.
// The other fields keep a set order, and the ok value is handed back through the pointer instead
// of being part of the text.
TEST(ServerVariables, ConfigJsonHasCapitalSettingsSortedMapsAndTheSetIdAsHex) {
  db::Bson b = db::Bson::FromJson(R"({"config": {
    "_id": "rs0", "version": 4, "protocolVersion": {"$numberLong": "1"},
    "writeConcernMajorityJournalDefault": true, "configsvr": false,
    "members": [{"_id": 0, "host": "db1:27017", "arbiterOnly": false, "buildIndexes": true,
                 "hidden": false, "priority": 2.0, "tags": {"zone": "b", "dc": "east", "n": 1.5},
                 "slaveDelay": {"$numberLong": "0"}, "votes": 1}],
    "settings": {"chainingAllowed": true, "heartbeatIntervalMillis": 2000,
                 "heartbeatTimeoutSecs": 10, "electionTimeoutMillis": 10000,
                 "catchUpTimeoutMillis": -1, "getLastErrorModes": {},
                 "getLastErrorDefaults": {"wtimeout": 0, "w": 1},
                 "replicaSetId": {"$oid": "5f3c8a1e9b2d4c6e8f0a1b2c"}}}, "ok": 1})");
  int64_t ok = 0;
  ReplSetConfig c = DecodeReplSetConfig(b.get(), &ok);
  EXPECT_EQ(ok, 1);
  auto text = c.JSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"_id":"rs0","version":4,"protocolVersion":1,)"
            R"("writeConcernMajorityJournalDefault":true,"configsvr":false,"members":[)"
            R"({"_id":0,"host":"db1:27017","arbiterOnly":false,"buildIndexes":true,"hidden":false,)"
            R"("priority":2,"tags":{"dc":"east","n":1.5,"zone":"b"},"slaveDelay":0,"votes":1}],)"
            R"("Settings":{"chainingAllowed":true,"heartbeatIntervalMillis":2000,)"
            R"("heartbeatTimeoutSecs":10,"electionTimeoutMillis":10000,"catchUpTimeoutMillis":-1,)"
            R"("getLastErrorModes":{},"getLastErrorDefaults":{"w":1,"wtimeout":0},)"
            R"("replicaSetId":"5f3c8a1e9b2d4c6e8f0a1b2c"}})");
}

// A date beyond the years a time point reaches (here the largest BSON date) is held at the end of
// that range, in the replica-set status and wherever a date is written as text.
TEST(ServerVariables, DatesBeyondTheRangeAreHeldAtItsEnd) {
  // One document serves both decoders: the status reads set and date from the top level, the
  // configuration reads the part under config.
  db::Bson b = db::Bson::FromJson(R"({"set": "rs0",
    "date": {"$date": {"$numberLong": "9223372036854775807"}},
    "config": {"_id": "rs0", "members": [{"_id": 0, "host": "db1:27017",
      "tags": {"since": {"$date": {"$numberLong": "9223372036854775807"}}}}]}, "ok": 1})");
  ReplSetStatus s = DecodeReplSetStatus(b.get());
  ASSERT_TRUE(s.Date.has_value());
  EXPECT_LT(TimePoint::max() - *s.Date, std::chrono::seconds(1));
  auto text = DecodeReplSetConfig(b.get()).JSON();
  ASSERT_TRUE(text.ok());
  // The year 2262 in any time zone.
  EXPECT_NE(text->find(R"("tags":{"since":"2262-04-1)"), std::string::npos) << *text;
}

// Mistyped lists and maps are written as null, while a map that is present but empty is written as
// {} in the full configuration above. Texts become "", numbers 0 and flags false, so the shape of
// the JSON stays the same whatever the reply lacks.
TEST(ServerVariables, MissingOrMistypedFieldsReadAsEmpty) {
  db::Bson b = db::Bson::FromJson(
      R"({"config": {"_id": 5, "members": "x", "settings": {"getLastErrorModes": 3}}})");
  ReplSetConfig c = DecodeReplSetConfig(b.get());
  auto text = c.JSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"_id":"","version":0,"protocolVersion":0,"writeConcernMajorityJournalDefault":false,)"
      R"("configsvr":false,"members":null,"Settings":{"chainingAllowed":false,)"
      R"("heartbeatIntervalMillis":0,"heartbeatTimeoutSecs":0,"electionTimeoutMillis":0,)"
      R"("catchUpTimeoutMillis":0,"getLastErrorModes":null,"getLastErrorDefaults":null,)"
      R"("replicaSetId":""}})");
  BuildInfo bi = DecodeBuildInfo(nullptr);
  EXPECT_EQ(bi.Ok, 0);
  EXPECT_TRUE(bi.Version.empty());
}

// A name is an alias when the resolver's answer differs from it after trailing dots are dropped:
// db1.example.com and db1.example.com. are the same name. Addresses are answered without a lookup,
// which is why the answer "elsewhere" has no effect on them. A failed lookup gives false together
// with the error.
TEST(ServerVariables, IsCnameLooksUpNamesOnlyAndComparesWithoutTrailingDots) {
  struct Case {
    std::string host;
    Result<std::string> answer;
    bool alias;
    bool looked_up;
    bool error;
  };
  const Case cases[] = {
      {"10.0.0.12", std::string("elsewhere"), false, false, false},
      {"::1", std::string("elsewhere"), false, false, false},
      {"db1.example.com", std::string("db1.example.com."), false, true, false},
      {"db-alias.example.com", std::string("db7.internal.example.com."), true, true, false},
      {"gone.example.com", Error("lookup gone.example.com: no such host"), false, true, true},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    auto [alias, err] = IsCname(c.host, [&](const std::string& h) {
      ++lookups;
      EXPECT_EQ(h, c.host);
      return c.answer;
    });
    EXPECT_EQ(alias, c.alias) << c.host;
    EXPECT_EQ(lookups, c.looked_up ? 1 : 0) << c.host;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.host;
  }
  // The system resolver: a name with no alias is its own canonical name.
  auto [alias, err] = IsCname("localhost");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(alias);
}

// Against fake-docdb through the real driver.
class VariablesTest : public ::testing::Test {
 protected:
  // Kept apart from Start, so that a test can call CollectVariables on the session without a
  // worker running.
  void Connect(testutil::FakeDocdb& srv) {
    auto s = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"), {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session = *s;
  }
  void Start(const VariablesOptions& o) {
    worker = std::thread(GetVariables, o, vars, ticks, session);
  }
  // Ends the worker; every tick sent has been handled by then.
  void Finish() {
    // Tests call this themselves and TearDown calls it again, so it has to work twice: the channel
    // is then closed a second time and the join is skipped. Callbacks passed to the worker refer
    // to locals of the test, so the worker must be joined before those go out of scope.
    ticks->Close();
    if (worker.joinable()) worker.join();
  }
  void TearDown() override { Finish(); }
  // Takes what is there without waiting, so the number is complete only after Finish. The channel
  // has room for ten entries, more than any test here collects before draining.
  std::vector<Vars> Drain() {
    std::vector<Vars> out;
    while (auto v = vars->TryRecv()) out.push_back(*v);
    return out;
  }
  std::string CommandLog() const { return testutil::ReadFile(log_path); }

  testutil::TempDir dir;
  std::string log_path = dir.File("commands.jsonl");
  db::SessionPtr session;
  ChanPtr<Vars> vars = MakeChan<Vars>(10);
  // Without a buffer, sending a tick also waits until the tick before it has been handled.
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  std::thread worker;
};

// Four kinds of member in one set: an address that is the server itself, a name to look up,
// another address, and a host without a port. The text starts with a comma because it is added to
// the fields of a scenario.
const char* kMembers =
    R"(, "host": "127.0.0.1:27017", "members": [{"host": "127.0.0.1:27017", "state": 1, "self": true},
       {"host": "db-alias.example:27017", "state": 2}, {"host": "10.0.0.9:27017", "state": 2},
       {"host": "no-port", "state": 2}])";

TEST_F(VariablesTest, PrimaryGivesHostAndReplicaSetVariables) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(kMembers));
  Connect(srv);
  db::SessionCopy copy(session);
  std::vector<std::string> looked_up;
  testutil::LogCapture cap(log::DEBUG);
  // The resolver records the names it is asked for. Of the four members just one may cause a
  // lookup, and its answer, db7.internal.example., differs from db-alias.example, so member 1 is
  // an alias.
  auto r = CollectVariables(copy, [&](const std::string& h) -> Result<std::string> {
    looked_up.push_back(h);
    return std::string("db7.internal.example.");
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->host.at("version"), "5.0.0");
  EXPECT_EQ(r->host.at("bits"), "64");
  EXPECT_GT(std::stoll(r->host.at("max_bson_object_size")), 0);
  EXPECT_EQ(r->host.at("self_name"), "127.0.0.1:27017");
  EXPECT_EQ(r->host.size(), 4u);
  ASSERT_TRUE(r->repl_set);
  const Vars& rs = *r->repl_set;
  EXPECT_EQ(rs.at("repl_set_name"), "rs0");
  EXPECT_EQ(rs.at("repl_set_members_count"), "4");
  EXPECT_EQ(rs.at("repl_set_member_0_is_cname"), "false");  // IP: no lookup
  EXPECT_EQ(rs.at("repl_set_member_1_is_cname"), "true");
  EXPECT_EQ(rs.at("repl_set_member_2_is_cname"), "false");
  // A host that can't be split into name and port gets no alias variable at all, not even "false",
  // but it still counts among the 4 members. The problem goes to the log and the collection
  // carries on.
  EXPECT_EQ(rs.count("repl_set_member_3_is_cname"), 0u);
  EXPECT_NE(rs.at("repl_set_status").find(R"("members":[{"_id":0,"name":"127.0.0.1:27017")"),
            std::string::npos);
  EXPECT_NE(rs.at("repl_set_config").find(R"("Settings":{"chainingAllowed":true)"),
            std::string::npos);
  EXPECT_EQ(looked_up, std::vector<std::string>{"db-alias.example"});
  EXPECT_TRUE(cap.Has("error parsing member.Host: address no-port: missing port in address"))
      << cap.Text();
}

// The host variables don't depend on the role. A secondary learns its state from replSetGetStatus
// and stops there, so repl_set is unset, not an empty map.
TEST_F(VariablesTest, SecondaryGivesOnlyHostVariablesAndNeverAsksForTheConfig) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(R"(, "role": "secondary")"),
                          {"--log-commands", "@DIR@/commands.jsonl"});
  // The server writes its command log into its own directory, so the path set by the fixture has
  // to be replaced before CommandLog reads it.
  log_path = srv.dir().File("commands.jsonl");
  Connect(srv);
  db::SessionCopy copy(session);
  auto r = CollectVariables(copy);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->repl_set);
  EXPECT_EQ(r->host.count("self_name"), 1u);
  EXPECT_NE(CommandLog().find(R"("command":"replSetGetStatus")"), std::string::npos);
  EXPECT_EQ(CommandLog().find(R"("command":"replSetGetConfig")"), std::string::npos);
}

// The collection as a whole still succeeds. The member count is missing along with the
// configuration text, as it is taken from the configuration, while the status text is already in
// place.
TEST_F(VariablesTest, FailedConfigLeavesOnlyTheConfigVariablesOut) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(
      R"(, "faults": [{"command": "replSetGetConfig", "action": "error", "errmsg": "cfg broke"}])"));
  Connect(srv);
  db::SessionCopy copy(session);
  testutil::LogCapture cap(log::INFO);
  auto r = CollectVariables(copy);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->repl_set);
  EXPECT_EQ(r->repl_set->count("repl_set_status"), 1u);
  EXPECT_EQ(r->repl_set->count("repl_set_config"), 0u);
  EXPECT_EQ(r->repl_set->count("repl_set_members_count"), 0u);
  EXPECT_TRUE(cap.Has("replSetConfig: ")) << cap.Text();
  EXPECT_TRUE(cap.Has("cfg broke")) << cap.Text();
}

TEST_F(VariablesTest, CollectsAtTheFirstTickThenAtMultiplesOfThePeriod) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Connect(srv);
  VariablesOptions o;
  o.update_variables = 15;
  Start(o);
  // From a whole minute: 7 (the first), 8 and 14 skipped, 15, 30, 44 skipped, 45.
  const Ts minute = 1'699'999'980;
  // The first tick collects wherever it falls; after that the time itself must be a multiple of
  // 15, not 15 seconds since the last collection. So second 7 is followed by 15, only 8 seconds
  // later, and four of the seven ticks collect.
  for (Ts s : {7u, 8u, 14u, 15u, 30u, 44u, 45u}) ticks->Send(FromTs(minute + s));
  Finish();
  EXPECT_EQ(Drain().size(), 4u);
}

// After each collection the worker names the next one, so that the ticker can leave the ticks
// in between out instead of waking the worker to throw them away.
TEST_F(VariablesTest, NamesTheNextCollectionTimeSoTheTicksBetweenCanBeSkipped) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Connect(srv);
  std::mutex mu;
  std::vector<Ts> asked;
  VariablesOptions o;
  o.update_variables = 15;
  // Called on the worker's thread, so the list is guarded by a mutex.
  o.skip_ticks_until = [&](TimePoint t) {
    std::lock_guard<std::mutex> g(mu);
    asked.push_back(ToTs(t));
  };
  Start(o);
  const Ts minute = 1'699'999'980;
  for (Ts s : {7u, 15u, 30u, 44u, 45u}) ticks->Send(FromTs(minute + s));
  Finish();
  EXPECT_EQ(Drain().size(), 4u);
  std::lock_guard<std::mutex> g(mu);
  // The time named is the next multiple of 15 after the tick just collected: 7 gives 15, 15 gives
  // 30, 30 gives 45 and 45 gives 60. The tick at 44 collects nothing and so names nothing, which
  // leaves four entries for five ticks.
  EXPECT_EQ(asked, (std::vector<Ts>{minute + 15, minute + 30, minute + 45, minute + 60}));
}

TEST_F(VariablesTest, ZeroPeriodCollectsEveryTick) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Connect(srv);
  VariablesOptions o;
  // Zero counts as a period of one second, and each whole second is a multiple of that.
  o.update_variables = 0;
  Start(o);
  for (Ts s : {1u, 2u, 3u}) ticks->Send(FromTs(1'700'000'000 + s));
  Finish();
  EXPECT_EQ(Drain().size(), 3u);
}

TEST_F(VariablesTest, FailuresAreLoggedOnceThroughTheFilterAndSendNothing) {
  // The fault has no count, so buildInfo fails at all three ticks. Without build information
  // nothing is sent, not even a partial set of host variables.
  testutil::FakeDocdb srv(testutil::DocdbScenario(
      R"(, "faults": [{"command": "buildInfo", "action": "error", "errmsg": "bi broke"}])"));
  Connect(srv);
  testutil::LogCapture cap(log::INFO);
  VariablesOptions o;
  o.update_variables = 1;
  Start(o);
  for (Ts s : {1u, 2u, 3u}) ticks->Send(FromTs(1'700'000'000 + s));
  Finish();
  EXPECT_TRUE(Drain().empty());
  // One line for three equal failures: the filter holds back the repeats.
  EXPECT_EQ(cap.Count("error fetching variables: build info: "), 1u) << cap.Text();
  EXPECT_TRUE(cap.Has("bi broke"));
}

TEST_F(VariablesTest, ReplicaSetVariablesGoToTheCachedSetOnlyWhenChanged) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Connect(srv);
  // Maps a replica set name to the ID its variables are reported under. As long as the name is not
  // in it, there is no ID to report to, and the worker skips the report.
  ClusterNameIDCache cache;
  std::vector<std::pair<uint64_t, Vars>> reports;
  VariablesOptions o;
  o.update_variables = 1;
  o.clusters = &cache;
  // Runs on the worker's thread. The list needs no lock, because the test reads it only after
  // Finish has joined that thread.
  o.report = [&](uint64_t id, const Vars& v) {
    reports.emplace_back(id, v);
    return Error();
  };
  testutil::LogCapture cap(log::INFO);
  Start(o);
  ticks->Send(FromTs(1'700'000'001));  // empty cache: nothing reported
  ticks->Send(FromTs(1'700'000'002));
  Finish();
  EXPECT_TRUE(reports.empty());
  cache.Set("rs0", 77);
  // Finish closed the first channel, so the second worker needs a new one. The assignment has to
  // come before Start, which hands the channel to the thread.
  ticks = MakeChan<TimePoint>(0);
  Start(o);
  ticks->Send(FromTs(1'700'000'003));  // everything reported
  ticks->Send(FromTs(1'700'000'004));  // nothing changed: nothing reported
  Finish();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 77u);
  EXPECT_EQ(reports[0].second.at("repl_set_name"), "rs0");
  EXPECT_TRUE(cap.Has("Sending " + std::to_string(reports[0].second.size()) +
                      " variables for replica set rs0 (ID 77)"))
      << cap.Text();
  // Two ticks for each of the two workers. The check for changes applies to the replica set
  // variables alone and does not hold back the host variables.
  EXPECT_EQ(Drain().size(), 4u);  // the host variables every time
}

TEST_F(VariablesTest, FailedReplicaSetReportIsLoggedAndTriedAgain) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  Connect(srv);
  ClusterNameIDCache cache;
  cache.Set("rs0", 5);
  int calls = 0;
  VariablesOptions o;
  o.update_variables = 1;
  o.clusters = &cache;
  // Fails on purpose each time. An error returned from here tells the worker that the variables
  // did not arrive.
  o.report = [&](uint64_t, const Vars&) {
    ++calls;
    return Error("503 Service Unavailable");
  };
  testutil::LogCapture cap(log::INFO);
  Start(o);
  ticks->Send(FromTs(1'700'000'001));
  ticks->Send(FromTs(1'700'000'002));
  Finish();
  // The values are the same at both ticks, so a second call shows that they still count as
  // unreported. If they were recorded before the report succeeded, one failure would lose them
  // until the next change.
  EXPECT_EQ(calls, 2);  // nothing recorded as reported after a failure
  // Unlike the collection failures above, this message is logged at both ticks, although its text
  // is the same.
  EXPECT_EQ(cap.Count("error setting replset vars: 503 Service Unavailable"), 2u);
}

}  // namespace
}  // namespace kx::collectors
