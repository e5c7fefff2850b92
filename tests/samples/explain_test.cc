// The explain step on its own, against a scripted server: which samples may be explained, what
// is refused before the server is asked, the command built for each kind of sample, how the
// server's answer is read, the plan walk, the index suggestion and its hint.
#include "samples/explain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/identifier.h"
#include "samples/explain_test_helper.h"

namespace kx::samples {
namespace {

using nlohmann::json;
using testing::Doc;
using testing::Raw;
using testing::ScriptedConn;

constexpr uint64_t kId = 0x0123456789abcdefull;

struct Fixture {
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  ManualClock clock;
  Explainer ex{7500, conn, clock};
};

// ------------------------------------------------------------------------------ eligibility

TEST(ExplainEligibility, DatabaseNameStateAndTextDecide) {
  struct Case {
    std::string db;
    bool truncated;
    std::string error;
    std::string text;
    bool want;
  } cases[] = {
      {"shop", false, "", "find orders", true},
      {"", false, "", "x", true},  // the worker deals with a missing database
      {"sh`op", false, "", "x", false},
      {"sh'op", false, "", "x", false},
      {"sh\"op", false, "", "x", false},
      {"sh\\op", false, "", "x", false},
      {"sh.op", false, "", "x", false},
      {"sh;op", false, "", "x", false},
      {"sh op", false, "", "x", false},
      {"shop", true, "", "x", false},
      {"shop", false, "cut", "x", false},
      {"shop", false, "", "", false},
  };
  for (const Case& c : cases) {
    api::QuerySample s;
    s.Database = c.db;
    s.Truncated = c.truncated;
    s.SampleError = c.error;
    s.Text = c.text;
    EXPECT_EQ(Eligible(s), c.want) << c.db << " " << c.truncated << " " << c.error << " " << c.text;
  }
}

TEST(ExplainEligibility, ATextWithExplainRejectsItsQueryFromThenOn) {
  Fixture f;
  EXPECT_FALSE(f.ex.CanExplain("find x", 0)) << "the empty identifier is never explained";
  EXPECT_FALSE(f.ex.CanExplain("db.orders.find().explain()", 1));
  EXPECT_FALSE(f.ex.CanExplain("db.orders.find()", 1)) << "rejected from then on";
  EXPECT_EQ(f.ex.rejected_queries().Lookup(1), Presence::kPresent);

  // A query already explained keeps being explained even if a later text says "explain".
  EXPECT_TRUE(f.ex.CanExplain("db.orders.find()", 2));
  EXPECT_TRUE(f.ex.CanExplain("db.orders.find({explain: 1})", 2));
  EXPECT_TRUE(f.ex.CanExplain("db.orders.find()", 2)) << "explained again on each sample";

  f.ex.rejected_queries().Add(3);
  EXPECT_FALSE(f.ex.CanExplain("db.orders.find()", 3));
}

// -------------------------------------------------------------------- refused before asking

TEST(ExplainQuery, RefusesWithoutAskingTheServer) {
  struct Case {
    std::string name, db, coll, raw;
    bool find;
    bool marked;  // the query goes on the rejected-query set
  } cases[] = {
      {"admin database", "Admin", "c", Raw(R"({"find": "c"})"), true, false},
      {"config database", "config", "c", Raw(R"({"find": "c"})"), true, false},
      {"local database", "LOCAL", "c", Raw(R"({"find": "c"})"), true, false},
      {"system database", "system", "c", Raw(R"({"find": "c"})"), true, false},
      {"no collection", "shop", "", Raw(R"({"find": "c"})"), true, true},
      {"system.profile", "shop", "system.profile", Raw(R"({"find": "system.profile"})"), true,
       true},
      {"no command", "shop", "c", "", true, true},
      {"not BSON", "shop", "c", "\x05\x00\x00", true, true},
      {"bad length", "shop", "c",
       std::string("\x0d\x00\x00\x00\x10"
                   "a\x00\x01\x00\x00\x00\x00",
                   13),
       true, true},
      {"empty document", "shop", "c", Raw("{}"), true, true},
      // The filter's end marker comes a byte before its stated length: libbson passes the
      // sampled command, but the command built from it would not be a valid document.
      {"filter ends early", "shop", "c",
       std::string("\x2c\x00\x00\x00\x02"
                   "find\x00\x09\x00\x00\x00\x00`@\x00\x03\x88\x9e \x00\x03"
                   "filter\x00\x0c\x00\x00\x00\x10\x00\x01"
                   "a\x00\x00\x00\x00\x00",
                   44),
       true, true},
      {"explain inside", "shop", "c", Raw(R"({"find": "c", "explain": true})"), true, true},
      {"find not a string", "shop", "c", Raw(R"({"find": 5})"), true, true},
      {"aggregate not a string", "shop", "c", Raw(R"({"aggregate": 1, "pipeline": []})"), false,
       true},
      {"$query not a document", "shop", "c", Raw(R"({"$query": 7})"), false, true},
      {"unsupported", "shop", "c", Raw(R"({"insert": "c", "documents": []})"), false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    ExplainResult r = f.ex.ExplainQuery(kId, "text", c.raw, c.db, c.coll, c.find, false);
    EXPECT_EQ(r.err.Message(), kErrRejectedQuery) << c.name;
    EXPECT_TRUE(r.plan.empty()) << c.name;
    EXPECT_TRUE(f.conn->commands().empty()) << c.name;
    EXPECT_EQ(f.ex.rejected_queries().Has(kId), c.marked) << c.name;
  }
}

// ------------------------------------------------------------------------ the command built

TEST(ExplainQuery, BuildsTheCommandFromTheFirstElement) {
  struct Case {
    std::string name, coll, raw;
    bool find;
    std::string want;
  } cases[] = {
      {"find", "orders", Raw(R"({"find": " orders ", "filter": {"a": 1}, "limit": 5})"), true,
       R"(shop {"explain":{"find":"orders","filter":{"a":1}}})"},
      {"find without filter", "orders", Raw(R"({"find": "orders"})"), true,
       R"(shop {"explain":{"find":"orders","filter":null}})"},
      {"aggregate", "orders",
       Raw(R"({"aggregate": "orders ", "pipeline": [{"$match": {"a": 1}}], "cursor": {}, "x": 1})"),
       false,
       R"(shop {"aggregate":"orders","pipeline":[{"$match":{"a":1}}],"cursor":{},"explain":true})"},
      {"a bare filter of a find", "orders", Raw(R"({"status": "A", "qty": {"$gt": 5}})"), true,
       R"(shop {"explain":{"find":"orders","filter":{"status":"A","qty":{"$gt":5}}}})"},
      {"legacy $query", "orders", Raw(R"({"$query": {"a": 2}, "$orderby": {"b": 1}})"), false,
       R"(shop {"explain":{"find":"orders","filter":{"a":2}}})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.ex.ExplainQuery(kId, "text", c.raw, "shop", c.coll, c.find, false);
    ASSERT_EQ(f.conn->commands().size(), 1u) << c.name;
    EXPECT_EQ(f.conn->commands()[0], c.want) << c.name;
  }
}

// ------------------------------------------------------------------ reading the server's answer

TEST(ExplainQuery, ReadsOkCodeAndErrmsg) {
  struct Case {
    std::string reply;  // empty: no reply at all
    std::string want;
  } cases[] = {
      {"", "no reachable servers"},
      {R"({"queryPlanner": {}})", "invalid response from explain(): no 'ok'"},
      {R"({"ok": 1})", "invalid response from explain(): 'ok' NaN"},
      {R"({"ok": "yes"})", "invalid response from explain(): 'ok' NaN"},
      {R"({"ok": 0.0, "code": 13, "errmsg": "Authorization failure"})", "unauthorized (db)"},
      {R"({"ok": 0.0, "code": 13})", "unauthorized (db)"},
      {R"({"ok": 0.0, "code": 8000, "errmsg": "not AUTHORIZED on shop"})", "unauthorized (db)"},
      {R"({"ok": 0.0, "code": 2, "errmsg": "bad filter"})", "explain() failed: bad filter"},
      {R"({"ok": 0.0, "errmsg": 5})", "invalid response from explain(): 'ok'=0"},
      {R"({"ok": 0.0})", "invalid response from explain(): 'ok'=0"},
      {R"({"ok": 1.0})", "blacklisted database or query"},  // no plan in it
      {R"({"ok": 1.0, "queryPlanner": {"plannerVersion": 1}})", "blacklisted database or query"},
      {R"({"ok": 1.0, "stages": [{"$group": {}}]})", "blacklisted database or query"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.conn->reply = c.reply;
    ExplainResult r =
        f.ex.ExplainQuery(kId, "text", Raw(R"({"find": "orders"})"), "shop", "orders", true, false);
    EXPECT_EQ(r.err.Message(), c.want) << c.reply;
    EXPECT_TRUE(r.plan.empty()) << c.reply;
  }
}

// ------------------------------------------------------------------------------- plan walk

TEST(ExplainPlanWalk, ACollectionScanWithoutAnyIndexUse) {
  struct Case {
    std::string plan;
    bool want;
  } cases[] = {
      {R"({"stage": "COLLSCAN"})", true},
      {R"({"stage": "FETCH", "inputStage": {"stage": "COLLSCAN"}})", true},
      {R"({"stage": "SUBSCAN", "inputStages": [{"stage": "SORT"}, {"x": [{"stage": "COLLSCAN"}]}]})",
       true},
      {R"({"stage": "OR", "inputStages": [{"stage": "COLLSCAN"}, {"stage": "IXSCAN"}]})", false},
      {R"({"stage": "AND_SORTED", "inputStage": {"stage": "COLLSCAN"}})", false},
      {R"({"stage": "AND_HASH", "inputStage": {"stage": "COLLSCAN"}})", false},
      {R"({"stage": "IXSCAN"})", false},
      {R"({"stage": "FETCH"})", false},
      {R"({"stages": "COLLSCAN", "note": "COLLSCAN"})", false},  // only "stage" names a stage
      {R"({"stage": {"stage": "COLLSCAN"}})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanScansCollection(Doc(c.plan).get()), c.want) << c.plan;
  }
}

// ------------------------------------------------------------------------ index suggestion

std::vector<std::string> Suggest(const std::string& parsed) {
  db::Bson simple = SimplifyParsedQuery(Doc(parsed).get());
  auto raw = GetPlanIndexRaw(simple.get());
  if (!raw) return {"(none)"};
  return GetPlanIndex(*raw);
}

TEST(ExplainIndexSuggestion, FieldsInOrderOfDesirability) {
  using V = std::vector<std::string>;
  struct Case {
    std::string parsed;
    V want;
  } cases[] = {
      {R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}, {"c": {"$in": [1, 2]}}]})",
       {"a", "c", "b"}},
      {R"({"a": {"$eq": 1}})", {"a"}},
      {R"({"a": {"$lte": 1}})", {"a"}},
      {R"({})", {}},
      {R"({"$and": []})", {}},
      {R"({"$and": [{"$and": []}, {"a": {"$eq": 1}}]})", {"a"}},
      // An "$and" left empty is dropped before the fields are read.
      {R"({"$and": {}})", {}},
      {R"({"$and": [], "a": {"$eq": 1}})", {"a"}},
      {R"({"a": {"$in": [1]}, "$and": {"$and": []}})", {"a"}},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", {}},
      {R"({"a": {"$eq": 1}, "b": {"$eq": 2}})", {"(none)"}},
      {R"({"a": {"$ne": 1}})", {"(none)"}},
      {R"({"a": {"$gt": 1, "$lt": 5}})", {"(none)"}},
      {R"({"a": 5})", {"(none)"}},
      {R"({"$or": [{"a": {"$eq": 1}}]})", {"(none)"}},
      {R"({"$and": [{"a": {"$eq": 1}}, 5]})", {"(none)"}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"x": {"$regex": "^a"}}]})", {"(none)"}},
      // Equality on _id: that index is the answer at once.
      {R"({"$and": [{"a": {"$eq": 1}}, {"_id": {"$eq": 5}}]})", {"_id"}},
      // _id with a lesser operator ranks like any field; with none, only as the last resort.
      {R"({"$and": [{"_id": {"$gt": 1}}, {"a": {"$in": [1]}}]})", {"a", "_id"}},
      {R"({"_id": {"$ne": 1}})", {"_id"}},
      {R"({"$and": [{"_id": {"$ne": 1}}, {"a": {"$gt": 1}}]})", {"a"}},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$lt": 9}}, {"b": {"$eq": 1}}]})", {"b", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Suggest(c.parsed), c.want) << c.parsed;
}

TEST(ExplainIndexSuggestion, CoverageByExistingIndexes) {
  const std::vector<std::string> acb = {"a", "c", "b"};
  struct Case {
    std::vector<std::string> suggestion;
    std::vector<std::string> indexes;
    bool covered, reportable;
  } cases[] = {
      {acb, {R"({"key": {"a": 1, "c": 1, "b": 1, "d": 1}})"}, true, true},
      {acb, {R"({"key": {"c": 1, "a": 1}})"}, false, true},
      {acb, {R"({"key": {"a": 1, "c": 1}})"}, false, true},
      {acb, {R"({"key": {"_id": 1}})", R"({"key": {"a": -1, "c": 1, "b": "hashed"}})"}, true, true},
      {acb, {R"({"key": {"$hashed:a": 1, "-c": 1, "b": 1}})"}, true, true},
      {{"-a"}, {R"({"key": {"a": 1}})"}, true, true},
      {acb, {}, false, true},
      {{"_id"}, {}, true, true},
      // A key that is not a non-empty document ends the comparison and the report.
      {acb, {R"({"key": {}})", R"({"key": {"a": 1, "c": 1, "b": 1}})"}, false, false},
      {acb, {R"({"name": "x"})"}, false, false},
      {acb, {R"({"key": {"a": 1, "c": 1, "b": 1}})", R"({"key": 5})"}, true, true},
  };
  for (const Case& c : cases) {
    std::vector<db::Bson> docs;
    for (const auto& j : c.indexes) docs.push_back(Doc(j));
    bool reportable = true;
    EXPECT_EQ(IndexesCover(c.suggestion, docs, &reportable), c.covered)
        << ::testing::PrintToString(c.indexes);
    EXPECT_EQ(reportable, c.reportable) << ::testing::PrintToString(c.indexes);
  }
}

// --------------------------------------------------------------------------- the plan object

std::string FindReply(const std::string& stage) {
  return R"({"queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders",
    "indexFilterSet": false,
    "parsedQuery": {"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}, {"c": {"$in": [1, 2]}}]},
    "winningPlan": {"stage": ")" +
         stage + R"("}, "rejectedPlans": []},
    "serverInfo": {"host": "h"}, "ok": 1.0})";
}

const std::string kFindABC =
    Raw(R"({"find": "orders", "filter": {"a": 1, "b": {"$gt": 2}, "c": {"$in": [1, 2]}}})");

TEST(ExplainPlan, ACollectionScanGetsItsCreateIndexHint) {
  Fixture f;
  f.conn->reply = FindReply("COLLSCAN");
  f.conn->indexes = {R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"};
  ExplainResult r = f.ex.ExplainQuery(kId, "text", kFindABC, "shop", "orders", true, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.no_index);
  json plan = json::parse(r.plan);
  EXPECT_EQ(plan["Explain"], json::parse(R"({"stage": "COLLSCAN"})"));
  EXPECT_EQ(plan["ExplainType"], "mongo/json/1");
  EXPECT_EQ(plan["ExplainWarnings"], json::array());
  EXPECT_EQ(
      plan["ExplainHints"],
      json::parse(R"j({"Version": 1, "Hints": ["db.orders.createIndex({a:1, c:1, b:1})"]})j"));
  const json& in = plan["Internal"];
  EXPECT_EQ(in["suggestedIndex"], json::parse(R"(["a", "c", "b"])"));
  EXPECT_EQ(in["suggestedIndexExists"], false);
  EXPECT_EQ(in["Indexes"], json::parse(R"([{"v": 2, "key": {"_id": 1}, "name": "_id_"}])"));
  EXPECT_EQ(in["namespace"], "shop.orders");
  EXPECT_EQ(in["indexFilterSet"], false);
  EXPECT_EQ(in["plannerVersion"], 1);
  EXPECT_EQ(in["parsedQuery"]["$and"].size(), 3u);
  EXPECT_EQ(f.conn->listings(), std::vector<std::string>{"shop.orders"});
  // The members in a fixed order, compact.
  EXPECT_EQ(r.plan,
            R"j({"Explain":{"stage":"COLLSCAN"},"ExplainHints":{"Version":1,"Hints":[)j"
            R"j("db.orders.createIndex({a:1, c:1, b:1})"]},"ExplainType":"mongo/json/1",)j"
            R"j("ExplainWarnings":[],"Internal":{"Indexes":[{"v":2,"key":{"_id":1},"name":"_id_"}],)j"
            R"j("indexFilterSet":false,"namespace":"shop.orders","parsedQuery":{"$and":[{"a":{"$eq":1}},)j"
            R"j({"b":{"$gt":2}},{"c":{"$in":[1,2]}}]},"plannerVersion":1,"suggestedIndex":["a","c","b"],)j"
            R"j("suggestedIndexExists":false}})j");
}

TEST(ExplainPlan, HintOnlyForAnUncoveredCollectionScanWithListedIndexes) {
  struct Case {
    std::string name, stage;
    std::vector<std::string> indexes;
    bool list_fails;
    bool hint, exists;
  } cases[] = {
      {"collection scan, no fitting index",
       "COLLSCAN",
       {R"({"key": {"c": 1, "a": 1}})"},
       false,
       true,
       false},
      {"an index covers it",
       "COLLSCAN",
       {R"({"key": {"a": 1, "c": 1, "b": 1, "d": 1}})"},
       false,
       false,
       true},
      {"index scan", "IXSCAN", {R"({"key": {"_id": 1}})"}, false, false, false},
      {"no index listed", "COLLSCAN", {}, false, false, false},
      {"listing failed", "COLLSCAN", {R"({"key": {"_id": 1}})"}, true, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.conn->reply = FindReply(c.stage);
    f.conn->indexes = c.indexes;
    if (c.list_fails) f.conn->list_err = Error("not authorized");
    ExplainResult r = f.ex.ExplainQuery(kId, "text", kFindABC, "shop", "orders", true, false);
    ASSERT_FALSE(r.err) << c.name;
    json plan = json::parse(r.plan);
    EXPECT_EQ(plan.contains("ExplainHints"), c.hint) << c.name;
    EXPECT_EQ(plan["Internal"]["suggestedIndexExists"], c.exists) << c.name;
    EXPECT_EQ(plan["Internal"].contains("Indexes"), !c.indexes.empty() && !c.list_fails) << c.name;
  }
}

TEST(ExplainPlan, RestrictedTextGivesAnEmptyPlanButKeepsTheInsight) {
  Fixture f;
  f.conn->reply = FindReply("COLLSCAN");
  f.conn->indexes = {R"({"key": {"_id": 1}})"};
  ExplainResult r = f.ex.ExplainQuery(kId, "text", kFindABC, "shop", "orders", true, true);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.no_index);
  EXPECT_EQ(r.plan, "");
  EXPECT_TRUE(f.conn->listings().empty()) << "nothing of the plan is used";
}

TEST(ExplainPlan, AggregatePlansHaveNoIndexSuggestion) {
  Fixture f;
  f.conn->reply = R"({"queryPlanner": {"plannerVersion": 1, "parsedQuery": {"a": {"$eq": 1}},
    "winningPlan": {"stage": "SUBSCAN", "inputStage": {"stage": "COLLSCAN"}}}, "ok": 1.0})";
  ExplainResult r = f.ex.ExplainQuery(
      kId, "text", Raw(R"({"aggregate": "orders", "pipeline": [], "cursor": {}})"), "shop",
      "orders", false, false);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.no_index);
  json plan = json::parse(r.plan);
  EXPECT_EQ(plan["Explain"]["inputStage"]["stage"], "COLLSCAN");
  EXPECT_FALSE(plan.contains("Internal"));
  EXPECT_FALSE(plan.contains("ExplainHints"));
  EXPECT_TRUE(f.conn->listings().empty());
}

TEST(ExplainPlan, StagesAnswerOfAnAggregation) {
  Fixture f;
  f.conn->reply = R"({"stages": [
      {"$cursor": {"queryPlanner": {"plannerVersion": 2, "winningPlan": {"stage": "COLLSCAN"}}}},
      {"$group": {"_id": "$x"}}], "ok": 1.0})";
  const std::string raw = Raw(R"({"aggregate": "orders", "pipeline": [], "cursor": {}})");
  ExplainResult r = f.ex.ExplainQuery(kId, "text", raw, "shop", "orders", false, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.no_index) << "the stages form is not walked";
  json plan = json::parse(r.plan);
  EXPECT_EQ(plan["ExplainType"], "mongo/json/2");
  ASSERT_TRUE(plan["Explain"].is_array());
  EXPECT_EQ(plan["Explain"].size(), 2u);
  Fixture g;
  g.conn->reply = f.conn->reply;
  EXPECT_EQ(g.ex.ExplainQuery(kId, "text", raw, "shop", "orders", false, true).plan, "");
}

// The plan text's bytes: what the service stores and shows, in the agent's JSON form.
TEST(ExplainJsonText, BsonValuesInTheWritersByteForm) {
  struct Case {
    std::string bson_json, want;
  } cases[] = {
      {R"({"a": 1, "b": 1.0, "c": 1.5, "d": {"$numberLong": "9007199254740993"}, "e": 1e21})",
       R"({"a":1,"b":1,"c":1.5,"d":9007199254740993,"e":1e+21})"},
      {R"({"s": "<a&b> \u2028 \u00e9 \"q\" \\ \n"})",
       R"({"s":"\u003ca\u0026b\u003e \u2028 é \"q\" \\ \n"})"},
      {R"({"x": [true, null, {"y": [], "z": {}}], "u": {"$undefined": true}})",
       R"({"x":[true,null,{"y":[],"z":{}}],"u":null})"},
      {R"({"o": {"$oid": "5f1d7a2b9c3e4a0012345678"}, "n": {"$numberDouble": "NaN"}})",
       R"({"o":{"$oid":"5f1d7a2b9c3e4a0012345678"},"n":null})"},
      // A repeated name keeps its first place and takes the last value.
      {R"({"k": 1, "j": {"k": 2, "k": [3]}, "k": "last"})", R"({"k":"last","j":{"k":[3]}})"},
  };
  for (const Case& c : cases) {
    db::Bson d = Doc(c.bson_json);
    EXPECT_EQ(BsonToJsonText(d.get()), c.want) << c.bson_json;
  }
}

TEST(ExplainJsonText, InvalidUtf8ManyNamesAndDeepNesting) {
  db::Bson bad;
  bson_append_utf8(bad.get(), "s", 1, "a\xff\xfe" "b", 4);
  EXPECT_EQ(BsonToJsonText(bad.get()), R"({"s":"a\ufffd\ufffdb"})");

  // Past the first sixteen names a repeat is still found.
  db::Bson many;
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    BSON_APPEND_INT32(many.get(), ("k" + std::to_string(i)).c_str(), i);
    want += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (i == 30 ? "-1" : std::to_string(i));
  }
  BSON_APPEND_INT32(many.get(), "k30", -1);
  EXPECT_EQ(BsonToJsonText(many.get()), want + "}");

  // Beyond 200 levels a sub-document is written as null.
  constexpr int levels = 230;
  bson_t stack[levels + 1];
  bson_init(&stack[0]);
  for (int i = 1; i <= levels; ++i) bson_append_document_begin(&stack[i - 1], "a", 1, &stack[i]);
  for (int i = levels; i >= 1; --i) bson_append_document_end(&stack[i - 1], &stack[i]);
  std::string deep;
  for (int i = 0; i <= 200; ++i) deep += "{\"a\":";
  deep += "null" + std::string(201, '}');
  EXPECT_EQ(BsonToJsonText(&stack[0]), deep);
  bson_destroy(&stack[0]);
}

TEST(ExplainPlan, ValuesWithoutAJsonFormKeepTheirExtendedForm) {
  Fixture f;
  f.conn->reply = R"({"queryPlanner": {"plannerVersion": {"$numberLong": "1"},
    "parsedQuery": {"_id": {"$eq": {"$oid": "5f1d7a2b9c3e4a0012345678"}}},
    "winningPlan": {"stage": "IXSCAN", "t": {"$date": "2024-01-02T03:04:05Z"}, "s": "\u00e9"}},
    "ok": 1.0})";
  ExplainResult r = f.ex.ExplainQuery(kId, "text", kFindABC, "shop", "orders", true, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  json plan = json::parse(r.plan);
  EXPECT_EQ(plan["ExplainType"], "mongo/json/1") << "a 64-bit planner version is an integer too";
  EXPECT_EQ(plan["Explain"]["t"], json::parse(R"({"$date": "2024-01-02T03:04:05Z"})"));
  EXPECT_EQ(plan["Explain"]["s"], "\u00e9");
  EXPECT_EQ(plan["Internal"]["parsedQuery"]["_id"]["$eq"]["$oid"], "5f1d7a2b9c3e4a0012345678");
  EXPECT_EQ(plan["Internal"]["suggestedIndex"], json::parse(R"(["_id"])"));
  EXPECT_EQ(plan["Internal"]["suggestedIndexExists"], true);
  EXPECT_TRUE(f.conn->listings().empty()) << "an _id suggestion needs no listing";
}

}  // namespace
}  // namespace kx::samples

namespace kx::samples {
namespace {

TEST(ExplainOptions, TextIsRestrictedBySamplingTextOrACommentPattern) {
  struct Case {
    bool disable_text;
    std::string pattern;
    bool restricted;
  } cases[] = {{false, "", false}, {true, "", true}, {false, "app=*", true}, {true, "*", true}};
  for (const Case& c : cases) {
    config::AgentOptions o;
    o.host_id = 9;
    o.max_sample_slots = 11;
    o.disable_sampling_text = c.disable_text;
    o.query_comment_pattern = c.pattern;
    HandleOptions h = HandleOptions::FromConfig(o);
    EXPECT_EQ(h.text_restricted, c.restricted) << c.disable_text << " " << c.pattern;
    EXPECT_EQ(h.host_id, 9u);
    EXPECT_EQ(h.max_sample_slots, 11u);
  }
  config::AgentOptions negative;
  negative.max_sample_slots = -5;
  EXPECT_EQ(HandleOptions::FromConfig(negative).max_sample_slots, 0u);
}

}  // namespace
}  // namespace kx::samples
