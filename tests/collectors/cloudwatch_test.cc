#include "collectors/cloudwatch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <set>

#include "aws/fake_aws_helper.h"
#include "aws/timefmt.h"
#include "core/task.h"
#include "core/ticker.h"
#include "db/log_capture.h"
#include "health/features.h"
#include "testutil/testutil.h"

namespace kx::collectors {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using aws::testing::FakeAws;

TEST(CwToKXMetricName, ConvertsTheDocumentedNames) {
  // Runs of capitals are the hard part: "DBInstanceReplicaLag" splits before the "I" that begins a
  // lower-case word, while "ReadIOPS" and "VolumeReadIOPs" both end in "iops".
  const std::pair<const char*, const char*> cases[] = {
      {"CPUUtilization", "cpu_utilization"},
      {"DBInstanceReplicaLag", "db_instance_replica_lag"},
      {"ReadIOPS", "read_iops"},
      {"VolumeReadIOPs", "volume_read_iops"},
      {"FreeableMemory", "freeable_memory"},
      {"NetworkReceiveThroughput", "network_receive_throughput"},
      {"ReadIOsPS", "read_iosps"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CwToKXMetricName("", "", in), out) << in;
    // The namespace is converted by the same rules, with the slash as a separator, so "AWS/DocDB"
    // becomes "aws_doc_db". With prefix and namespace both empty, as in the check above, no dot is
    // added.
    EXPECT_EQ(CwToKXMetricName("aws", "AWS/DocDB", in), std::string("aws.aws_doc_db.") + out) << in;
  }
}

// A prefix comes out as it went in, its dots and underscores kept, and an empty namespace adds no
// second dot between prefix and name.
TEST(CwToKXMetricName, SeparatorsDigitsAndEdges) {
  const struct {
    const char* prefix;
    const char* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.filesys", "", "usedFilePercent", "aws.aws_rds_os.filesys.used_file_percent"},
      {"aws.aws_rds_os.loadavg", "", "fifteen", "aws.aws_rds_os.loadavg.fifteen"},
      {"", "", "ab--cd__", "ab_cd"},         // a run of separators is one "_", none at the end
      {"", "", "--Lead", "lead"},            // nothing before the first letter
      {"", "", "Disk2Queue", "disk2queue"},  // after a digit a capital does not split
      {"", "", "IOs", "ios"},                // a final "s" does not start a word
      {"", "", "ABCdef", "ab_cdef"},         // the last capital of a run starts the word
      {"p", "", "", "p."},                   // an empty part adds only the dot
  };
  for (const auto& c : cases) EXPECT_EQ(CwToKXMetricName(c.prefix, c.ns, c.name), c.want) << c.name;
}

TEST(ErrCWListMetrics, TextsCarryThePageFromTheSecondOn) {
  // The cause has a line break and a request id in its text; both must survive the wrapping
  // unchanged.
  Error cause("Throttling: Rate exceeded\n\tstatus code: 400, request id: r1", "*aws.serviceError");
  Error first = ErrCWListMetrics(cause, 1);
  Error second = ErrCWListMetrics(cause, 2);
  EXPECT_EQ(first.Message(), "unable to read cloudwatch metrics: " + cause.Message());
  EXPECT_EQ(second.Message(), "unable to read cloudwatch metrics, page 2: " + cause.Message());
  EXPECT_EQ(second.Kind(), kErrCWListMetricsKind);
}

// The code is the text up to the first colon, or the whole text if there is none, and empty for no
// error. Cutting the wrapped text itself would give "unable to read cloudwatch metrics, page 3",
// which is why the cause is used instead.
TEST(PseudoErrorCode, ClassifiesErrors) {
  EXPECT_EQ(PseudoErrorCode(Error()), "");
  EXPECT_EQ(PseudoErrorCode(Error("dial tcp: connection refused")), "dial tcp");
  EXPECT_EQ(PseudoErrorCode(Error("no colon here")), "no colon here");
  // A listing failure is classified by what made it fail, not by its own text.
  EXPECT_EQ(PseudoErrorCode(ErrCWListMetrics(Error("InvalidClientTokenId: bad"), 3)),
            "InvalidClientTokenId");
}

// --- the listing, against fake-aws ---------------------------------------------------------------

json Metric(const std::string& name, const std::string& dim, const std::string& value) {
  // nlohmann turns a list of string-and-value pairs into an object, so the inner braces give {dim:
  // value} and not an array.
  return {{"namespace", "AWS/DocDB"}, {"name", name}, {"dimensions", {{dim, value}}}};
}

db::AWSHostInfo Instance(const std::string& id = "docdb-1") {
  return {"", "us-east-1", id, "", "AWS/DocDB", false};
}

// Of the seven metrics five belong to the instance docdb-1, one to docdb-2 and one to a cluster
// that is also called docdb-1. At two per page the five need three pages, of 2, 2 and 1. They are
// deliberately out of order, so that sorting shows.
json FivePagedMetrics() {
  return {{"metrics_page_size", 2},
          {"metrics",
           {Metric("WriteIOPS", "DBInstanceIdentifier", "docdb-1"),
            Metric("CPUUtilization", "DBInstanceIdentifier", "docdb-1"),
            Metric("ReadIOPS", "DBInstanceIdentifier", "docdb-1"),
            Metric("CPUUtilization", "DBInstanceIdentifier", "docdb-2"),
            Metric("FreeableMemory", "DBInstanceIdentifier", "docdb-1"),
            Metric("DatabaseConnections", "DBInstanceIdentifier", "docdb-1"),
            Metric("VolumeBytesUsed", "DBClusterIdentifier", "docdb-1")}}};
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { ResetCloudWatchMetricsCache(); }
  void TearDown() override { ResetCloudWatchMetricsCache(); }
};

TEST_F(Listing, ThreePagesAreListedSortedLoggedAndCached) {
  FakeAws fake(FivePagedMetrics());
  auto ctx = aws::Context::New(fake.Options());
  ASSERT_TRUE(ctx.ok());
  aws::CloudWatchClient cw(*ctx);
  testutil::LogCapture logs;
  auto list = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.metric_name);
  EXPECT_EQ(names, (std::vector<std::string>{"CPUUtilization", "DatabaseConnections",
                                             "FreeableMemory", "ReadIOPS", "WriteIOPS"}));
  EXPECT_EQ(logs.Count("fetching cloudwatch metrics, page"), 3u) << logs.Text();
  EXPECT_TRUE(logs.Has("fetching cloudwatch metrics, page 3"));
  // The braces hold the host's fields separated by spaces; the leading and the double space are
  // its two empty fields.
  EXPECT_TRUE(logs.Has(
      "fetchCloudWatchMetricsList found 5 metrics in 3 pages for { us-east-1 docdb-1  AWS/DocDB "
      "false}: CPUUtilization DatabaseConnections FreeableMemory ReadIOPS WriteIOPS \n"))
      << logs.Text();
  json reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["params"]["Namespace"], "AWS/DocDB");
  EXPECT_EQ(reqs[0]["params"]["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(reqs[0]["params"]["Dimensions.member.1.Value"], "docdb-1");
  // The first request must carry no token. The third carries the one handed out after two pages of
  // two, hence "tok-4".
  EXPECT_FALSE(reqs[0]["params"].contains("NextToken"));
  EXPECT_EQ(reqs[2]["params"]["NextToken"], "tok-4");

  // The second call is answered from the cache, whatever the stand-in says now.
  fake.SetScenario(json::object());
  // With the record emptied here, a request seen below could only come from the second call.
  fake.ClearRequests();
  auto again = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 5u);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Listing, AClusterIsListedByItsClusterDimension) {
  FakeAws fake(FivePagedMetrics());
  auto ctx = aws::Context::New(fake.Options());
  aws::CloudWatchClient cw(*ctx);
  db::AWSHostInfo cluster = Instance();
  // Only this flag differs from the instance test. The identifier stays docdb-1, so the single
  // metric found proves that the dimension name follows the flag.
  cluster.Cluster = true;
  auto list = FetchCloudWatchMetricsList(cw, cluster);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().metric_name, "VolumeBytesUsed");
  EXPECT_EQ(fake.Requests()[0]["params"]["Dimensions.member.1.Name"], "DBClusterIdentifier");
}

TEST_F(Listing, AFailedPageFailsTheListingWithItsNumberAndCachesNothing) {
  // "after" is the number of listing calls answered before the fault sets in: 0 fails the first
  // page, 1 lets it through and fails the second.
  const struct {
    int after;
    const char* want;
  } cases[] = {
      {0, "unable to read cloudwatch metrics: Throttling: Rate exceeded"},
      {1, "unable to read cloudwatch metrics, page 2: Throttling: Rate exceeded"},
  };
  for (const auto& c : cases) {
    json s = FivePagedMetrics();
    s["faults"] = {{{"action", "ListMetrics"},
                    {"status", 400},
                    {"code", "Throttling"},
                    {"message", "Rate exceeded"},
                    {"after", c.after}}};
    FakeAws fake(s);
    aws::ContextOptions o = fake.Options();
    // With a single attempt the throttling error reaches the caller at once instead of being
    // retried by the client.
    o.max_attempts = 1;
    auto ctx = aws::Context::New(o);
    aws::CloudWatchClient cw(*ctx);
    auto list = FetchCloudWatchMetricsList(cw, Instance());
    ASSERT_FALSE(list.ok());
    // Compared as a prefix, because the full text goes on after the message.
    EXPECT_EQ(list.error().Message().rfind(c.want, 0), 0u) << list.error().Message();
    EXPECT_EQ(PseudoErrorCode(list.error()), "Throttling");
    // Nothing was kept: once the stand-in answers, the listing is made again.
    fake.SetScenario(FivePagedMetrics());
    // In the second row one page had already arrived when the listing failed. Getting all five now
    // shows that this partial result was not kept either.
    auto again = FetchCloudWatchMetricsList(cw, Instance());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->size(), 5u);
    // The next row asks for the same host, and a cached listing would answer it before its fault
    // could be met.
    ResetCloudWatchMetricsCache();
  }
}

// --- the schedule --------------------------------------------------------------------------------

uint32_t Offset(uint32_t base, uint64_t host) {
  // Works out the expected offset independently of the code under test. Only the low 32 bits of
  // the host count and the sum wraps, so host 0xFFFFFFFF00000007 gives the same seed as host 7.
  const uint32_t seed = base + static_cast<uint32_t>(host);
  // Shifts lay the seed out with its highest byte first, whatever the byte order of the machine;
  // the digest is read back the same way below.
  const unsigned char in[4] = {
      static_cast<unsigned char>(seed >> 24), static_cast<unsigned char>(seed >> 16),
      static_cast<unsigned char>(seed >> 8), static_cast<unsigned char>(seed)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr);
  const uint32_t h =
      (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | uint32_t{md[3]};
  // The result is 0 to 39. Added to a base at second 20 of a minute, it stays within seconds 20 to
  // 59 of that minute.
  return h % 40;
}

TEST(CollectionSchedule, FirstTickCollectsThenOnceAMinuteAtTheHostsSecond) {
  // 2024-01-01 12:00:05 UTC, ticks every second for three minutes.
  const uint32_t noon = 1704110400;
  // The last host has its upper 32 bits set, which covers the cut to 32 bits.
  for (uint64_t host : {uint64_t{1}, uint64_t{42}, uint64_t{0xFFFFFFFF00000007}}) {
    CollectionSchedule s(host);
    std::vector<uint32_t> collected;
    // The first tick is due at once. From 12:00:05 the time is rounded up to 12:01:00 and 20 s are
    // added, giving noon + 80; the next round gives noon + 140. A fourth collection could come at
    // noon + 200 at the earliest, after the loop ends, so exactly three are expected.
    for (uint32_t t = noon + 5; t < noon + 185; ++t) {
      if (s.Due(t)) collected.push_back(t);
    }
    ASSERT_EQ(collected.size(), 3u) << host;
    EXPECT_EQ(collected[0], noon + 5);
    EXPECT_EQ(collected[1], noon + 80 + Offset(noon + 80, host)) << host;
    EXPECT_EQ(collected[2], noon + 140 + Offset(noon + 140, host)) << host;
    // These bounds do not use Offset, so they would catch an error shared by the helper and the
    // schedule.
    for (uint32_t t : collected) {
      if (t != noon + 5) {
        EXPECT_GE(t % 60, 20u);
        EXPECT_LE(t % 60, 59u);
      }
    }
  }
  // A tick on a whole minute counts that minute.
  EXPECT_EQ(NextCollectionTime(noon, 5), noon + 20 + Offset(noon + 20, 5));
}

// --- statistics ----------------------------------------------------------------------------------

std::map<std::string, double> Values(metrics::Pool& pool) {
  // Flattens one sample of the pool to name and value, and checks on the way that each point is a
  // gauge.
  std::map<std::string, double> out;
  for (const auto& [name, s] : pool.Sample().Points) {
    EXPECT_EQ(s.Type, metrics::kGauge) << name;
    out[name] = s.Value;
  }
  return out;
}

TEST(FetchMetricStatistics, TheNewestDatapointWithAMissingStatisticAsZero) {
  // The points are out of order, and the newest, 60 s old, is second and has no SampleCount. Its
  // count must become 0 and not be filled with the 5 or 7 of an older point. The point aged 700 s
  // lies outside the 600 s window asked for.
  FakeAws fake(json{
      {"datapoints",
       {{{"name", "CPUUtilization"},
         {"points",
          {{{"age_s", 240}, {"SampleCount", 5}, {"Sum", 1}, {"Minimum", 1}, {"Maximum", 1}},
           {{"age_s", 60}, {"Sum", 62.5}, {"Minimum", 10.5}, {"Maximum", 16.25}},
           {{"age_s", 120}, {"SampleCount", 7}, {"Sum", 2}, {"Minimum", 2}, {"Maximum", 2}},
           {{"age_s", 700}, {"SampleCount", 9}, {"Sum", 9}, {"Minimum", 9}, {"Maximum", 9}}}}}}}});
  auto ctx = aws::Context::New(fake.Options());
  aws::CloudWatchClient cw(*ctx);
  metrics::Pool pool(42, 360s);
  aws::Metric m{"AWS/DocDB", "CPUUtilization", {{"DBInstanceIdentifier", "docdb-1"}}};
  FetchMetricStatistics(cw, m, pool, Clock::Real());
  auto v = Values(pool);
  EXPECT_EQ(v, (std::map<std::string, double>{{"aws.aws_doc_db.cpu_utilization.count", 0},
                                              {"aws.aws_doc_db.cpu_utilization.sum", 62.5},
                                              {"aws.aws_doc_db.cpu_utilization.min", 10.5},
                                              {"aws.aws_doc_db.cpu_utilization.max", 16.25}}));
  json p = fake.Requests()[0]["params"];
  EXPECT_EQ(p["Period"], "60");
  EXPECT_EQ(p["Dimensions.member.1.Value"], "docdb-1");
  // Collected into a set because the order of the statistics does not matter; the numbered
  // parameters start at 1 and the loop ends at the first number not present.
  std::set<std::string> stats;
  for (int i = 1; p.contains("Statistics.member." + std::to_string(i)); ++i) {
    stats.insert(p["Statistics.member." + std::to_string(i)].get<std::string>());
  }
  EXPECT_EQ(stats, (std::set<std::string>{"SampleCount", "Sum", "Minimum", "Maximum"}));
  auto start = aws::ParseIso8601(p["StartTime"].get<std::string>());
  auto end = aws::ParseIso8601(p["EndTime"].get<std::string>());
  // Both times must have parsed before they are dereferenced in the next check.
  ASSERT_TRUE(start && end);
  EXPECT_EQ(*end - *start, 600s);
}

TEST(FetchMetricStatistics, AFailureIsLoggedAndStoresNothing) {
  FakeAws fake(json{{"faults",
                     {{{"action", "GetMetricStatistics"},
                       {"status", 400},
                       {"code", "InvalidParameterValue"},
                       {"message", "bad"}}}}});
  auto ctx = aws::Context::New(fake.Options());
  aws::CloudWatchClient cw(*ctx);
  metrics::Pool pool(42, 360s);
  testutil::LogCapture logs;
  FetchMetricStatistics(cw, {"AWS/DocDB", "ReadIOPS", {{"DBInstanceIdentifier", "docdb-1"}}}, pool,
                        Clock::Real());
  // A statistic missing from an answer is stored as zero, but a failed call must store nothing, or
  // an outage would look like real zero values.
  EXPECT_TRUE(Values(pool).empty());
  EXPECT_TRUE(logs.Has("[WARN] pid[")) << logs.Text();
  EXPECT_TRUE(
      logs.Has("error fetching cloudwatch stats for ReadIOPS, dimensions "
               "[{DBInstanceIdentifier docdb-1}]: InvalidParameterValue: bad"))
      << logs.Text();
}

// --- the whole collection on a manual clock ------------------------------------------------------

struct Collection {
  // The start time is taken from a timestamp, so converting it back with ToTs gives an exact value
  // to compare with a sample's. The clock is declared before the ticker and the task that use it,
  // and so is destroyed after them.
  ManualClock clock{std::chrono::time_point_cast<Duration>(FromTs(NowTs()))};
  // No alignment: the ticker never ticks by itself, the test delivers every tick.
  TickerPtr ticker = Ticker::New(1s, -1s, clock);
  SubscriberPtr sub = ticker->Subscribe("GetCloudWatchMetrics");
  ChanPtr<metrics::Sample> out = MakeChan<metrics::Sample>(400);
  health::FeatureRegistry features;
  health::FeaturePtr feature = features.Register("CloudWatch Metrics", "CloudWatch");
  Task task;

  void Start(const FakeAws& fake) {
    feature->SetState(health::ServiceState::Initializing);
    CloudWatchOptions o;
    o.host_id = 42;
    o.clock = &clock;
    o.aws = fake.Options();
    o.aws.max_attempts = 1;
    o.enhanced = [] { return false; };
    task = Task("cw", [this, o] { GetCloudWatchMetrics(out, Instance(), sub, feature, o); });
  }
  // One base tick at the clock's time, once the previous one has been taken.
  void Tick() {
    ASSERT_TRUE(testutil::WaitFor([&] { return sub->C()->Len() == 0; }, 10s));
    ticker->DeliverNow(clock.Now());
  }
  // The sample sent for a tick at t, if any. A sample of an earlier tick that arrives late (a
  // loaded machine) is not this tick's and is passed over.
  std::optional<metrics::Sample> SampleAt(TimePoint t) {
    clock.Set(t);
    while (out->TryRecv()) {
    }
    Tick();
    std::optional<metrics::Sample> got;
    testutil::WaitFor(
        [&] {
          while (auto s = out->TryRecv()) {
            if (s->Timestamp == ToTs(t)) got = std::move(s);
          }
          return got.has_value();
        },
        300ms);
    return got;
  }
  ~Collection() {
    ticker->Stop();
    if (task.Joinable()) task.Join();
    sub->Unsubscribe();
    ticker->RunDone()->Recv();
  }
};

TEST_F(Listing, ValuesAreResentEveryTickAndExpire360SecondsAfterTheirLastRefresh) {
  json scenario = {
      {"metrics", {Metric("CPUUtilization", "DBInstanceIdentifier", "docdb-1")}},
      {"datapoints",
       {{{"name", "CPUUtilization"},
         {"points",
          {{{"age_s", 60}, {"SampleCount", 5}, {"Sum", 50}, {"Minimum", 8}, {"Maximum", 12}}}}}}}};
  FakeAws fake(scenario);
  Collection c;
  c.Start(fake);
  // The first tick collects; the worker's answer lands in the pool, and a later tick sends it.
  // The clock stands still meanwhile, so the values are refreshed at exactly that time.
  const TimePoint refreshed = c.clock.Now();
  c.Tick();
  std::optional<metrics::Sample> s;
  // Each round sends another tick at the same clock time until the worker's values have reached
  // the pool; how many rounds that takes does not matter.
  ASSERT_TRUE(testutil::WaitFor([&] { return (s = c.SampleAt(refreshed)).has_value(); }, 20s));
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, ToTs(refreshed));
  // One metric with four statistics makes four points.
  EXPECT_EQ(s->Points.size(), 4u);
  EXPECT_EQ(s->Points.at("aws.aws_doc_db.cpu_utilization.max").Value, 12);
  EXPECT_TRUE(testutil::WaitFor([&] { return c.feature->Published().State == "Ok"; }, 10s));
  size_t stats_calls = 0;
  for (const auto& r : fake.Requests()) stats_calls += r["operation"] == "GetMetricStatistics";
  // However many ticks the wait above needed, they all carried the same time, so only the first
  // was due for a collection.
  EXPECT_EQ(stats_calls, 1u);

  // The statistics fail from now on: the last values go on until 360 s after their refresh.
  json failing = scenario;
  failing["faults"] = {{{"action", "GetMetricStatistics"},
                        {"status", 400},
                        {"code", "InvalidParameterValue"},
                        {"message", "x"}}};
  fake.SetScenario(failing);
  // 300 s later the next collection, less than two minutes after the first, is long due. The old
  // sum of 50 must still be sent, with the timestamp of the new tick.
  auto before = c.SampleAt(refreshed + 300s);  // a collection minute: its call fails
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Timestamp, ToTs(refreshed + 300s));
  EXPECT_EQ(before->Points.at("aws.aws_doc_db.cpu_utilization.sum").Value, 50);
  EXPECT_TRUE(c.SampleAt(refreshed + 359s).has_value());
  // The limit itself is already too late: values aged 359 s are sent, those aged 360 s are not.
  // The failed call did not renew them, and with no values left no sample is sent at all.
  EXPECT_FALSE(c.SampleAt(refreshed + 360s).has_value());
}

TEST_F(Listing, AFailedSetUpIsRetriedAfterSixtyTicks) {
  // With "times" at 1 the fault strikes the first listing only, so the retry can succeed.
  json scenario = {{"metrics", {Metric("CPUUtilization", "DBInstanceIdentifier", "docdb-1")}},
                   {"faults",
                    {{{"action", "ListMetrics"},
                      {"status", 400},
                      {"code", "AccessDenied"},
                      {"message", "not allowed"},
                      {"times", 1}}}}};
  FakeAws fake(scenario);
  Collection c;
  RecordOutcome(Error());  // whatever an earlier test left in the process-wide record
  testutil::LogCapture logs(log::INFO);
  c.Start(fake);
  // The single metric fits on one page, so one ListMetrics request equals one listing attempt.
  auto listings = [&] {
    size_t n = 0;
    for (const auto& r : fake.Requests()) n += r["operation"] == "ListMetrics";
    return n;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return listings() == 1; }, 20s));
  // The failure was recorded as a warning naming the cause.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return logs.Has("unable to read cloudwatch metrics: AccessDenied: not allowed"); },
      10s))
      << logs.Text();
  EXPECT_TRUE(logs.Has("[WARN] pid[")) << logs.Text();
  // The clock stands still during these ticks, so the retry has to be counted in ticks and not in
  // elapsed time.
  for (int i = 0; i < 59; ++i) c.Tick();
  // The count below means something only once the 59th tick has been taken from the queue.
  ASSERT_TRUE(testutil::WaitFor([&] { return c.sub->C()->Len() == 0; }, 10s));
  EXPECT_EQ(listings(), 1u);
  c.Tick();  // the 60th
  ASSERT_TRUE(testutil::WaitFor([&] { return listings() == 2; }, 20s));
}

}  // namespace
}  // namespace kx::collectors
