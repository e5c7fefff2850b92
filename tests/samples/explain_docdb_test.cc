// The explain step through the real driver and the shared command runner against fake-docdb:
// the plans the server picks, the indexes it lists, and a database whose explains it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/command_runner.h"
#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "samples/explain.h"
#include "samples/explain_test_helper.h"

namespace kx::samples {
namespace {

using nlohmann::json;
using testing::Raw;

std::string Scenario() {
  return testutil::DocdbScenario(R"(, "databases": [
    {"name": "shop", "collections": [
      {"name": "orders", "count": 100, "indexes": [{"key": {"status": 1}}]},
      {"name": "plain", "count": 100},
      {"name": "acb", "count": 100, "indexes": [{"key": {"a": 1, "c": 1, "b": 1, "d": 1}}]},
      {"name": "ca", "count": 100, "indexes": [{"key": {"c": 1, "a": 1}}]}]},
    {"name": "secret", "collections": [{"name": "vault", "count": 1}]}],
    "faults": [{"command": "explain", "db": "secret", "action": "unauthorized"}])");
}

class ExplainDocdb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    runner = db::MongoDBConnector(*s);
  }
  testutil::FakeDocdb srv{Scenario(), {"--log-commands", "@DIR@/commands.log"}};
  db::MongoDBConnector runner;
  ManualClock clock;
  Explainer ex{7500, std::make_shared<RunnerConn>(&runner), clock};
};

TEST_F(ExplainDocdb, PlansIndexSuggestionsAndHints) {
  const std::string abc = R"({"a": 1, "b": {"$gt": 2}, "c": {"$in": [1, 2]}})";
  struct Case {
    std::string name, coll, command;
    bool no_index;
    std::string hint;  // empty: none
    std::optional<bool> exists;
  } cases[] = {
      {"no index fits", "plain", R"({"find": "plain", "filter": )" + abc + "}", true,
       "db.plain.createIndex({a:1, c:1, b:1})", false},
      {"an index covers the suggestion", "acb", R"({"find": "acb", "filter": )" + abc + "}", false,
       "", true},
      {"an index in another order", "ca", R"({"find": "ca", "filter": )" + abc + "}", false, "",
       false},
      {"indexed equality", "orders", R"({"find": "orders", "filter": {"status": "A"}})", false, "",
       true},
      {"unindexed range", "orders", R"({"find": "orders", "filter": {"qty": {"$gt": 5}}})", true,
       "db.orders.createIndex({qty:1})", false},
      {"aggregate over a scan", "plain",
       R"({"aggregate": "plain", "pipeline": [{"$match": {"x": 1}}], "cursor": {}})", true, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    ExplainResult r = ex.ExplainQuery(1, "text", Raw(c.command), "shop", c.coll, false, false);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.no_index, c.no_index) << c.name;
    json plan = json::parse(r.plan);
    EXPECT_EQ(plan["ExplainType"], "mongo/json/1") << c.name;
    if (c.hint.empty()) {
      EXPECT_FALSE(plan.contains("ExplainHints")) << c.name << ": " << r.plan;
    } else {
      EXPECT_EQ(plan["ExplainHints"]["Hints"], json::array({c.hint})) << c.name << ": " << r.plan;
    }
    if (c.exists) {
      EXPECT_EQ(plan["Internal"]["suggestedIndexExists"], *c.exists) << c.name << ": " << r.plan;
      // The collection's indexes as the server listed them, _id_ first.
      EXPECT_EQ(plan["Internal"]["Indexes"][0]["name"], "_id_") << c.name;
      EXPECT_EQ(plan["Internal"]["namespace"], "shop." + c.coll) << c.name;
    } else {
      EXPECT_FALSE(plan.contains("Internal")) << c.name;
    }
  }
  // The listing carries its one-second server time limit.
  const std::string log = testutil::ReadFile(srv.dir().File("commands.log"));
  EXPECT_NE(log.find(R"("command":"listIndexes")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("maxTimeMS" : 1000)"), std::string::npos) << log;
}

TEST_F(ExplainDocdb, AMissingCollectionListsNoIndexes) {
  ExplainResult r = ex.ExplainQuery(1, "text", Raw(R"({"find": "gone", "filter": {"a": 1}})"),
                                    "shop", "gone", true, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.no_index);
  json plan = json::parse(r.plan);
  EXPECT_EQ(plan["Explain"]["stage"], "EOF");
  EXPECT_FALSE(plan["Internal"].contains("Indexes"));
  EXPECT_EQ(plan["Internal"]["suggestedIndexExists"], false);
}

TEST_F(ExplainDocdb, ARefusedExplainRejectsTheDatabaseForAnHour) {
  auto sample = [](uint64_t id) {
    api::QuerySample s;
    s.Query = id;
    s.Database = "secret";
    s.Text = "db.vault.find({k: 1})";
    s.Internal = {{"collection", "vault"},
                  {"find", "1"},
                  {"bson", Raw(R"({"find": "vault", "filter": {"k": 1}})")}};
    return s;
  };
  auto explains = [&] {
    const std::string log = testutil::ReadFile(srv.dir().File("commands.log"));
    size_t n = 0;
    for (size_t at = log.find(R"("command":"explain")"); at != std::string::npos;
         at = log.find(R"("command":"explain")", at + 1)) {
      ++n;
    }
    return n;
  };
  bool no_index = false;
  api::QuerySample s = sample(1);
  EXPECT_FALSE(ex.ExplainSample(s, false, &no_index));
  EXPECT_EQ(explains(), 1u);
  EXPECT_EQ(ex.RejectedDatabaseTime("secret"), ToTs(clock.Now()));
  s = sample(2);
  EXPECT_FALSE(ex.ExplainSample(s, false, &no_index));
  EXPECT_EQ(explains(), 1u) << "not asked again within the hour";
  clock.Advance(std::chrono::seconds(3601));
  s = sample(3);
  EXPECT_FALSE(ex.ExplainSample(s, false, &no_index));
  EXPECT_EQ(explains(), 2u);
  EXPECT_FALSE(s.Plan);
}

}  // namespace
}  // namespace kx::samples
