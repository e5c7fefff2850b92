// The DocumentDB stand-in, exercised through the real libmongoc driver over TCP and TLS.
#include "testutil/fake_docdb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "mongo_client_helper.h"
#include "testutil/testutil.h"

namespace kx::testutil {
namespace {

using namespace std::chrono_literals;

const char kScenario[] = R"({
  "host": "docdb-test.cluster-abc.us-east-1.docdb.amazonaws.com:27017",
  "users": [
    {"user": "monitor", "pwd": "m0n!tor", "roles": ["clusterMonitor", "readAnyDatabase"]},
    {"user": "reader", "pwd": "r3ad", "roles": [{"role": "read", "db": "shop"}]},
    {"user": "legacy", "pwd": "old", "roles": ["root"], "mechanisms": ["SCRAM-SHA-1"]},
    {"user": "nobody", "pwd": "none", "roles": []}
  ],
  "databases": [
    {"name": "shop", "collections": [
      {"name": "orders", "count": 1000, "size": 250000, "storageSize": 300000,
       "indexes": [{"key": {"status": 1}, "size": 4096}, {"key": {"cust_id": 1, "date": -1}, "size": 8192}]},
      {"name": "users", "count": 10, "size": 1000},
      {"name": "recent", "type": "view"}
    ]},
    {"name": "billing", "collections": [{"name": "invoices", "count": 5, "size": 500}]}
  ]
})";

CommandResult Cmd(MongoClient& c, const std::string& db, const std::string& json) {
  CommandResult r;
  c.Run(db, json, &r);
  return r;
}

// ------------------------------------------------------------------------- authentication

TEST(FakeDocdbAuth, ScramVariantsAcceptTheRightPasswordOnly) {
  FakeDocdb srv(kScenario);
  struct Case {
    const char* user;
    const char* password;
    const char* mechanism;  // "" lets the driver negotiate
    bool ok;
  } cases[] = {
      {"monitor", "m0n!tor", "SCRAM-SHA-1", true},
      {"monitor", "m0n!tor", "SCRAM-SHA-256", true},
      {"monitor", "m0n!tor", "", true},
      {"monitor", "wrong", "SCRAM-SHA-1", false},
      {"monitor", "wrong", "SCRAM-SHA-256", false},
      {"ghost", "m0n!tor", "SCRAM-SHA-256", false},
      {"legacy", "old", "SCRAM-SHA-1", true},
      {"legacy", "old", "SCRAM-SHA-256", false},  // not among the user's mechanisms
      {"legacy", "old", "", true},                // negotiated down to SHA-1
      {"admin", "admin", "", true},               // the flag user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.mechanism);
    std::string extra = *c.mechanism ? std::string("&authMechanism=") + c.mechanism : "";
    MongoClient client(srv.Uri(c.user, c.password, extra));
    CommandResult r = Cmd(client, "admin", R"({"connectionStatus": 1})");
    EXPECT_EQ(r.ok, c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(r.reply.Str("authInfo.authenticatedUsers.0.user"), c.user);
    } else {
      EXPECT_NE(r.error.find("Authentication failed."), std::string::npos) << r.error;
    }
  }
}

TEST(FakeDocdbAuth, FlagUserAndPasswordComeFromTheCommandLine) {
  FakeDocdb srv("", {"--user", "boss", "--password", "s3cret"});
  MongoClient good(srv.Uri("boss", "s3cret"));
  EXPECT_TRUE(Cmd(good, "admin", R"({"serverStatus": 1})").ok);
  MongoClient old_default(srv.Uri("admin", "admin"));
  EXPECT_FALSE(Cmd(old_default, "admin", R"({"ping": 1})").ok);
}

TEST(FakeDocdbAuth, RolesDecideWhichCommandsAUserMayRun) {
  FakeDocdb srv(kScenario);
  struct Case {
    const char* user;
    const char* password;
    const char* db;
    const char* command;
    bool ok;
  } cases[] = {
      {"monitor", "m0n!tor", "admin", R"({"serverStatus": 1})", true},
      {"monitor", "m0n!tor", "admin", R"({"replSetGetStatus": 1})", true},
      {"monitor", "m0n!tor", "shop", R"({"collStats": "orders"})", true},
      {"monitor", "m0n!tor", "admin", R"({"createUser": "x", "pwd": "y", "roles": []})", false},
      {"reader", "r3ad", "admin", R"({"serverStatus": 1})", false},
      {"reader", "r3ad", "admin", R"({"replSetGetConfig": 1})", false},
      {"reader", "r3ad", "shop", R"({"collStats": "orders"})", true},
      {"reader", "r3ad", "billing", R"({"collStats": "invoices"})", false},
      {"reader", "r3ad", "billing", R"({"listCollections": 1})", false},
      {"reader", "r3ad", "admin", R"({"listDatabases": 1, "authorizedDatabases": false})", false},
      {"reader", "r3ad", "admin", R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}], "cursor": {}})", false},
      {"nobody", "none", "admin", R"({"serverStatus": 1})", false},
      {"nobody", "none", "admin", R"({"ping": 1})", true},
      {"nobody", "none", "admin", R"({"connectionStatus": 1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.command);
    MongoClient client(srv.Uri(c.user, c.password));
    CommandResult r = Cmd(client, c.db, c.command);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.code, 13u);
      EXPECT_EQ(r.error, "Authorization failure");  // DocumentDB's words, not the code's name
    }
  }
}

TEST(FakeDocdbAuth, UnauthenticatedClientsGetOnlyTheOpenCommands) {
  FakeDocdb srv(kScenario);
  MongoClient client("mongodb://" + srv.address() + "/?serverSelectionTimeoutMS=3000");
  EXPECT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
  EXPECT_TRUE(Cmd(client, "admin", R"({"buildInfo": 1})").ok);
  CommandResult r = Cmd(client, "admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 13u);
}

TEST(FakeDocdbAuth, CreatedUserCanLogInWithItsRoles) {
  FakeDocdb srv(kScenario);
  MongoClient admin(srv.Uri());
  CommandResult r = Cmd(admin, "admin",
                        R"({"createUser": "brackenloft", "pwd": "Xy_9-abcdefghijk", "roles": ["clusterMonitor", "readAnyDatabase"]})");
  ASSERT_TRUE(r.ok) << r.error;
  r = Cmd(admin, "admin", R"({"createUser": "brackenloft", "pwd": "other", "roles": []})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("already exists"), std::string::npos);
  r = Cmd(admin, "admin", R"({"createUser": "bad", "pwd": "p", "roles": [{"role": "readAnyDatabase", "db": "shop"}]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 31u);

  MongoClient created(srv.Uri("brackenloft", "Xy_9-abcdefghijk"));
  r = Cmd(created, "admin", R"({"connectionStatus": 1, "showPrivileges": true})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("authInfo.authenticatedUserRoles.0.role"), "clusterMonitor");
  EXPECT_EQ(r.reply.Str("authInfo.authenticatedUserRoles.1.role"), "readAnyDatabase");
  EXPECT_EQ(r.reply.Str("authInfo.authenticatedUserRoles.1.db"), "admin");
  EXPECT_TRUE(r.reply.Has("authInfo.authenticatedUserPrivileges.0.resource"));
  EXPECT_TRUE(Cmd(created, "admin", R"({"serverStatus": 1})").ok);
}

// ------------------------------------------------------------------------- handshake, server

TEST(FakeDocdbServer, HandshakeReportsTheConfiguredRole) {
  for (const char* role : {"primary", "secondary"}) {
    SCOPED_TRACE(role);
    FakeDocdb srv(std::string(R"({"role": ")") + role + R"("})");
    MongoClient client(srv.Uri());
    CommandResult r = Cmd(client, "admin", R"({"isMaster": 1})");
    ASSERT_TRUE(r.ok) << r.error;
    const bool primary = std::string(role) == "primary";
    EXPECT_EQ(r.reply.Num("ismaster"), primary ? 1 : 0);
    EXPECT_EQ(r.reply.Num("secondary"), primary ? 0 : 1);
    EXPECT_EQ(r.reply.Str("setName"), "rs0");
    EXPECT_GE(r.reply.Num("maxWireVersion"), 6);
    r = Cmd(client, "admin", R"({"replSetGetStatus": 1})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply.Num("myState"), primary ? 1 : 2);
    EXPECT_EQ(r.reply.Num("members.0.self"), 1);
    EXPECT_EQ(r.reply.Str("members.0.stateStr"), primary ? "PRIMARY" : "SECONDARY");
    EXPECT_EQ(r.reply.Str("members.0.name"), srv.address());
  }
}

TEST(FakeDocdbServer, VariablesCommandsHaveTheirShapes) {
  FakeDocdb srv(R"({"version": "4.0.0", "members": [{"host": "10.0.0.2:27017", "state": 2}]})");
  MongoClient client(srv.Uri());
  CommandResult r = Cmd(client, "admin", R"({"buildInfo": 1})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.reply.Str("version"), "4.0.0");
  EXPECT_EQ(r.reply.Num("versionArray.0"), 4);
  EXPECT_EQ(r.reply.Num("bits"), 64);
  EXPECT_EQ(r.reply.Num("maxBsonObjectSize"), 16777216);
  r = Cmd(client, "admin", R"({"replSetGetConfig": 1})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.reply.Str("config._id"), "rs0");
  EXPECT_EQ(r.reply.Str("config.members.1.host"), "10.0.0.2:27017");
  EXPECT_EQ(r.reply.Num("config.members.1.votes"), 1);
  EXPECT_TRUE(r.reply.Has("config.settings.replicaSetId"));
  EXPECT_EQ(r.reply.Num("config.settings.heartbeatTimeoutSecs"), 10);
  r = Cmd(client, "admin", R"({"replSetGetStatus": 1})");
  EXPECT_EQ(r.reply.Str("members.1.name"), "10.0.0.2:27017");
  EXPECT_FALSE(r.reply.Has("members.1.self"));
}

TEST(FakeDocdbServer, RefusalTextsComeFromTheScenario) {
  struct Case {
    const char* scenario;
    const char* command;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"{}", R"({"frobnicate": 1})", 59, "no such command: 'frobnicate'"},
      {R"({"noSuchCommandMessage": "Command frobnicate is not supported"})", R"({"frobnicate": 1})",
       59, "Command frobnicate is not supported"},
      {R"({"noSuchCommandMessage": "Feature not supported", "faults": [{"command": "serverStatus", "action": "noSuchCommand"}]})",
       R"({"serverStatus": 1})", 59, "Feature not supported"},
      {R"({"faults": [{"command": "serverStatus", "action": "unauthorized"}]})",
       R"({"serverStatus": 1})", 13, "Authorization failure"},
      {R"({"unauthorizedMessage": "not authorized on admin to execute command", "faults": [{"command": "serverStatus", "action": "unauthorized"}]})",
       R"({"serverStatus": 1})", 13, "not authorized on admin to execute command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeDocdb srv(c.scenario);
    MongoClient client(srv.Uri());
    CommandResult r = Cmd(client, "admin", c.command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.text);
  }
}

TEST(FakeDocdbServer, StatusCountersMoveAtTheirRatesAndUptimeCanDrop) {
  FakeDocdb srv(R"({"uptime": 5000, "counters": {"opcounters.query": 100, "transactions.totalStarted": 7},
                    "rates": {"opcounters.query": 10000, "metrics.document.returned": 5000}})");
  MongoClient client(srv.Uri());
  using Clock = std::chrono::steady_clock;
  const auto a_sent = Clock::now();
  CommandResult a = Cmd(client, "admin", R"({"serverStatus": 1})");
  const auto a_back = Clock::now();
  ASSERT_TRUE(a.ok) << a.error;
  // Ask again until the query counter has grown by a thousand, noting when each ask went out and
  // came back: the growth is 10000/s over the time between the two replies, which lies between
  // those instants.
  CommandResult b;
  Clock::time_point b_sent, b_back;
  ASSERT_TRUE(WaitFor(
      [&] {
        b_sent = Clock::now();
        b = Cmd(client, "admin", R"({"serverStatus": 1})");
        b_back = Clock::now();
        return b.ok && b.reply.Num("opcounters.query") >= a.reply.Num("opcounters.query") + 1000;
      },
      10s))
      << b.error;
  EXPECT_GE(a.reply.Num("opcounters.query"), 100);
  const double dq = b.reply.Num("opcounters.query") - a.reply.Num("opcounters.query");
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_GE(dq, 10000 * secs(b_sent - a_back) - 1);
  EXPECT_LE(dq, 10000 * secs(b_back - a_sent) + 1);
  EXPECT_GT(b.reply.Num("metrics.document.returned"), a.reply.Num("metrics.document.returned"));
  EXPECT_EQ(b.reply.Num("transactions.totalStarted"), 7);
  EXPECT_EQ(b.reply.Num("opcounters.insert"), 0);
  EXPECT_GE(a.reply.Num("uptime"), 5000);
  EXPECT_GE(b.reply.Num("connections.current"), 1);
  EXPECT_EQ(b.reply.Num("connections.current") + b.reply.Num("connections.available"), 1000);
  EXPECT_TRUE(b.reply.Has("metrics.cursor.open.total"));
  EXPECT_TRUE(b.reply.Has("metrics.ttl.passes"));
  EXPECT_TRUE(b.reply.Has("localTime"));
  EXPECT_EQ(b.reply.Str("host"), srv.address());

  // A reload without "uptime" keeps counting; one with "uptime" restarts the server.
  srv.SetScenario(R"({"rates": {"opcounters.query": 0}})");
  CommandResult c = Cmd(client, "admin", R"({"serverStatus": 1})");
  EXPECT_GE(c.reply.Num("opcounters.query"), b.reply.Num("opcounters.query"));
  EXPECT_GE(c.reply.Num("uptime"), 5000);
  srv.SetScenario(R"({"uptime": 3})");
  CommandResult d = Cmd(client, "admin", R"({"serverStatus": 1})");
  EXPECT_LT(d.reply.Num("uptime"), 10);
  EXPECT_EQ(d.reply.Num("opcounters.query"), 0);
}

TEST(FakeDocdbServer, StatusNoiseWandersWithinItsBounds) {
  FakeDocdb srv(R"({"counters": {"connections.current": 100, "opcounters.query": 5000}})");
  MongoClient client(srv.Uri());
  auto status = [&] {
    CommandResult r = Cmd(client, "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error;
    return std::move(r.reply);
  };
  const double exact = status().Num("connections.current");  // 100 plus the real connections

  srv.SetScenario(R"({"noise": {"connections.current": 2}})");
  std::set<double> seen;
  for (int i = 0; i < 60; ++i) {
    auto reply = status();
    double c = reply.Num("connections.current");
    EXPECT_GE(c, exact - 2);
    EXPECT_LE(c, exact + 2);
    seen.insert(c);
    EXPECT_EQ(reply.Num("opcounters.query"), 5000);  // a counter without noise stays exact
  }
  EXPECT_GE(seen.size(), 4u);  // it does wander

  srv.SetScenario("{}");  // the noise goes with the scenario that gave it
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status().Num("connections.current"), exact);

  TempDir dir;
  for (const char* bad :
       {R"({"noise": {"opcounters.query": -1}})", R"({"noise": {"opcounters.query": 1.5}})"}) {
    WriteFile(dir.File("bad.json"), bad);
    ChildProcess p({BinaryPath("KX_FAKE_DOCDB_BIN", "tools/fake-docdb/fake-docdb"),
                    "--check-scenario", dir.File("bad.json")});
    auto st = p.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(ExitCode(*st), 1) << bad;
    EXPECT_NE(p.Stderr().find("\"noise.opcounters.query\" must be a whole number"),
              std::string::npos)
        << p.Stderr();
  }
}

TEST(FakeDocdbServer, PerPollCountersMoveByOneSecondOfTheirRateAtEachStatusReply) {
  FakeDocdb srv(R"({"counters": {"opcounters.query": 100}, "rates": {"opcounters.query": 1000},
                    "perPoll": true})");
  MongoClient client(srv.Uri());
  auto query_counter = [&] {
    CommandResult r = Cmd(client, "admin", R"({"serverStatus": 1})");
    EXPECT_TRUE(r.ok) << r.error;
    return r.reply.Num("opcounters.query");
  };
  EXPECT_EQ(query_counter(), 1100);
  EXPECT_EQ(query_counter(), 2100);  // however soon after the previous reply
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
  EXPECT_EQ(query_counter(), 3100);  // other commands are no polls

  // A reload keeps the counters and counts polls again from there.
  srv.SetScenario(R"({"rates": {"opcounters.query": 10}, "perPoll": true})");
  EXPECT_EQ(query_counter(), 3110);
  EXPECT_EQ(query_counter(), 3120);
  srv.SetScenario(R"({"rates": {"opcounters.query": 0}})");  // frozen, by time or by poll
  EXPECT_EQ(query_counter(), 3120);
  EXPECT_EQ(query_counter(), 3120);
}

// ------------------------------------------------------------------------- catalog, explain

TEST(FakeDocdbCatalog, ListsDatabasesAndCollections) {
  FakeDocdb srv(kScenario);
  MongoClient monitor(srv.Uri("monitor", "m0n!tor"));
  CommandResult r = Cmd(monitor, "admin", R"({"listDatabases": 1, "filter": {}, "authorizedDatabases": true})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("databases.0.name"), "shop");
  EXPECT_EQ(r.reply.Str("databases.1.name"), "billing");
  EXPECT_EQ(r.reply.Num("databases.0.sizeOnDisk"), 300000 + 1000 * 16 + 4096 + 8192 + 1000 + 160);

  MongoClient reader(srv.Uri("reader", "r3ad"));
  r = Cmd(reader, "admin", R"({"listDatabases": 1, "authorizedDatabases": true})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("databases.0.name"), "shop");
  EXPECT_FALSE(r.reply.Has("databases.1"));

  std::vector<std::string> docs;
  std::string err;
  ASSERT_TRUE(monitor.RunCursor("shop", R"({"listCollections": 1, "filter": {"type": "collection"}})", &docs, &err)) << err;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].find(R"("name" : "orders")"), std::string::npos) << docs[0];
  EXPECT_NE(docs[1].find(R"("name" : "users")"), std::string::npos);
  docs.clear();
  ASSERT_TRUE(monitor.RunCursor("shop", R"({"listCollections": 1, "filter": {"name": {"$regex": "^rec"}}, "nameOnly": true})", &docs, &err));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find(R"("type" : "view")"), std::string::npos);
  docs.clear();
  ASSERT_TRUE(monitor.RunCursor("nowhere", R"({"listCollections": 1})", &docs, &err));
  EXPECT_TRUE(docs.empty());
}

TEST(FakeDocdbCatalog, CollStatsAndIndexes) {
  FakeDocdb srv(kScenario);
  MongoClient client(srv.Uri("monitor", "m0n!tor"));
  CommandResult r = Cmd(client, "shop", R"({"collStats": "orders"})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("ns"), "shop.orders");
  EXPECT_EQ(r.reply.Num("count"), 1000);
  EXPECT_EQ(r.reply.Num("size"), 250000);
  EXPECT_EQ(r.reply.Num("avgObjSize"), 250);
  EXPECT_EQ(r.reply.Num("storageSize"), 300000);
  EXPECT_EQ(r.reply.Num("nindexes"), 3);
  EXPECT_EQ(r.reply.Num("totalIndexSize"), 16000 + 4096 + 8192);
  EXPECT_EQ(r.reply.Num("indexSizes.status_1"), 4096);

  struct Missing {
    const char* cmd;
    uint32_t code;
  } missing[] = {{R"({"collStats": "nope"})", 26}, {R"({"collStats": "recent"})", 166}, {R"({"listIndexes": "nope"})", 26}};
  for (auto& m : missing) {
    r = Cmd(client, "shop", m.cmd);
    EXPECT_FALSE(r.ok) << m.cmd;
    EXPECT_EQ(r.code, m.code) << m.cmd;
  }

  std::vector<std::string> docs;
  std::string err;
  ASSERT_TRUE(client.RunCursor("shop", R"({"listIndexes": "orders", "maxTimeMS": 1000})", &docs, &err)) << err;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_NE(docs[0].find(R"("name" : "_id_")"), std::string::npos);
  EXPECT_NE(docs[2].find(R"("key" : { "cust_id" : 1, "date" : -1 })"), std::string::npos) << docs[2];
  EXPECT_NE(docs[2].find(R"("name" : "cust_id_1_date_-1")"), std::string::npos) << docs[2];
}

// An index key means its fields in the order written: listed, named and planned so.
TEST(FakeDocdbCatalog, IndexKeysKeepTheirWrittenOrder) {
  FakeDocdb srv(R"({"databases": [{"name": "shop", "collections": [
    {"name": "orders", "indexes": [{"key": {"status": 1, "cust_id": -1, "a": 1}}]}]}]})");
  MongoClient client(srv.Uri());
  std::vector<std::string> docs;
  std::string err;
  ASSERT_TRUE(client.RunCursor("shop", R"({"listIndexes": "orders"})", &docs, &err)) << err;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[1].find(R"("key" : { "status" : 1, "cust_id" : -1, "a" : 1 })"), std::string::npos)
      << docs[1];
  EXPECT_NE(docs[1].find(R"("name" : "status_1_cust_id_-1_a_1")"), std::string::npos) << docs[1];
  CommandResult r = Cmd(client, "shop", R"({"explain": {"find": "orders", "filter": {"status": "A"}}})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("queryPlanner.winningPlan.stage"), "IXSCAN");
  r = Cmd(client, "shop", R"({"explain": {"find": "orders", "filter": {"a": 1}}})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Str("queryPlanner.winningPlan.stage"), "COLLSCAN") << "a is not the first field";
}

TEST(FakeDocdbCatalog, ExplainChoosesCollscanOrIxscan) {
  FakeDocdb srv(kScenario);
  MongoClient client(srv.Uri("monitor", "m0n!tor"));
  struct Case {
    const char* cmd;
    const char* plan_path;
    const char* stage;
  } cases[] = {
      {R"({"explain": {"find": "orders", "filter": {"status": "A"}}})", "queryPlanner.winningPlan.stage", "IXSCAN"},
      {R"({"explain": {"find": "orders", "filter": {"qty": {"$gt": 5}}}})", "queryPlanner.winningPlan.stage", "COLLSCAN"},
      {R"({"explain": {"find": "orders", "filter": {"_id": 5}}})", "queryPlanner.winningPlan.stage", "IXSCAN"},
      {R"({"explain": {"find": "missing", "filter": {"a": 1}}})", "queryPlanner.winningPlan.stage", "EOF"},
      {R"({"aggregate": "orders", "pipeline": [{"$match": {"cust_id": 3}}], "cursor": {}, "explain": true})",
       "queryPlanner.winningPlan.inputStage.stage", "IXSCAN"},
      {R"({"explain": {"aggregate": "orders", "pipeline": [{"$group": {"_id": "$x"}}], "cursor": {}}})",
       "queryPlanner.winningPlan.inputStage.stage", "COLLSCAN"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    CommandResult r = Cmd(client, "shop", c.cmd);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply.Str(c.plan_path), c.stage) << r.reply.Json();
  }
  CommandResult r = Cmd(client, "shop", R"({"explain": {"find": "orders", "filter": {"a": {"$eq": 1}, "b": {"$gt": 2}, "c": {"$in": [1, 2]}}}})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.reply.Num("queryPlanner.parsedQuery.$and.0.a.$eq"), 1);
  EXPECT_EQ(r.reply.Num("queryPlanner.parsedQuery.$and.1.b.$gt"), 2);
  EXPECT_TRUE(r.reply.Has("queryPlanner.parsedQuery.$and.2.c.$in"));
  EXPECT_EQ(r.reply.Str("queryPlanner.namespace"), "shop.orders");
  r = Cmd(client, "shop", R"({"explain": {"find": "orders", "filter": {"a": 1}}})");
  EXPECT_EQ(r.reply.Num("queryPlanner.parsedQuery.a.$eq"), 1);
  MongoClient reader(srv.Uri("reader", "r3ad"));
  r = Cmd(reader, "billing", R"({"explain": {"find": "invoices", "filter": {}}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 13u);
}

// ------------------------------------------------------------------------- $currentOp

TEST(FakeDocdbCurrentOp, FiveThousandOperationsComeBackWholeThroughGetMore) {
  FakeDocdb srv(R"({"currentOp": {"active": 4000, "idle": 900, "internal": 100, "blocked": 7,
                                  "collscan": 11, "longRunning": 3, "longRunningSecs": 600}})",
                {"--log-commands", "@DIR@/cmds.jsonl"});
  MongoClient client(srv.Uri());
  std::vector<std::string> docs;
  std::string err;
  ASSERT_TRUE(client.RunCursor("admin",
                               R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true, "idleConnections": true}}], "cursor": {}})",
                               &docs, &err))
      << err;
  ASSERT_EQ(docs.size(), 5000u);
  int active = 0, idle = 0, internal = 0, blocked = 0, collscan = 0, long_running = 0;
  for (auto& d : docs) {
    bool has_client = d.find(R"("client" : ")") != std::string::npos;
    if (!has_client) ++internal;
    else if (d.find(R"("active" : true)") != std::string::npos) ++active;
    else ++idle;
    if (d.find(R"("waitingForLock" : true)") != std::string::npos) ++blocked;
    if (d.find(R"("planSummary" : "COLLSCAN")") != std::string::npos) ++collscan;
    if (d.find(R"("secs_running" : 60)") != std::string::npos) ++long_running;
  }
  EXPECT_EQ(active, 4000);
  EXPECT_EQ(idle, 900);
  EXPECT_EQ(internal, 100);
  EXPECT_EQ(blocked, 7);
  EXPECT_EQ(collscan, 11);
  EXPECT_EQ(long_running, 3);
  std::string log = ReadFile(srv.dir().File("cmds.jsonl"));
  EXPECT_NE(log.find(R"("command":"getMore")"), std::string::npos);

  // A document carries what the collector reads.
  const std::string& op = docs[0];
  for (const char* field : {"\"connectionId\"", "\"effectiveUsers\"", "\"op\" : \"query\"", "\"ns\" : \"shop.",
                            "\"command\"", "\"microsecs_running\"", "\"locks\"", "\"lockStats\""})
    EXPECT_NE(op.find(field), std::string::npos) << field << " in " << op;

  // Without idleConnections the idle ones stay out; without allUsers only the caller's own.
  docs.clear();
  ASSERT_TRUE(client.RunCursor("admin", R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}], "cursor": {}})", &docs, &err));
  EXPECT_EQ(docs.size(), 4100u);
  docs.clear();
  ASSERT_TRUE(client.RunCursor("admin", R"({"aggregate": 1, "pipeline": [{"$currentOp": {}}], "cursor": {}})", &docs, &err));
  EXPECT_EQ(docs.size(), 0u);  // the admin runs none of the generated operations
  CommandResult r = Cmd(client, "shop", R"({"aggregate": 1, "pipeline": [{"$currentOp": {}}], "cursor": {}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 73u);
}

// Seconds since the epoch of an ISO-8601 UTC time with milliseconds; -1 when malformed.
double ParseIsoUtc(const std::string& s) {
  tm t{};
  int ms = -1;
  if (s.size() != 24 || sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                               &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) + ms / 1000.0;
}

TEST(FakeDocdbCurrentOp, TimesAreThoseOfTheRequestAndMatchStagesFilter) {
  // Operations 0 and 1 run long (1 also writes); 0..2 wait for a lock.
  FakeDocdb srv(R"({"currentOp": {"active": 6, "idle": 2, "internal": 1, "blocked": 3, "longRunning": 2,
                                  "longRunningSecs": 100}})");
  MongoClient client(srv.Uri());
  const std::string all =
      R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true, "idleConnections": true}}], "cursor": {"batchSize": 100}})";
  CommandResult first = Cmd(client, "admin", all);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(first.reply.Has("cursor.firstBatch.8"));
  ASSERT_FALSE(first.reply.Has("cursor.firstBatch.9"));
  EXPECT_EQ(first.reply.Num("cursor.id"), 0);

  // Every operation carries the same, current currentOpTime.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stamp = first.reply.Str("cursor.firstBatch.0.currentOpTime");
  EXPECT_NEAR(ParseIsoUtc(stamp), now, 60) << stamp;
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(first.reply.Str(("cursor.firstBatch." + std::to_string(i) + ".currentOpTime").c_str()), stamp) << i;

  // A long runner's times agree with each other, its lock wait is half of its running time,
  // and they grow from one request to the next.
  struct Case {
    int op;
    const char* mode;
  } cases[] = {{0, "r"}, {1, "w"}};
  CommandResult second = Cmd(client, "admin", all);
  ASSERT_TRUE(second.ok) << second.error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string at = "cursor.firstBatch." + std::to_string(c.op) + ".";
    const double us = first.reply.Num((at + "microsecs_running").c_str());
    EXPECT_GE(us, 100e6);
    EXPECT_LT(us, 160e6);
    EXPECT_EQ(first.reply.Num((at + "secs_running").c_str()), std::floor(us / 1e6));
    EXPECT_EQ(first.reply.Num((at + "lockStats.Collection.timeAcquiringMicros." + c.mode).c_str()), std::floor(us / 2));
    EXPECT_GT(second.reply.Num((at + "microsecs_running").c_str()), us);
  }
  // One that is blocked but not long-running (an update) keeps its own short times.
  EXPECT_LT(first.reply.Num("cursor.firstBatch.2.microsecs_running"), 5e6);
  EXPECT_EQ(first.reply.Num("cursor.firstBatch.2.lockStats.Collection.timeAcquiringMicros.w"),
            std::floor(first.reply.Num("cursor.firstBatch.2.microsecs_running") / 2));

  // A $match stage after $currentOp sees the stamped documents.
  std::vector<std::string> docs;
  std::string err;
  ASSERT_TRUE(client.RunCursor("admin",
                               R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}, {"$match": {"waitingForLock": true, "secs_running": {"$gte": 100}}}], "cursor": {}})",
                               &docs, &err))
      << err;
  EXPECT_EQ(docs.size(), 2u);

  // A new scenario brings its own population.
  srv.SetScenario(R"({"currentOp": {"active": 4}})");
  docs.clear();
  ASSERT_TRUE(client.RunCursor("admin", R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}], "cursor": {"batchSize": 1}})",
                               &docs, &err))
      << err;
  EXPECT_EQ(docs.size(), 4u);
}

// getMore and killCursors are checked as the server checks them: the command names the
// cursor's collection, and a cursor serves and dies only for its own user.
TEST(FakeDocdbCursors, GetMoreAndKillCursorsRefuseWhatTheServerRefuses) {
  FakeDocdb srv(R"({"currentOp": {"active": 300}, "users": [
      {"user": "peer", "pwd": "p", "roles": ["clusterMonitor", "readAnyDatabase"]},
      {"user": "chief", "pwd": "c", "roles": ["root"]}]})");
  MongoClient owner(srv.Uri());
  CommandResult r = Cmd(
      owner, "admin",
      R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}], "cursor": {"batchSize": 10}})");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = std::to_string(static_cast<int64_t>(r.reply.Num("cursor.id")));
  ASSERT_NE(id, "0");
  EXPECT_EQ(r.reply.Str("cursor.ns"), "admin.$cmd.aggregate");
  auto get_more = [&](const std::string& tail) {
    return R"({"getMore": {"$numberLong": ")" + id + R"("})" + tail + "}";
  };
  const std::string kill =
      R"({"killCursors": "$cmd.aggregate", "cursors": [{"$numberLong": ")" + id + R"("}]})";

  struct Case {
    const char* who;
    std::string db, command;
    uint32_t code;
    std::string text;
  } refused[] = {
      {"owner", "admin", get_more(R"(, "batchSize": 5)"), 40414,
       "BSON field 'getMore.collection' is missing but a required field"},
      {"owner", "admin", get_more(R"(, "collection": 5)"), 14,
       "BSON field 'getMore.collection' is the wrong type 'int', expected type 'string'"},
      {"owner", "admin", get_more(R"(, "collection": "")"), 73, "Collection names cannot be empty"},
      {"owner", "admin", get_more(R"(, "collection": "orders")"), 13,
       "Requested getMore on namespace 'admin.orders', but cursor belongs to a different namespace "
       "admin.$cmd.aggregate"},
      {"owner", "shop", get_more(R"(, "collection": "$cmd.aggregate")"), 13,
       "Requested getMore on namespace 'shop.$cmd.aggregate', but cursor belongs to a different "
       "namespace admin.$cmd.aggregate"},
      {"peer", "admin", get_more(R"(, "collection": "$cmd.aggregate")"), 13,
       "cursor id " + id + " was not created by the authenticated user"},
      {"peer", "admin", kill, 13, "not authorized to kill cursor on admin.$cmd.aggregate"},
  };
  MongoClient peer(srv.Uri("peer", "p"));
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.who) + " " + c.command);
    r = Cmd(std::string(c.who) == "peer" ? peer : owner, c.db, c.command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.text);
  }

  // None of the refusals touched the cursor: its owner goes on where the first batch ended.
  r = Cmd(owner, "admin", get_more(R"(, "collection": "$cmd.aggregate", "batchSize": 50)"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.reply.Has("cursor.nextBatch.49"));
  EXPECT_FALSE(r.reply.Has("cursor.nextBatch.50"));

  // Cursors nobody has are no one's business; root may kill any cursor.
  r = Cmd(peer, "admin",
          R"({"killCursors": "$cmd.aggregate", "cursors": [{"$numberLong": "12345"}]})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.Num("cursorsNotFound.0"), 12345);
  MongoClient chief(srv.Uri("chief", "c"));
  r = Cmd(chief, "admin", kill);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(std::to_string(static_cast<int64_t>(r.reply.Num("cursorsKilled.0"))), id);
  r = Cmd(owner, "admin", get_more(R"(, "collection": "$cmd.aggregate")"));
  EXPECT_EQ(r.code, 43u);
  EXPECT_EQ(r.error, "cursor id " + id + " not found");
}

TEST(FakeDocdbCursors, AggregateNeedsACursorUnlessExplained) {
  FakeDocdb srv(kScenario);
  MongoClient client(srv.Uri("monitor", "m0n!tor"));
  struct Case {
    const char* db;
    const char* command;
    uint32_t code;  // 0: served
    const char* text;
  } cases[] = {
      {"shop", R"({"aggregate": "orders", "pipeline": []})", 9,
       "The 'cursor' option is required, except for aggregate with the explain argument"},
      {"admin", R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true}}]})", 9,
       "The 'cursor' option is required, except for aggregate with the explain argument"},
      {"shop", R"({"aggregate": "orders", "pipeline": [], "cursor": 1})", 14,
       "BSON field 'aggregate.cursor' is the wrong type 'int', expected type 'object'"},
      {"shop", R"({"aggregate": "orders", "pipeline": [], "explain": false})", 9,
       "The 'cursor' option is required, except for aggregate with the explain argument"},
      {"shop",
       R"({"aggregate": "orders", "pipeline": [{"$match": {"status": "A"}}], "explain": true})", 0,
       ""},
      {"shop", R"({"aggregate": "orders", "pipeline": [], "cursor": {}})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = Cmd(client, c.db, c.command);
    EXPECT_EQ(r.ok, c.code == 0) << r.error;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.text);
  }
}

// ------------------------------------------------------------------------- wire protocol

void PutI32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string BsonBytes(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (!b) throw std::runtime_error(std::string("bad json: ") + err.message);
  std::string out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

// CRC-32C bit by bit, straight from its definition (reflected polynomial 0x82F63B78).
uint32_t Crc32c(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Header(size_t body_len, uint32_t op_code) {
  std::string h;
  PutI32(&h, static_cast<uint32_t>(16 + body_len));
  PutI32(&h, 7);  // requestID
  PutI32(&h, 0);  // responseTo
  PutI32(&h, op_code);
  return h;
}

// An OP_MSG with one body section; with a checksum, the CRC-32C of everything before it,
// changed by damage when that is not 0.
std::string OpMsg(const std::string& json, bool checksum, uint32_t damage = 0) {
  std::string body;
  PutI32(&body, checksum ? 1 : 0);
  body.push_back('\0');
  body += BsonBytes(json);
  std::string msg = Header(body.size() + (checksum ? 4 : 0), 2013) + body;
  if (checksum) PutI32(&msg, Crc32c(msg) ^ damage);
  return msg;
}

// A legacy OP_QUERY on "<db>.$cmd", as drivers sent commands before OP_MSG.
std::string OpQuery(const std::string& db, const std::string& json) {
  std::string body;
  PutI32(&body, 0);  // flags
  body += db + ".$cmd";
  body.push_back('\0');
  PutI32(&body, 0);            // numberToSkip
  PutI32(&body, 0xFFFFFFFFu);  // numberToReturn -1
  body += BsonBytes(json);
  return Header(body.size(), 2004) + body;
}

// A plain TCP connection that exchanges hand-made messages with the server.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends msg and returns the reply's document (OP_MSG or OP_REPLY), or nothing when the
  // connection closed instead.
  std::optional<BsonDoc> Exchange(const std::string& msg) {
    if (send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
      return std::nullopt;
    std::string head;
    if (!Read(16, &head)) return std::nullopt;
    uint32_t len = 0, op = 0;
    memcpy(&len, head.data(), 4);
    memcpy(&op, head.data() + 12, 4);
    std::string rest;
    if (len < 16 || !Read(len - 16, &rest)) return std::nullopt;
    const size_t skip = op == 2013 ? 5 : 20;  // flags and section kind, or the OP_REPLY fields
    if (rest.size() <= skip) return std::nullopt;
    BsonDoc d;
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(rest.data() + skip),
                          rest.size() - skip))
      return std::nullopt;
    bson_copy_to(&view, &d.b);
    return d;
  }

 private:
  bool Read(size_t n, std::string* out) {
    out->resize(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(fd_, out->data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

TEST(FakeDocdbWire, OpQueryServesOnlyTheHandshakeAndTheLogin) {
  FakeDocdb srv;
  const std::string kRefusal =
      ". The client driver may require an upgrade. For more details see "
      "https://dochub.mongodb.org/core/legacy-opcode-removal";
  struct Case {
    const char* command;
    std::string refusal;  // empty: served
  } cases[] = {
      {R"({"isMaster": 1})", ""},
      {R"({"ismaster": 1})", ""},
      {R"({"hello": 1})", ""},
      {R"({"buildInfo": 1})", ""},
      {R"({"ping": 1})", "Unsupported OP_QUERY command: ping" + kRefusal},
      {R"({"serverStatus": 1})", "Unsupported OP_QUERY command: serverStatus" + kRefusal},
      {R"({"$query": {"listDatabases": 1}, "$readPreference": {"mode": "secondaryPreferred"}})",
       "Unsupported OP_QUERY command: listDatabases" + kRefusal},
  };
  RawClient raw(srv.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<BsonDoc> reply = raw.Exchange(OpQuery("admin", c.command));
    ASSERT_TRUE(reply) << "connection closed";
    if (c.refusal.empty()) {
      EXPECT_EQ(reply->Num("ok"), 1) << reply->Json();
    } else {
      EXPECT_EQ(reply->Num("ok"), 0);
      EXPECT_EQ(reply->Num("code"), 352);
      EXPECT_EQ(reply->Str("codeName"), "UnsupportedOpQueryCommand");
      EXPECT_EQ(reply->Str("errmsg"), c.refusal);
    }
  }
  // The same command over OP_MSG, on the same connection, is served.
  std::optional<BsonDoc> reply = raw.Exchange(OpMsg(R"({"ping": 1, "$db": "admin"})", false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Num("ok"), 1) << reply->Json();
  // The driver's own handshake still goes through.
  MongoClient client(srv.Uri());
  EXPECT_TRUE(Cmd(client, "admin", R"({"serverStatus": 1})").ok);
}

TEST(FakeDocdbWire, ChecksummedMessagesRunOnlyWhenTheChecksumMatches) {
  ASSERT_EQ(Crc32c("123456789"), 0xE3069283u);  // the standard check value of CRC-32C
  FakeDocdb srv;
  RawClient raw(srv.port());
  const std::string ping = R"({"ping": 1, "$db": "admin"})";
  struct Case {
    const char* name;
    std::string msg;
    bool served;
  } cases[] = {
      {"right checksum", OpMsg(ping, true), true},
      {"checksum off by one bit", OpMsg(ping, true, 1), false},
      {"checksum of other bytes", OpMsg(ping, true, Crc32c("x") ^ Crc32c("y")), false},
      {"no checksum", OpMsg(ping, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BsonDoc> reply = raw.Exchange(c.msg);
    ASSERT_TRUE(reply) << "connection closed";
    if (c.served) {
      EXPECT_EQ(reply->Num("ok"), 1) << reply->Json();
    } else {
      EXPECT_EQ(reply->Num("ok"), 0);
      EXPECT_EQ(reply->Num("code"), 288);
      EXPECT_EQ(reply->Str("codeName"), "ChecksumMismatch");
      EXPECT_EQ(reply->Str("errmsg"), "OP_MSG checksum does not match contents");
    }
  }
  // A body changed after the checksum was made is caught as well.
  std::string changed = OpMsg(R"({"ping": 1, "$db": "admin"})", true);
  changed[changed.find("ping") + 5] = '\x02';
  std::optional<BsonDoc> reply = raw.Exchange(changed);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Num("code"), 288) << reply->Json();
}

// ------------------------------------------------------------------------- faults

// Polls serverStatus with a fresh client each time (a dropped connection would otherwise put
// the single-threaded client into its cool-down), until pred holds for the result.
template <typename Pred>
bool PollUntil(FakeDocdb& srv, Pred pred, std::chrono::milliseconds limit = 5000ms) {
  return WaitFor(
      [&] {
        MongoClient client(srv.Uri());
        return pred(Cmd(client, "admin", R"({"serverStatus": 1})"));
      },
      limit);
}

TEST(FakeDocdbFaults, InjectedFaultsAppearAndHealWhileAClientPolls) {
  FakeDocdb srv;
  struct Case {
    const char* name;
    const char* faults;
    std::function<bool(const CommandResult&)> broken;
  } cases[] = {
      {"error", R"("faults": [{"command": "serverStatus", "code": 6, "errmsg": "host unreachable", "codeName": "HostUnreachable"}])",
       [](const CommandResult& r) { return !r.ok && r.code == 6 && r.error == "host unreachable"; }},
      {"unauthorized", R"("faults": [{"command": "*", "action": "unauthorized"}])",
       [](const CommandResult& r) { return !r.ok && r.code == 13; }},
      {"no such command", R"("faults": [{"command": "serverStatus", "action": "noSuchCommand"}])",
       [](const CommandResult& r) { return !r.ok && r.code == 59; }},
      {"drop", R"("faults": [{"command": "serverStatus", "action": "drop"}])",
       [](const CommandResult& r) { return !r.ok && r.code != 13 && r.code != 59; }},
      {"refuse", R"("refuseConnectionsMs": -1)",
       [](const CommandResult& r) { return !r.ok; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PollUntil(srv, [](const CommandResult& r) { return r.ok; }));
    srv.SetScenario(std::string("{") + c.faults + "}");
    EXPECT_TRUE(PollUntil(srv, c.broken));
    srv.SetScenario("{}");
    EXPECT_TRUE(PollUntil(srv, [](const CommandResult& r) { return r.ok; }));
  }
}

TEST(FakeDocdbFaults, CountedFaultsDelaysAndTimedRefusal) {
  FakeDocdb srv(R"({"faults": [{"command": "ping", "count": 2, "code": 11600, "errmsg": "interrupted at shutdown"},
                               {"command": "buildInfo", "action": "delay", "delayMs": 150},
                               {"command": "serverStatus", "db": "other", "code": 1}]})");
  MongoClient client(srv.Uri());
  EXPECT_EQ(Cmd(client, "admin", R"({"ping": 1})").code, 11600u);
  EXPECT_EQ(Cmd(client, "admin", R"({"ping": 1})").code, 11600u);
  EXPECT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Cmd(client, "admin", R"({"buildInfo": 1})").ok);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_TRUE(Cmd(client, "admin", R"({"serverStatus": 1})").ok);  // the fault is for db "other"

  srv.SetScenario(R"({"refuseConnectionsMs": 300})");
  auto loaded = std::chrono::steady_clock::now();
  {
    MongoClient fresh(srv.Uri());
    CommandResult r = Cmd(fresh, "admin", R"({"ping": 1})");
    if (std::chrono::steady_clock::now() - loaded < 250ms) {
      EXPECT_FALSE(r.ok);
    }
  }
  EXPECT_TRUE(PollUntil(srv, [](const CommandResult& r) { return r.ok; }));
}

TEST(FakeDocdbFaults, DropConnectionsClosesOpenConnections) {
  FakeDocdb srv;
  MongoClient client(srv.Uri());
  ASSERT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
  srv.SetScenario(R"({"dropConnections": true})");
  CommandResult r = Cmd(client, "admin", R"({"ping": 1})");
  EXPECT_FALSE(r.ok);  // the driver notices its connection was closed
}

TEST(FakeDocdbFaults, InvalidScenarioOnReloadKeepsThePreviousOne) {
  FakeDocdb srv(R"({"version": "5.0.0"})");
  WriteFile(srv.scenario_path(), R"({"version": "6.0.0", "bogus": 1})");
  ASSERT_TRUE(srv.process().WaitForOutput("unknown key \"bogus\"", 5s));
  MongoClient client(srv.Uri());
  EXPECT_EQ(Cmd(client, "admin", R"({"buildInfo": 1})").reply.Str("version"), "5.0.0");
}

// ------------------------------------------------------------------------- command log, CLI

TEST(FakeDocdbTool, CommandLogRecordsEveryCommandWithoutSecrets) {
  TempDir dir;
  std::string log = dir.File("cmds.jsonl");
  FakeDocdb srv("", {"--log-commands", log});
  {
    MongoClient client(srv.Uri());
    ASSERT_TRUE(Cmd(client, "admin", R"({"createUser": "u1", "pwd": "Sup3rSecret", "roles": ["read"]})").ok);
    Cmd(client, "shop", R"({"collStats": "orders"})");
  }
  std::string text = ReadFile(log);
  EXPECT_NE(text.find(R"({"db":"admin","command":"createUser","doc":{ "createUser" : "u1", "pwd" : "<redacted>")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"db":"shop","command":"collStats","doc":{ "collStats" : "orders")"), std::string::npos);
  EXPECT_NE(text.find(R"("command":"saslStart")"), std::string::npos);
  EXPECT_EQ(text.find("Sup3rSecret"), std::string::npos);
  EXPECT_EQ(text.find("admin\",\"command\":\"saslContinue\",\"doc\":{ \"saslContinue\" : 1, \"conversationId\" : 1, \"payload\" : { \"$binary\""), std::string::npos);
}

TEST(FakeDocdbTool, CommandLineErrorsAndScenarioCheck) {
  std::string bin = BinaryPath("KX_FAKE_DOCDB_BIN", "tools/fake-docdb/fake-docdb");
  TempDir dir;
  WriteFile(dir.File("good.json"), R"({"users": [{"user": "a", "pwd": "b", "roles": ["root"]}]})");
  WriteFile(dir.File("bad.json"), R"({"faults": [{"action": "explode"}]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"--check-scenario", dir.File("good.json")}, 0, ""},
      {{"--check-scenario", dir.File("bad.json")}, 1, "unknown fault action \"explode\""},
      {{"--port", "70000"}, 2, "--port needs 0..65535"},
      {{"--frob"}, 2, "unknown option --frob"},
      {{"--port", "0", "--scenario", dir.File("bad.json")}, 1, "unknown fault action"},
      {{"--port", "0", "--tls-ca", dir.File("good.json")}, 2, "the TLS options need --tls-cert"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    auto st = p.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(ExitCode(*st), c.status) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.text), std::string::npos) << p.Stderr();
  }
}

TEST(FakeDocdbTool, StopsCleanlyOnSigterm) {
  FakeDocdb srv;
  {
    MongoClient client(srv.Uri());
    ASSERT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
    MongoClient idle(srv.Uri());  // an open connection does not hold the server up
    ASSERT_TRUE(Cmd(idle, "admin", R"({"ping": 1})").ok);
    EXPECT_EQ(srv.Stop(), 0);
  }
}

TEST(FakeDocdbTool, MalformedMessagesCloseOnlyThatConnection) {
  FakeDocdb srv;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length below header", std::string("\x05\x00\x00\x00", 4) + std::string(12, '\0')},
      {"huge length", std::string("\xff\xff\xff\x7f", 4) + std::string(12, '\0')},
      {"unknown opcode", std::string("\x15\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x39\x05\x00\x00\x00", 17) + std::string(4, '\0')},
      {"OP_MSG with bad section", std::string("\x1a\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00", 16) +
                                      std::string("\x00\x00\x00\x00\x00\x30\x00\x00\x00\x00", 10)},
      {"sequence identifier not UTF-8",  // {ping: 1, $db: "admin"} and a sequence "d\xc4x"
       std::string("\x3c\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00\x00\x00\x00\x00\x00\x1e\x00\x00"
                   "\x00\x10\x70\x69\x6e\x67\x00\x01\x00\x00\x00\x02\x24\x64\x62\x00\x06\x00\x00\x00\x61\x64\x6d\x69"
                   "\x6e\x00\x00\x01\x08\x00\x00\x00\x64\xc4\x78\x00",
                   60)},
      {"OP_MSG body overruns", std::string("\x1a\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00", 16) +
                                   std::string("\x00\x00\x00\x00\x00\xff\x00\x00\x00\x00", 10)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    char buf[16];
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // closed without a reply
    close(fd);
    MongoClient client(srv.Uri());
    EXPECT_TRUE(Cmd(client, "admin", R"({"ping": 1})").ok);
  }
}

// ------------------------------------------------------------------------- TLS

// Test certificates made for this run: a CA, a server certificate for 127.0.0.1, a client one.
struct Certs {
  TempDir dir;
  std::string ca, server, client, other_client;
  Certs() {
    auto sh = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(cmd);
    };
    const std::string d = dir.path();
    auto make_ca = [&](const std::string& name) {
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
         " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
    };
    auto make_leaf = [&](const std::string& name, const std::string& ca_name, const std::string& ext) {
      sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + d +
         "/" + name + ".key -out " + d + "/" + name + ".csr");
      WriteFile(d + "/" + name + ".ext", ext);
      sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca_name + ".pem -CAkey " + d + "/" +
         ca_name + ".key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".crt");
      // Certificate and key in one file, as the driver takes them.
      WriteFile(d + "/" + name + ".pem", ReadFile(d + "/" + name + ".crt") + ReadFile(d + "/" + name + ".key"));
    };
    make_ca("ca");
    make_ca("otherca");
    make_leaf("server", "ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    make_leaf("client", "ca", "extendedKeyUsage=clientAuth\n");
    make_leaf("stranger", "otherca", "extendedKeyUsage=clientAuth\n");
    ca = d + "/ca.pem";
    server = d + "/server.pem";
    client = d + "/client.pem";
    other_client = d + "/stranger.pem";
  }
};

TEST(FakeDocdbTls, ServesTlsWithAndWithoutRequiredClientCertificates) {
  Certs certs;
  struct Case {
    const char* name;
    bool require_client_cert;
    std::string client_pem;
    bool ok;
  } cases[] = {
      {"server only", false, "", true},
      {"server only, client offers one", false, certs.client, true},
      {"required, none offered", true, "", false},
      {"required, right CA", true, certs.client, true},
      {"required, other CA", true, certs.other_client, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--tls-cert", certs.server, "--tls-ca", certs.ca};
    if (c.require_client_cert) args.push_back("--tls-require-client-cert");
    FakeDocdb srv("", args);
    EXPECT_NE(srv.process().Stdout().find("(tls)"), std::string::npos);
    std::string extra = "&tls=true&tlsCAFile=" + certs.ca;
    if (!c.client_pem.empty()) extra += "&tlsCertificateKeyFile=" + c.client_pem;
    MongoClient client(srv.Uri("admin", "admin", extra));
    CommandResult r = Cmd(client, "admin", R"({"serverStatus": 1})");
    EXPECT_EQ(r.ok, c.ok) << r.error;

    MongoClient plain(srv.Uri());  // no TLS against a TLS server
    EXPECT_FALSE(Cmd(plain, "admin", R"({"ping": 1})").ok);
  }
}

}  // namespace
}  // namespace kx::testutil
