/*
 * Checks how an enhanced monitoring document becomes metric values, and when such documents are
 * fetched. The first half feeds JSON text straight to WalkEnhancedDocument and compares the
 * resulting map, or the error text. The second half drives an EnhancedMetricsReader against a fake
 * CloudWatch Logs service: a test sets the stream's events, moves a manual clock, calls OnTick,
 * and then looks at the recorded requests, the metric pool or the captured log. The reader's clock
 * moves only when a test moves it, so poll times and start times can be compared exactly.
 */
#include "collectors/enhanced_monitoring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/fake_aws_helper.h"
#include "core/ts.h"
#include "db/log_capture.h"
#include "testutil/testutil.h"

namespace kx::collectors {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using aws::testing::FakeAws;
using Values = std::map<std::string, double>;

// An error is recorded as a test failure and gives an empty map, so callers can compare the result
// without a check of their own. Documents expected to fail have to go to WalkEnhancedDocument
// directly.
Values Walk(const std::string& doc) {
  auto r = WalkEnhancedDocument(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << r.error().Message();
  return r.ok() ? *r : Values{};
}

// Fields of the same name are added up over the elements of a list: 10.5 + 4.5 gives 15 for
// read_iosps, and 20 + 30 gives 50 for util. The fields whose names end in Percent are left out of
// such sums; util has no such ending and is summed.
TEST(WalkEnhancedDocument, ListSectionsAreSummedWithoutPercentages) {
  Values v = Walk(R"({
    "diskIO": [{"device": "nvme0n1", "readIOsPS": 10.5, "util": 20, "usedPercent": 3},
               {"device": "nvme1n1", "readIOsPS": 4.5, "util": 30, "usedPercent": 4}],
    "fileSys": [{"name": "rdsfilesys", "used": 100, "usedFilePercent": 1.5, "usedPercent": 15}]})");
  // Comparing whole maps also catches names that should have been left out, not just wrong values.
  EXPECT_EQ(v, (Values{{"aws.aws_rds_os.diskio.read_iosps", 15},
                       {"aws.aws_rds_os.diskio.util", 50},
                       {"aws.aws_rds_os.filesys.used", 100}}));
}

// A percentage in an object section stands for itself and is kept. Zero is a reading and is kept
// as well, while -1 and the text "16G" leave no entry at all. Section names are mapped too:
// cpuUtilization becomes cpu and loadAverageMinute becomes loadavg.
TEST(WalkEnhancedDocument, ObjectSectionsKeepPercentagesZeroAndSkipNegativesAndTexts) {
  Values v = Walk(R"({
    "memory": {"free": 1024, "usedPercent": 12.5, "dirty": 0, "writeback": -1, "total": "16G"},
    "cpuUtilization": {"total": 9.9, "user": 7.5},
    "loadAverageMinute": {"one": 0.5},
    "tasks": {"running": 2}, "swap": {"in": 0}, "network": [{"interface": "eth0", "rx": 5}]})");
  EXPECT_EQ(v, (Values{{"aws.aws_rds_os.memory.free", 1024},
                       {"aws.aws_rds_os.memory.used_percent", 12.5},
                       {"aws.aws_rds_os.memory.dirty", 0},
                       {"aws.aws_rds_os.cpu.total", 9.9},
                       {"aws.aws_rds_os.cpu.user", 7.5},
                       {"aws.aws_rds_os.loadavg.one", 0.5},
                       {"aws.aws_rds_os.tasks.running", 2},
                       {"aws.aws_rds_os.swap.in", 0},
                       {"aws.aws_rds_os.network.rx", 5}}));
}

// diskIO gives 3: the bare number, the string and the inner list are passed over, and so are the
// 99 and the 50, which lie one level too deep. A known section of the wrong shape, such as swap as
// a number, adds nothing and is no error.
TEST(WalkEnhancedDocument, OnlyTheFieldsOfKnownSectionsCount) {
  Values v = Walk(R"({
    "engine": "DocDB", "numVCPUs": 2, "uptime": 12,
    "processList": [{"name": "docdb", "rss": 4993220}],
    "memory": {"free": 1, "nested": {"inner": 5}, "list": [1, 2]},
    "diskIO": [7, "x", [{"readIOsPS": 99}], {"readIOsPS": 3, "deeper": {"readIOsPS": 50}}],
    "swap": 17, "tasks": [1, 2]})");
  EXPECT_EQ(v,
            (Values{{"aws.aws_rds_os.memory.free", 1}, {"aws.aws_rds_os.diskio.read_iosps", 3}}));
  // Nothing of the table: a document without values, which is no error.
  EXPECT_TRUE(Walk(R"({"engine": "DocDB", "processList": []})").empty());
}

// The second memory object discards all that the first one gave, so dirty is gone too instead of
// standing beside the new free value.
TEST(WalkEnhancedDocument, ARepeatedSectionReplacesTheEarlierOne) {
  EXPECT_EQ(Walk(R"({"memory": {"free": 1, "dirty": 2}, "memory": {"free": 3}})"),
            (Values{{"aws.aws_rds_os.memory.free", 3}}));
}

TEST(WalkEnhancedDocument, BadDocumentsAreErrors) {
  // An empty want marks the one document that must succeed. The 200,000 nested brackets are there
  // because a walker that calls itself once per level could exhaust the stack on them. At the top
  // level they are refused as an array, below memory they are passed over.
  const struct {
    std::string doc;
    const char* want;  // a part of the error text
  } cases[] = {
      {"{}", "empty payload"},
      {"null", "empty payload"},
      {" { } ", "empty payload"},
      {"not json", "parse error"},
      {R"({"memory": {"free": 1})", "parse error"},
      {"[1, 2]", "cannot unmarshal array"},
      {"42", "cannot unmarshal number"},
      {std::string(200000, '[') + std::string(200000, ']'), "cannot unmarshal array"},
      {R"({"memory": )" + std::string(200000, '[') + std::string(200000, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    auto r = WalkEnhancedDocument(c.doc);
    if (*c.want == '\0') {
      // Deep nesting under a section is walked without values and without trouble.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(r->empty());
      continue;
    }
    // The cut to 40 characters keeps a failure message readable, as two of the documents have
    // 400,000 characters or more.
    ASSERT_FALSE(r.ok()) << c.doc.substr(0, 40);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.doc.substr(0, 40) << ": " << r.error().Message();
  }
}

TEST(WalkEnhancedDocument, ATenMegabyteDocumentIsWalked) {
  std::string doc = R"({"diskIO": [)";
  while (doc.size() < (10u << 20)) doc += R"({"readIOsPS": 1, "device": "nvme"},)";
  doc += R"({"readIOsPS": 1}]})";
  auto r = WalkEnhancedDocument(doc);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->at("aws.aws_rds_os.diskio.read_iosps"), 250000);
}

// --- the reader, against fake-aws on a manual clock ----------------------------------------------

const char* kStream = "db-ABCDEFGHIJKLMNOP";

// Members are built in the order of their declaration, and later ones use earlier ones: the
// context needs the fake, the log client needs the context, and the reader needs the client, the
// pool and the clock. Keep that order. The settings callback reads interval_s through this, so a
// Reader has to stay where it was built.
struct Reader {
  explicit Reader(int interval) : interval_s(interval) {}
  int interval_s;
  FakeAws fake;
  // Starts on a whole second, so start_ms loses no fraction and the millisecond limits in the
  // window test are exact.
  ManualClock clock{std::chrono::time_point_cast<Duration>(FromTs(NowTs()))};
  aws::ContextPtr ctx = [this] {
    aws::ContextOptions o = fake.Options();
    // One attempt per call, so that a failed call leaves one request and polls can be counted
    // against ticks.
    o.max_attempts = 1;
    return *aws::Context::New(o);
  }();
  aws::LogsClient logs{ctx};
  metrics::Pool pool{42, 360s, clock};
  EnhancedMetricsReader reader{logs, pool, clock, [this] {
                                 return EnhancedMonitoringSettings{interval_s, kStream};
                               }};
  const int64_t start_ms = static_cast<int64_t>(ToTs(clock.Now())) * 1000;

  // The stream holds these events (time in milliseconds, message).
  void Events(const std::vector<std::pair<int64_t, std::string>>& events) {
    json list = json::array();
    for (const auto& [ts, msg] : events) list.push_back({{"timestamp", ts}, {"message", msg}});
    // This replaces the scenario set before, so calling Events also takes away faults set earlier.
    // An empty list leaves the stream with nothing to read.
    fake.SetScenario({{"log_events", {{std::string("RDSOSMetrics/") + kStream, list}}}});
  }
  json Polls() {
    json out = json::array();
    // The fake keeps its requests across scenario changes, so index 0 stays the first poll of the
    // whole test.
    for (const auto& r : fake.Requests())
      if (r["operation"] == "GetLogEvents") out.push_back(r["params"]);
    return out;
  }
  // Advances one second and gives the reader its tick.
  void Tick() {
    // The clock moves first, so tick n is handled n seconds after start_ms.
    clock.Advance(1s);
    reader.OnTick();
  }
  int64_t NowMs() const { return static_cast<int64_t>(ToTs(clock.Now())) * 1000; }
};

TEST(EnhancedMetricsReader, PollsEveryIntervalAndOnceMoreAfterAProductivePoll) {
  Reader r(60);
  r.Events({{r.start_ms + 30000, R"({"memory": {"free": 7}})"}});
  std::vector<int> polled_at;
  for (int tick = 1; tick <= 200; ++tick) {
    const size_t before = r.Polls().size();
    if (tick == 61) r.Events({});  // nothing new from here on
    r.Tick();
    if (r.Polls().size() != before) polled_at.push_back(tick);
  }
  // Tick 60 stores the event. Tick 120 finds nothing, but as the poll before it was productive,
  // the reader asks again at 121. That answer is empty as well, so the next poll waits the full 60
  // ticks, until 181.
  EXPECT_EQ(polled_at, (std::vector<int>{60, 120, 121, 181}));
  json polls = r.Polls();
  // The request: the newest event from the start time on, then from after the accepted one.
  EXPECT_EQ(polls[0]["logGroupName"], "RDSOSMetrics");
  EXPECT_EQ(polls[0]["logStreamName"], kStream);
  EXPECT_EQ(polls[0]["limit"], 1);
  EXPECT_EQ(polls[0]["startFromHead"], false);
  EXPECT_EQ(polls[0]["startTime"], r.start_ms);
  EXPECT_FALSE(polls[0].contains("endTime"));
  EXPECT_EQ(polls[1]["startTime"], r.start_ms + 30001);
  EXPECT_EQ(r.pool.Sample().Points.at("aws.aws_rds_os.memory.free").Value, 7);
}

// The document read at tick 10 holds no values, so that poll does not count as productive although
// it was answered. The empty answer at tick 20 therefore brings no extra poll at 21.
TEST(EnhancedMetricsReader, APollThatStoresNothingWaitsAWholeIntervalAfterAnEmptyAnswer) {
  Reader r(10);
  r.Events({{r.start_ms + 5000, R"({"engine": "DocDB"})"}});
  std::vector<int> polled_at;
  for (int tick = 1; tick <= 30; ++tick) {
    const size_t before = r.Polls().size();
    if (tick == 11) r.Events({});
    r.Tick();
    if (r.Polls().size() != before) polled_at.push_back(tick);
  }
  EXPECT_FALSE(r.reader.Productive());
  EXPECT_EQ(polled_at, (std::vector<int>{10, 20, 30}));
}

// The event time is cut down to its second before it is compared. An event 180,001 ms old falls
// into second 181 before now and is refused. One 999 ms ahead still falls into the current second,
// while 1,000 ms ahead is already the next one.
TEST(EnhancedMetricsReader, TheTimestampWindowIs180SecondsUpToNow) {
  const struct {
    int64_t age_ms;  // how old the event is when read (negative: in the future)
    const char* refused;
  } cases[] = {
      {180000, nullptr},
      {180001, "CW/GetLogEvents: remote timestamp in the past"},  // second 181 before now
      {181000, "CW/GetLogEvents: remote timestamp in the past"},
      {0, nullptr},
      {-999, nullptr},  // later within the current second
      {-1000, "CW/GetLogEvents: remote timestamp in the future"},
  };
  for (const auto& c : cases) {
    Reader r(1);
    const TimePoint read_at = r.clock.Now() + 1000s;
    const int64_t ts = static_cast<int64_t>(ToTs(read_at)) * 1000 - c.age_ms;
    // A reader started well before the event, reading it at read_at.
    r.clock.Set(read_at - 400s);
    // This reader is used in place of r.reader, which is not ticked here, so the requests in the
    // fake are all its own. It is built 400 seconds before the read, so that its start time lies
    // before even the oldest event.
    EnhancedMetricsReader reader(r.logs, r.pool, r.clock, [] {
      return EnhancedMonitoringSettings{1, kStream};
    });
    r.clock.Set(read_at);
    r.Events({{ts, R"({"tasks": {"running": 3}})"}});
    testutil::LogCapture logs(log::INFO);
    reader.OnTick();
    const bool stored = r.pool.Sample().Points.count("aws.aws_rds_os.tasks.running") > 0;
    if (c.refused) {
      EXPECT_FALSE(stored) << c.age_ms;
      EXPECT_TRUE(logs.Has(c.refused)) << c.age_ms << logs.Text();
      EXPECT_TRUE(logs.Has("[WARN]"));
      // The same window is asked for again.
      reader.OnTick();
      json polls = r.Polls();
      ASSERT_EQ(polls.size(), 2u);
      // A refused event does not move the start time on, while an accepted one moves it to ts + 1.
      // The clock stands still between the two calls, so the tick alone brings the second poll.
      EXPECT_EQ(polls[1]["startTime"], polls[0]["startTime"]);
    } else {
      EXPECT_TRUE(stored) << c.age_ms << logs.Text();
      EXPECT_EQ(reader.NextStartMs(), ts + 1);
    }
  }
}

// An empty document is reported as a problem, yet the start time moves past it, from ts to ts + 1.
// Otherwise the next poll would fetch the same event again.
TEST(EnhancedMetricsReader, AnEmptyDocumentIsReportedAndNotReadAgain) {
  Reader r(1);
  testutil::LogCapture logs(log::INFO);
  const int64_t ts = r.start_ms + 500;
  r.Events({{ts, "{}"}});
  r.Tick();
  EXPECT_TRUE(logs.Has("[WARN] pid[")) << logs.Text();
  EXPECT_TRUE(logs.Has("CW/GetLogEvents: empty payload")) << logs.Text();
  EXPECT_EQ(r.reader.NextStartMs(), ts + 1);
  r.Tick();
  json polls = r.Polls();
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1]["startTime"], ts + 1);
  EXPECT_TRUE(r.pool.Sample().Points.empty());
}

TEST(EnhancedMetricsReader, FailingCallsAreLoggedWithBackoffAndNeverStopTheReader) {
  Reader r(1);
  testutil::LogCapture logs(log::INFO);
  r.fake.SetScenario({{"faults",
                       {{{"action", "GetLogEvents"},
                         {"status", 400},
                         {"code", "ThrottlingException"},
                         {"message", "Rate exceeded"}}}}});
  // Ten ticks make ten requests: the backoff thins out the log lines, not the polls.
  for (int i = 0; i < 10; ++i) r.Tick();
  EXPECT_EQ(r.Polls().size(), 10u);
  // At once, then more than 2 and more than 4 seconds later: three lines in ten seconds.
  EXPECT_EQ(logs.Count("CW/GetLogEvents: ThrottlingException: Rate exceeded"), 3u) << logs.Text();
  // Once the stream answers again, readings flow.
  r.Events({{r.NowMs() + 500, R"({"swap": {"free": 4}})"}});
  r.Tick();
  EXPECT_EQ(r.pool.Sample().Points.at("aws.aws_rds_os.swap.free").Value, 4);
}

}  // namespace
}  // namespace kx::collectors
