// The sample handler and its explain worker, two tasks joined by the explain queue: every sample
// comes out exactly once, the "no_index" points and the feature follow a successful explain, a
// database that refused as unauthorized is left alone for an hour of the injected clock, and a
// worker that never gets its go-ahead lets everything pass unexplained.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/identifier.h"
#include "core/task.h"
#include "health/features.h"
#include "log/log.h"
#include "samples/explain.h"
#include "samples/explain_test_helper.h"
#include "testutil/captured_stderr.h"

namespace kx::samples {
namespace {

using namespace std::chrono_literals;
using testing::Raw;
using testing::ScriptedConn;

const std::string kCollscan = R"({"queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders",
  "parsedQuery": {"status": {"$eq": "A"}}, "winningPlan": {"stage": "COLLSCAN"}}, "ok": 1.0})";

api::QuerySamplePtr Sample(uint64_t id, const std::string& db = "shop",
                           const std::string& text = "db.orders.find({status: 'A'})") {
  auto s = std::make_shared<api::QuerySample>();
  s->Query = id;
  s->Database = db;
  s->Text = text;
  s->Internal = {{"collection", " orders "},
                 {"find", "1"},
                 {"bson", Raw(R"({"find": "orders", "filter": {"status": "A"}})")}};
  return s;
}

struct Harness {
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  ManualClock clock;
  health::FeatureRegistry features{clock};
  health::FeaturePtr feature = features.Register("Explain Query Samples", "Explain query samples");
  ChanPtr<bool> go = MakeChan<bool>(1);
  ChanPtr<api::QuerySamplePtr> in = MakeChan<api::QuerySamplePtr>(256);
  ChanPtr<api::QuerySamplePtr> out = MakeChan<api::QuerySamplePtr>(256);
  ChanPtr<metrics::Sample> out_samples = MakeChan<metrics::Sample>(400);
  ChanPtr<api::Event> events = MakeChan<api::Event>(40);
  HandleOptions opts;
  Task handler;

  explicit Harness(bool text_restricted = false) {
    feature->SetState(health::ServiceState::Initializing);
    opts.host_id = 42;
    opts.text_restricted = text_restricted;
    opts.clock = &clock;
    opts.conn = conn;
    opts.max_sample_slots = 7500;
    handler =
        Task("handleSamples", [this] { Handle(go, in, out, out_samples, events, feature, opts); });
  }
  ~Harness() { Stop(); }
  void Stop() {
    in->Close();
    go->Close();
    if (handler.Joinable()) handler.Join();
  }

  // The next forwarded sample, within 10 seconds.
  api::QuerySamplePtr Next() {
    std::optional<api::QuerySamplePtr> s;
    if (out->RecvUntil(s, Clock::Real(), Clock::Real().Now() + 10s) != RecvStatus::kValue) {
      ADD_FAILURE() << "no sample forwarded";
      return nullptr;
    }
    return *s;
  }
  // Sends one sample and waits until it comes out.
  api::QuerySamplePtr Through(api::QuerySamplePtr s) {
    in->Send(s);
    return Next();
  }
};

TEST(ExplainHandle, ACollectionScanSendsTheNoIndexPointsAndSetsTheFeature) {
  Harness h;
  h.conn->reply = kCollscan;
  h.conn->indexes = {R"({"key": {"_id": 1}, "name": "_id_"})"};
  h.go->Send(true);
  api::QuerySamplePtr s = h.Through(Sample(0xf0e1d2c3b4a59687ull));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Plan);
  EXPECT_NE(s->Plan->find(R"(db.orders.createIndex({status:1}))"), std::string::npos) << *s->Plan;
  std::optional<metrics::Sample> m = h.out_samples->TryRecv();
  ASSERT_TRUE(m) << "no metrics";
  EXPECT_EQ(m->Host, 42u);
  EXPECT_EQ(m->Timestamp, NowTs(h.clock));
  ASSERT_EQ(m->Points.size(), 2u);
  const metrics::Specimen& q = m->Points.at("host.queries.q.f0e1d2c3b4a59687.no_index.tput");
  EXPECT_EQ(q.Value, 1);
  EXPECT_EQ(q.Type, metrics::kGauge);
  const metrics::Specimen& t = m->Points.at("host.totals.queries.no_index.tput");
  EXPECT_EQ(t.Value, 1);
  EXPECT_EQ(t.Type, metrics::kCount);
  EXPECT_EQ(h.feature->Published().State, "Ok");

  // An index scan: a plan, no points.
  h.conn->reply = R"({"queryPlanner": {"winningPlan": {"stage": "IXSCAN"}}, "ok": 1.0})";
  s = h.Through(Sample(0xabd));
  ASSERT_TRUE(s && s->Plan);
  EXPECT_FALSE(h.out_samples->TryRecv());
}

TEST(ExplainHandle, RestrictedTextAttachesAnEmptyPlanButSendsThePoints) {
  Harness h(/*text_restricted=*/true);
  h.conn->reply = kCollscan;
  h.go->Send(true);
  api::QuerySamplePtr s = h.Through(Sample(7));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Plan, std::optional<std::string>(""));
  std::optional<metrics::Sample> m = h.out_samples->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Points.count("host.queries.q.0000000000000007.no_index.tput"), 1u);
  EXPECT_EQ(h.feature->Published().State, "Ok");
}

TEST(ExplainHandle, AnUnauthorizedDatabaseIsLeftAloneForAnHour) {
  Harness h;
  h.conn->reply = R"({"ok": 0.0, "code": 13, "errmsg": "Authorization failure"})";
  h.go->Send(true);
  ASSERT_TRUE(h.Through(Sample(1, "secret")));
  EXPECT_EQ(h.conn->commands().size(), 1u);
  EXPECT_TRUE(h.Through(Sample(2, "secret")));
  EXPECT_EQ(h.conn->commands().size(), 1u) << "the database is rejected";
  h.clock.Advance(3599s);
  EXPECT_TRUE(h.Through(Sample(3, "secret")));
  EXPECT_EQ(h.conn->commands().size(), 1u) << "still within the hour";
  EXPECT_TRUE(h.Through(Sample(4, "shop")));
  EXPECT_EQ(h.conn->commands().size(), 2u) << "other databases are asked";
  h.clock.Advance(2s);
  EXPECT_TRUE(h.Through(Sample(5, "secret")));
  EXPECT_EQ(h.conn->commands().size(), 3u) << "asked again after the hour";
  EXPECT_FALSE(h.out_samples->TryRecv());
  EXPECT_EQ(h.feature->Published().State, "Initializing");
}

TEST(ExplainHandle, RejectionsAndFailuresForwardTheSampleUnchanged) {
  Harness h;
  h.go->Send(true);
  struct Case {
    std::string name;
    api::QuerySamplePtr sample;
    std::string reply;
    size_t asked;  // commands the server got in all, afterwards
  } cases[] = {
      {"unknown database", Sample(10, "unknown_database"), kCollscan, 0},
      {"null database", Sample(11, "null_database"), kCollscan, 0},
      {"empty database", Sample(12, ""), kCollscan, 0},
      {"not eligible", Sample(13, "my db"), kCollscan, 0},
      {"text says explain", Sample(14, "shop", "db.x.find().explain()"), kCollscan, 0},
      {"server gone", Sample(15), "", 1},
      {"no plan in the answer", Sample(16), R"({"ok": 1.0})", 2},
      {"the same query again: rejected by now", Sample(16), kCollscan, 2},
      {"a failing explain", Sample(17), R"({"ok": 0.0, "errmsg": "bad"})", 3},
      {"retried: a plain failure rejects nothing", Sample(17), R"({"ok": 0.0, "errmsg": "bad"})",
       4},
  };
  for (Case& c : cases) {
    h.conn->reply = c.reply;
    api::QuerySamplePtr got = h.Through(c.sample);
    EXPECT_EQ(got, c.sample) << c.name;
    EXPECT_FALSE(c.sample->Plan) << c.name;
    EXPECT_EQ(h.conn->commands().size(), c.asked) << c.name;
  }
  EXPECT_FALSE(h.out_samples->TryRecv());
}

TEST(ExplainHandle, WithoutTheGoAheadEverySamplePassesUnexplained) {
  testutil::CapturedStderr err;
  std::set<uint64_t> sent;
  {
    Harness h;
    h.conn->reply = kCollscan;
    for (uint64_t id = 1; id <= 50; ++id) {
      h.in->Send(Sample(id));
      sent.insert(id);
    }
    h.Stop();  // closes the go-ahead unanswered, as a shutdown before the database does
    std::multiset<uint64_t> got;
    while (auto s = h.out->TryRecv()) {
      got.insert((*s)->Query);
      EXPECT_FALSE((*s)->Plan);
    }
    EXPECT_EQ(got, std::multiset<uint64_t>(sent.begin(), sent.end()));
    EXPECT_TRUE(h.conn->commands().empty());
  }
  EXPECT_NE(err.Text().find("Explains disabled, exit explainSamples"), std::string::npos);
}

TEST(ExplainHandle, EverySampleComesOutExactlyOnceUnderLoad) {
  Harness h;
  h.conn->reply = kCollscan;
  h.conn->indexes = {R"({"key": {"_id": 1}})"};
  h.go->Send(true);
  std::map<uint64_t, int> got;
  const int kSamples = 2000;
  Task reader("reader", [&] {
    while (auto s = h.out->Recv()) ++got[(*s)->Query];
  });
  Task metrics_reader("metrics", [&] {
    while (h.out_samples->Recv()) {
    }
  });
  for (int i = 1; i <= kSamples; ++i) {
    // Half of them not eligible, the rest spread over 50 queries.
    h.in->Send(Sample(static_cast<uint64_t>(i), i % 2 ? "shop" : "bad db"));
  }
  h.Stop();
  h.out->Close();
  h.out_samples->Close();
  reader.Join();
  metrics_reader.Join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  for (auto& [id, n] : got) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace kx::samples
