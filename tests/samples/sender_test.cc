// The sample sender: the text rules of every sample, the security-gateway hand-over, and the
// per-tick batches posted through the real API client to fake-api.
#include "samples/sender.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "api/client.h"
#include "core/task.h"
#include "samples/log_lines.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx::samples {
namespace {

using namespace std::chrono_literals;

// The defaults describe a sender that passes every sample on unchanged, so a test names only the
// rules it turns on. Designated initializers must follow the declaration order here, so moving a
// field can break the cases below.
struct Rules {
  bool disable_sampling = false;
  bool disable_text = false;
  std::string whitelist;          // pattern filter
  std::string blacklist;          // pattern filter
  std::string comment;            // "query-comment-pattern"
  uint64_t text_whitelisted = 0;  // a query in the sample-text whitelist
};

// Builds the filter, the whitelist and the comment mode from the plain values in Rules. An empty
// comment leaves comment mode off.
SenderSettings Settings(const Rules& r) {
  SenderSettings st;
  st.disable_sampling = r.disable_sampling;
  st.disable_sampling_text = r.disable_text;
  auto filter = query::PatternFilter::New(r.whitelist, r.blacklist);
  EXPECT_TRUE(filter.ok());
  st.filter = *filter;
  auto wl = std::make_shared<query::SampleTextWhitelist>();
  // Zero stands for no whitelisted query, so a test cannot whitelist query 0 through Rules.
  if (r.text_whitelisted) wl->Add(r.text_whitelisted);
  st.text_whitelist = wl;
  if (!r.comment.empty()) {
    st.comment_mode = true;
    // "*" accepts any comment and builds no pattern; every other value is compiled into
    // comment_pattern.
    st.any_comment = r.comment == "*";
    if (!st.any_comment) st.comment_pattern = *query::CommentPattern::New(r.comment);
  }
  return st;
}

// Cases with keep false leave out the want fields, because the test returns before comparing them.
struct TextCase {
  const char* name;
  Rules rules;
  std::string text;
  std::string reason_before;
  bool keep;
  std::string want_text;
  std::string want_reason;
  bool want_truncated;
};

class TextRules : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRules, RewriteOrDrop) {
  const TextCase& c = GetParam();
  api::QuerySample s;
  // The same number as text_whitelisted in TextDisabledButWhitelisted; the whitelist is matched
  // against this field, not the text.
  s.Query = 7;
  s.Text = c.text;
  // Starts as true so that a cleared flag is visible: an untouched text keeps it, while a text
  // that was emptied or replaced by its comments must come back with false.
  s.Truncated = true;
  s.TextEmptyReason = c.reason_before;
  // The sample is rewritten in place, and the result only tells whether to keep it.
  ASSERT_EQ(FilterSample(s, Settings(c.rules)), c.keep);
  if (!c.keep) return;
  EXPECT_EQ(s.Text, c.want_text);
  EXPECT_EQ(s.TextEmptyReason, c.want_reason);
  EXPECT_EQ(s.Truncated, c.want_truncated);
}

const std::string kQ = "db.orders.find({a: 1})";
const std::string kQc = "/* app=web */ db.orders.find({a: 1}) /*batch*/";

INSTANTIATE_TEST_SUITE_P(
    TryGetSample, TextRules,
    ::testing::Values(
        TextCase{"Unchanged", {}, kQ, "", true, kQ, "", true},
        TextCase{"SamplingDisabled", {.disable_sampling = true}, kQ, "", false},
        TextCase{
            "BlacklistBeatsWhitelist", {.whitelist = "find", .blacklist = "orders"}, kQ, "", false},
        TextCase{"WhitelistMiss", {.whitelist = "aggregate"}, kQ, "", false},
        TextCase{"WhitelistHit", {.whitelist = "find"}, kQ, "", true, kQ, "", true},
        TextCase{"TextDisabled", {.disable_text = true}, kQ, "", true, "", "text-disabled", false},
        TextCase{"TextDisabledButWhitelisted",
                 {.disable_text = true, .text_whitelisted = 7},
                 kQ,
                 "",
                 true,
                 kQ,
                 "",
                 true},
        TextCase{"EmptyComment", {}, "/**/", "", true, "", "text-empty", false},
        TextCase{"EmptyText", {}, "", "", true, "", "text-empty", false},
        TextCase{"EmptyTextKeepsItsReason", {}, "", "too-long", true, "", "too-long", false},
        TextCase{"EmptyCommentInCommentMode",
                 {.comment = "*"},
                 "/**/",
                 "",
                 true,
                 "",
                 "text-empty",
                 false},
        TextCase{"AnyCommentWithoutComments",
                 {.comment = "*"},
                 kQ,
                 "",
                 true,
                 "",
                 "comments-empty",
                 false},
        TextCase{"AnyComment", {.comment = "*"}, kQc, "", true, "/*  app=web batch */", "", false},
        TextCase{
            "PatternMatch", {.comment = "app=\\w+"}, kQc, "", true, "/* app=web */", "", false},
        TextCase{"PatternMatchWithItsOwnOpener",
                 {.comment = "/\\*\\s+app=\\w+"},
                 kQc,
                 "",
                 true,
                 "/*  app=web */",
                 "",
                 false},
        TextCase{"PatternMatchWithBothEnds",
                 {.comment = "/\\*.*\\*/"},
                 kQc,
                 "",
                 true,
                 "/*  app=web batch */",
                 "",
                 false},
        TextCase{"PatternMismatch",
                 {.comment = "tenant=\\d+"},
                 kQc,
                 "",
                 true,
                 "",
                 "comments-mismatch",
                 false},
        TextCase{"PatternWithoutComments",
                 {.comment = "app"},
                 kQ,
                 "",
                 true,
                 "",
                 "comments-empty",
                 false}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// Walks one queue through its states in order: empty, one kept sample, one dropped sample, closed.
// The empty queue must answer at once, since nothing else runs here that could fill it.
TEST(TryGetSample, ReportsTakenDroppedEmptyAndClosed) {
  auto q = MakeChan<api::QuerySamplePtr>(4);
  SenderSettings st = Settings({.blacklist = "secret"});
  TakenSample t = TryGetSample(q, st);
  EXPECT_TRUE(t.open);
  EXPECT_FALSE(t.taken);

  auto keep = std::make_shared<api::QuerySample>();
  keep->Text = "find";
  auto drop = std::make_shared<api::QuerySample>();
  drop->Text = "secret";
  q->TrySend(keep);
  q->TrySend(drop);
  t = TryGetSample(q, st);
  EXPECT_TRUE(t.taken);
  // The same object comes back, not a copy.
  EXPECT_EQ(t.sample, keep);
  t = TryGetSample(q, st);
  EXPECT_TRUE(t.taken);
  // A dropped sample counts as taken but has no pointer. This tells it apart from an empty queue,
  // where taken is false, so callers must check the pointer before using it.
  EXPECT_EQ(t.sample, nullptr);
  q->Close();
  t = TryGetSample(q, st);
  EXPECT_FALSE(t.open);
  EXPECT_FALSE(t.taken);
}

// One sample with text and plan, one with only an explain error, and one with neither. Two records
// are therefore expected at the gateway for three samples.
std::vector<api::QuerySamplePtr> GatewayBatch() {
  auto a = std::make_shared<api::QuerySample>();
  a->Text = "find a";
  a->Plan = "{\"stage\":\"COLLSCAN\"}";
  auto b = std::make_shared<api::QuerySample>();
  b->ExplainError = api::ExplainError{13, "Unauthorized", "not authorized"};
  auto c = std::make_shared<api::QuerySample>();  // nothing to move
  c->TextEmptyReason = "text-disabled";
  return {a, b, c};
}

// The callback plays the gateway and answers one hash per record, in the order of the records.
// Each hash goes back to the sample its record came from.
TEST(PreProcessSecGwSamples, SavedSamplesCarryTheGatewayIdentifier) {
  auto batch = GatewayBatch();
  std::vector<api::SgQuerySample> sent;
  PreProcessSecGwSamples(
      batch, [&](const std::vector<api::SgQuerySample>& recs, api::SaveSamplesResponse* out) {
        sent = recs;
        out->Hashes = {"h1", "h2"};
        return Error();
      });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Text, "find a");
  EXPECT_EQ(sent[0].Plan.Text, "{\"stage\":\"COLLSCAN\"}");
  EXPECT_EQ(sent[1].Text, "");
  EXPECT_EQ(sent[1].PlanErrMsg, "not authorized");
  // The identifier replaces the text and the plan is removed, so neither stays in the sample once
  // the gateway has them.
  EXPECT_EQ(batch[0]->Text, "KXSG:h1");
  EXPECT_FALSE(batch[0]->Plan.has_value());
  // This sample had no text of its own; the identifier is set because its explain error was handed
  // over.
  EXPECT_EQ(batch[1]->Text, "KXSG:h2");
  EXPECT_FALSE(batch[1]->ExplainError.has_value());
  EXPECT_EQ(batch[2]->Text, "");
  EXPECT_EQ(batch[2]->TextEmptyReason, "text-disabled");
}

// Covers a failed call and an answer with too few hashes. The numbers in the log line are records
// sent and hashes received, so [2/1] is a failure even without an error, which is then printed as
// <nil>.
TEST(PreProcessSecGwSamples, FailureLeavesTheSamplesWithoutText) {
  struct Case {
    Error err;
    std::vector<std::string> hashes;
    std::string want;
  };
  for (const Case& c : {Case{Error("HTTP Status Code: 503"),
                             {},
                             "SG SaveSamples failed [2/0]: HTTP Status Code: 503"},
                        Case{Error(), {"h1"}, "SG SaveSamples failed [2/1]: <nil>"}}) {
    LogLines logs;
    auto batch = GatewayBatch();
    PreProcessSecGwSamples(
        batch, [&](const std::vector<api::SgQuerySample>&, api::SaveSamplesResponse* out) {
          out->Hashes = c.hashes;
          return c.err;
        });
    EXPECT_EQ(logs.Count(c.want), 1u) << logs.All();
    // In the second case a hash did arrive for this sample, yet it is not used: a short answer
    // fails the batch as a whole.
    EXPECT_EQ(batch[0]->Text, "");
    EXPECT_FALSE(batch[0]->Plan.has_value());
    EXPECT_EQ(batch[1]->Text, "");
  }
}

// The sender on its own task with a tick queue the test drives.
struct Sender {
  ChanPtr<api::QuerySamplePtr> samples = MakeChan<api::QuerySamplePtr>(256);
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  proc::StatePtr task = proc::StartWithTimeout("sendQuerySamplesToAPI-test", Duration(0));
  // The running function uses the three members above through this, so it must be joined before
  // they are destroyed.
  Task run;

  Sender(SenderSettings st, PostSamplesFunc post) {
    run = Task("sender", [this, st, post] {
      SendQuerySamplesToAPI(samples, ticks, *task, st, post, nullptr);
    });
  }
  // Closing the ticks makes the sender finish, and the join waits for its last log lines. Tests
  // that check the final summary therefore end the Sender's scope first.
  ~Sender() {
    ticks->Close();
    run.Join();
  }
  // A failed ASSERT leaves only this helper, and the test itself goes on.
  void Add(const std::string& text) {
    auto s = std::make_shared<api::QuerySample>();
    s->Query = 99;
    s->Text = text;
    ASSERT_EQ(samples->TrySend(s), SendStatus::kSent);
  }
  void Tick() { ASSERT_TRUE(ticks->Send(TimePoint())); }
};

// Reads the fake service's record of requests, one JSON object per line, and returns the bodies
// posted to the samples path in order. Each call starts from the beginning, so it can be polled.
std::vector<nlohmann::json> SampleBodies(const testutil::FakeApi& api) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(api.Requests());
  for (std::string line; std::getline(lines, line);) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    // The parse does not throw, so a broken line must be ruled out before its fields are read.
    if (rec.is_discarded() || rec.value("path", "") != "/api/v2/queries/samples") continue;
    EXPECT_EQ(rec.value("method", ""), "POST");
    // A body that is not valid JSON is still added, as a discarded value, so the number of
    // requests stays right.
    out.push_back(nlohmann::json::parse(rec.value("body", ""), nullptr, false));
  }
  return out;
}

// The returned function holds its own reference to the client, which therefore lives as long as
// the sender may post.
PostSamplesFunc Poster(std::shared_ptr<api::Client> client) {
  return [client](const std::vector<api::QuerySample>& batch) {
    return client->MakeRequest("POST", "/queries/samples", nullptr, api::RequestBody::Of(batch),
                               api::ResultTarget::None());
  };
}

TEST(SendQuerySamplesToAPI, PostsOneBatchPerTick) {
  testutil::FakeApi api;
  LogLines logs;
  {
    Sender s(Settings({.blacklist = "secret"}), Poster(api::NewClient("t", api.Uri())));
    s.Add("find 1");
    s.Add("secret");
    s.Add("/**/");
    s.Tick();
    // Waiting here keeps "find 2" out of the first batch.
    ASSERT_TRUE(testutil::WaitFor([&] { return SampleBodies(api).size() == 1; }, 10s));
    s.Tick();  // nothing waiting: no request
    s.Add("find 2");
    s.Tick();
    ASSERT_TRUE(testutil::WaitFor([&] { return SampleBodies(api).size() == 2; }, 10s));
  }
  auto bodies = SampleBodies(api);
  // Three samples were queued, but "secret" was dropped by the blacklist. The empty comment is
  // still sent, with a reason in place of its text.
  ASSERT_EQ(bodies[0].size(), 2u);
  EXPECT_EQ(bodies[0][0]["query"], "99");
  EXPECT_EQ(bodies[0][0]["text"], api::Base64Encode("find 1"));
  EXPECT_EQ(bodies[0][1]["text"], "");
  EXPECT_EQ(bodies[0][1]["textEmptyReason"], "text-empty");
  ASSERT_EQ(bodies[1].size(), 1u);
  EXPECT_EQ(bodies[1][0]["text"], api::Base64Encode("find 2"));
  // The summary when the sender finishes.
  EXPECT_EQ(logs.Count("sent 3 query samples (2 bundles) to API"), 1u) << logs.All();
}

// NUL and invalid UTF-8 bytes: the text arrives byte for byte, a bad text field as valid JSON.
TEST(SendQuerySamplesToAPI, OddBytesReachTheService) {
  testutil::FakeApi api;
  // The length is given because the constructor would otherwise stop at the NUL: four letters, the
  // NUL and two bytes make 7.
  const std::string text("find\0\xff\xfe", 7);
  {
    Sender s(Settings({}), Poster(api::NewClient("t", api.Uri())));
    auto sample = std::make_shared<api::QuerySample>();
    sample->Text = text;
    sample->Database = "sh\xffop";
    ASSERT_EQ(s.samples->TrySend(sample), SendStatus::kSent);
    s.Tick();
    ASSERT_TRUE(testutil::WaitFor([&] { return SampleBodies(api).size() == 1; }, 10s));
  }
  auto body = SampleBodies(api).at(0);
  ASSERT_TRUE(body.is_array()) << body;
  auto decoded = api::Base64Decode(body[0].value("text", ""));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, text);
  // Only the type is checked, so the test does not fix how the bad byte is replaced.
  EXPECT_TRUE(body[0]["db"].is_string());
}

TEST(SendQuerySamplesToAPI, AFailedPostIsLoggedAndMarksTheTask) {
  testutil::FakeApi api(R"({"routes": [{"method": "POST", "path": "/api/v2/queries/samples",
                                         "status": 500}]})");
  LogLines logs;
  std::mutex mu;
  std::vector<std::string> statuses;
  {
    Sender s(Settings({}), Poster(api::NewClient("t", api.Uri())));
    // Subscribed before the first tick so that the status change cannot be missed. The lock is
    // there because the callback may run on the sender's task.
    s.task->Subscribe([&](const std::string& st) {
      std::lock_guard<std::mutex> g(mu);
      statuses.push_back(st);
    });
    s.Add("a");
    s.Add("b");
    s.Tick();
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return logs.Count("error sending 2 samples to API: HTTP Status Code: 500") == 1; },
        10s))
        << logs.All();
    s.Tick();  // the batch is gone after the failure
  }
  // Read without the lock, since the sender was joined at the end of the block.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Error"}));
  EXPECT_EQ(SampleBodies(api).size(), 1u);
  // The error line says "2 samples", so this text would match only a summary, and none is written
  // when nothing was sent.
  EXPECT_EQ(logs.Count("query samples"), 0u) << "nothing was sent";
}

TEST(SendQuerySamplesToAPI, SummaryEverySixtyTicksAndExitOnClosedQueue) {
  LogLines logs;
  // Atomic because the sender's task counts while the test owns the variable.
  std::atomic<int> posts{0};
  Sender s(Settings({}), [&](const std::vector<api::QuerySample>&) {
    ++posts;
    return Error();
  });
  s.Add("a");
  for (int i = 0; i < 59; ++i) s.Tick();
  EXPECT_EQ(logs.Count("sent 1 query samples (1 bundles) to API"), 0u);
  s.Tick();  // the 60th
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Count("sent 1 query samples (1 bundles) to API") == 1; }, 10s));
  s.Add("b");
  // "b" is still waiting when the queue closes. It must be posted before the sender exits, which
  // makes the second post.
  s.samples->Close();
  s.Tick();
  s.run.Join();
  EXPECT_EQ(posts.load(), 2);
  EXPECT_EQ(logs.Count("Samples channel closed, exiting SendQuerySamplesToAPI"), 1u);
  // The second summary again says 1 and not 2, because the counts start over after each summary.
  EXPECT_EQ(logs.Count("sent 1 query samples (1 bundles) to API"), 2u) << logs.All();
}

}  // namespace
}  // namespace kx::samples
