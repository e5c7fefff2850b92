// The service clients against fake-aws, which checks every signature: request bytes, reply
// parsing with paging, service errors, retries on a manual clock, clock-skew correction, expired
// tokens, and replies that are not what they should be.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "aws/cloudwatch.h"
#include "aws/logs.h"
#include "aws/rds.h"
#include "aws/ssm.h"
#include "aws/timefmt.h"
#include "fake_aws_helper.h"

namespace kx::aws {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAws;

ContextPtr MustContext(ContextOptions o) {
  auto c = Context::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// The recorded requests for one operation.
std::vector<json> Ops(const FakeAws& fake, const std::string& op) {
  std::vector<json> out;
  for (const auto& r : fake.Requests()) {
    if (r.value("operation", "") == op) out.push_back(r);
  }
  return out;
}

json MetricJson(const std::string& name, const std::string& instance) {
  return {{"namespace", "AWS/DocDB"},
          {"name", name},
          {"dimensions", {{"DBInstanceIdentifier", instance}}}};
}

TEST(CloudWatchClientTest, ListMetricsFollowsPagesWithSignedRequests) {
  json s;
  s["metrics"] = {
      MetricJson("CPUUtilization", "docdb-1"), MetricJson("FreeableMemory", "docdb-1"),
      MetricJson("ReadIOPS", "docdb-1"),       MetricJson("CPUUtilization", "other"),
      MetricJson("WriteIOPS", "docdb-1"),      MetricJson("DatabaseConnections", "docdb-1")};
  s["metrics_page_size"] = 2;
  FakeAws fake(s);
  CloudWatchClient cw(MustContext(fake.Options()));
  ListMetricsInput in;
  in.metric_namespace = "AWS/DocDB";
  in.dimensions = {{"DBInstanceIdentifier", std::string("docdb-1")}};
  std::vector<std::string> names;
  int pages = 0;
  do {
    auto page = cw.ListMetrics(in);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    ++pages;
    for (const Metric& m : page->metrics) {
      names.push_back(m.metric_name);
      ASSERT_EQ(m.dimensions.size(), 1u);
      EXPECT_EQ(m.dimensions[0].value, "docdb-1");
      EXPECT_EQ(m.metric_namespace, "AWS/DocDB");
    }
    in.next_token = page->next_token;
  } while (!in.next_token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"CPUUtilization", "FreeableMemory", "ReadIOPS",
                                             "WriteIOPS", "DatabaseConnections"}));
  auto reqs = Ops(fake, "ListMetrics");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_TRUE(r["verified"].get<bool>()) << r.dump();
  EXPECT_EQ(reqs[1]["params"]["NextToken"], "tok-2");
  EXPECT_EQ(reqs[0]["params"]["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(
      ListMetricsBody(ListMetricsInput{"AWS/DocDB", "", {{"DBClusterIdentifier", "c 1"}}, ""}),
      "Action=ListMetrics&Version=2010-08-01&Namespace=AWS%2FDocDB&Dimensions.member.1.Name="
      "DBClusterIdentifier&Dimensions.member.1.Value=c%201");
}

TEST(CloudWatchClientTest, GetMetricStatisticsReadsTheDatapoints) {
  json s;
  s["datapoints"] = {{{"name", "CPUUtilization"},
                      {"dimensions", {{"DBInstanceIdentifier", "docdb-1"}}},
                      {"points",
                       {{{"age_s", 120},
                         {"SampleCount", 5},
                         {"Sum", 12.5},
                         {"Minimum", 1},
                         {"Maximum", 4.25},
                         {"Average", 2.5},
                         {"Unit", "Percent"}},
                        {{"age_s", 60}, {"SampleCount", 6}, {"Maximum", 9}},
                        {{"age_s", 7200}, {"SampleCount", 1}}}}}};
  FakeAws fake(s);
  CloudWatchClient cw(MustContext(fake.Options()));
  GetMetricStatisticsInput in;
  in.metric_namespace = "AWS/DocDB";
  in.metric_name = "CPUUtilization";
  in.dimensions = {{"DBInstanceIdentifier", "docdb-1"}};
  in.end_time = Clock::Real().Now();
  in.start_time = in.end_time - 600s;
  in.period_seconds = 60;
  in.statistics = {"SampleCount", "Sum", "Minimum", "Maximum"};
  auto out = cw.GetMetricStatistics(in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->datapoints.size(), 2u);  // the two-hour-old point is outside the window
  const Datapoint& a = out->datapoints[0];
  EXPECT_EQ(a.sample_count, 5);
  EXPECT_EQ(a.sum, 12.5);
  EXPECT_EQ(a.minimum, 1);
  EXPECT_EQ(a.maximum, 4.25);
  EXPECT_FALSE(a.average.has_value());  // not asked for
  EXPECT_EQ(a.unit, "Percent");
  ASSERT_TRUE(a.timestamp.has_value());
  EXPECT_FALSE(out->datapoints[1].sum.has_value());
  EXPECT_LT(*a.timestamp, *out->datapoints[1].timestamp);
  auto reqs = Ops(fake, "GetMetricStatistics");
  ASSERT_EQ(reqs.size(), 1u);
  const json& p = reqs[0]["params"];
  EXPECT_EQ(p["Period"], "60");
  EXPECT_EQ(p["Statistics.member.4"], "Maximum");
  EXPECT_EQ(p["StartTime"], FormatIso8601(in.start_time));
  EXPECT_TRUE(reqs[0]["verified"].get<bool>());
}

TEST(RdsClientTest, DescribeInstancesAndClusters) {
  json s;
  s["rds_page_size"] = 1;
  s["db_instances"] = {{{"DBInstanceIdentifier", "docdb-1"},
                        {"DBInstanceClass", " db.r5.large "},
                        {"Engine", "docdb"},
                        {"EngineVersion", "5.0.0"},
                        {"MonitoringInterval", 60},
                        {"EnhancedMonitoringResourceArn",
                         "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:db-ABC"},
                        {"Endpoint", {{"Address", "docdb-1.x"}, {"Port", 27017}}}},
                       {{"DBInstanceIdentifier", "docdb-2"}, {"DBInstanceClass", "db.t3.medium"}}};
  s["db_clusters"] = {{{"DBClusterIdentifier", "cluster-1"},
                       {"Engine", "docdb"},
                       {"EngineVersion", "4.0.0"},
                       {"MultiAZ", true}}};
  FakeAws fake(s);
  RdsClient rds(MustContext(fake.Options()));
  auto one = rds.DescribeDBInstances("docdb-1");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  const DBInstance& d = (*one)[0];
  EXPECT_EQ(d.db_instance_class, " db.r5.large ");
  EXPECT_EQ(d.engine_version, "5.0.0");
  EXPECT_EQ(d.monitoring_interval, 60);
  EXPECT_EQ(d.enhanced_monitoring_resource_arn,
            "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:db-ABC");
  EXPECT_EQ(d.fields.at("Engine"), "docdb");
  EXPECT_EQ(d.fields.count("Endpoint"), 0u);  // not a scalar
  // Every page is read.
  auto all = rds.DescribeDBInstances("");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].db_instance_identifier, "docdb-2");
  EXPECT_FALSE((*all)[1].monitoring_interval.has_value());
  auto reqs = Ops(fake, "DescribeDBInstances");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["params"]["Marker"], "1");
  // A missing instance is the service's error.
  auto missing = rds.DescribeDBInstances("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), "DBInstanceNotFound");
  EXPECT_EQ(missing.error().Message().rfind("DBInstanceNotFound: DBInstance nope not found.\n\t"
                                            "status code: 404, request id: fake-",
                                            0),
            0u)
      << missing.error().Message();
  EXPECT_EQ(missing.error().Code(), 404);
  auto clusters = rds.DescribeDBClusters("cluster-1");
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  ASSERT_EQ(clusters->size(), 1u);
  EXPECT_TRUE((*clusters)[0].multi_az);
  EXPECT_EQ((*clusters)[0].engine_version, "4.0.0");
}

TEST(LogsClientTest, GetLogEventsNewestFirstWindow) {
  json s;
  s["log_events"] = {{"RDSOSMetrics/db-ABC",
                      {{{"age_s", 30}, {"message", "{\"old\":1}"}},
                       {{"age_s", 5}, {"message", "{\"new\":1}"}},
                       {{"age_s", 900}, {"message", "{\"ancient\":1}"}}}}};
  FakeAws fake(s);
  LogsClient logs(MustContext(fake.Options()));
  GetLogEventsInput in;
  in.log_group_name = "RDSOSMetrics";
  in.log_stream_name = "db-ABC";
  in.limit = 1;
  in.start_from_head = false;
  in.start_time = UnixNanos(Clock::Real().Now() - 60s) / 1000000;
  auto out = logs.GetLogEvents(in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(out->events[0].message, "{\"new\":1}");
  ASSERT_TRUE(out->events[0].timestamp.has_value());
  auto reqs = Ops(fake, "GetLogEvents");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["verified"].get<bool>());
  EXPECT_EQ(reqs[0]["headers"]["X-Amz-Target"], "Logs_20140328.GetLogEvents");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/x-amz-json-1.1");
  EXPECT_EQ(reqs[0]["params"]["startFromHead"], false);
  EXPECT_EQ(reqs[0]["params"]["limit"], 1);
  in.log_stream_name = "db-XYZ";
  auto missing = logs.GetLogEvents(in);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), "ResourceNotFoundException");
}

TEST(SsmClientTest, ParametersByPathWithPagesAndDecryption) {
  json s;
  s["parameters_page_size"] = 2;
  s["parameters"] = {
      {{"name", "/kx/api-token"}, {"value", "s3cure-t0ken"}, {"type", "SecureString"}},
      {{"name", "/kx/host-id"}, {"value", "42"}},
      {{"name", "/kx/log-level"}, {"value", "6"}},
      {{"name", "/kx/deeper/x"}, {"value", "no"}},
      {{"name", "/other/y"}, {"value", "no"}}};
  FakeAws fake(s);
  SsmClient ssm(MustContext(fake.Options()));
  for (bool decrypt : {true, false}) {
    GetParametersByPathInput in;
    in.path = "/kx/";
    in.with_decryption = decrypt;
    std::map<std::string, std::string> got;
    int pages = 0;
    do {
      auto out = ssm.GetParametersByPath(in);
      ASSERT_TRUE(out.ok()) << out.error().Message();
      ASSERT_TRUE(out->has_value());
      ++pages;
      for (const SsmParameter& p : (*out)->parameters) got[*p.name] = p.value.value_or("");
      in.next_token = (*out)->next_token.value_or("");
    } while (!in.next_token.empty());
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got["/kx/host-id"], "42");
    if (decrypt) {
      EXPECT_EQ(got["/kx/api-token"], "s3cure-t0ken");
    } else {
      EXPECT_NE(got["/kx/api-token"], "s3cure-t0ken");
    }
  }
  auto reqs = Ops(fake, "GetParametersByPath");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["params"],
            json::parse(R"({"Path":"/kx/","Recursive":false,"WithDecryption":true})"));
  EXPECT_EQ(reqs[1]["params"]["NextToken"], "tok-2");
  EXPECT_EQ(reqs[0]["headers"]["X-Amz-Target"], "AmazonSSM.GetParametersByPath");
  for (const auto& r : reqs) EXPECT_TRUE(r["verified"].get<bool>());
}

// Signature failures as AWS answers them.
TEST(SignatureCheckTest, BadKeysAreRefused) {
  json s;
  s["credentials"] = {
      {{"access_key_id", testing::kAccessKey}, {"secret_access_key", testing::kSecretKey}},
      {{"access_key_id", "ASIATEMP"},
       {"secret_access_key", "temp-secret"},
       {"session_token", "temp-token"},
       {"expires", "2001-01-01T00:00:00Z"}},
      {{"access_key_id", "ASIAGOOD"},
       {"secret_access_key", "good-secret"},
       {"session_token", "good-token"}}};
  s["metrics"] = {MetricJson("CPUUtilization", "docdb-1")};
  FakeAws fake(s);
  struct Case {
    Credentials creds;
    std::string code;  // "" : accepted
  };
  const Case cases[] = {
      {{testing::kAccessKey, testing::kSecretKey, "", std::nullopt, "t"}, ""},
      {{testing::kAccessKey, "wrong-secret", "", std::nullopt, "t"}, "SignatureDoesNotMatch"},
      {{"AKIDUNKNOWN", testing::kSecretKey, "", std::nullopt, "t"}, "InvalidClientTokenId"},
      {{"ASIAGOOD", "good-secret", "good-token", std::nullopt, "t"}, ""},
      {{"ASIAGOOD", "good-secret", "", std::nullopt, "t"}, "InvalidClientTokenId"},
      {{"ASIATEMP", "temp-secret", "temp-token", std::nullopt, "t"}, "ExpiredToken"},
  };
  for (const Case& c : cases) {
    ContextOptions o = fake.Options();
    o.credentials = std::make_shared<StaticProvider>(c.creds);
    CloudWatchClient cw(MustContext(o));
    auto r = cw.ListMetrics({});
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << c.creds.access_key_id << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.creds.access_key_id;
      EXPECT_EQ(ErrorCode(r.error()), c.code) << r.error().Message();
    }
  }
  // The JSON protocol names the same failures its own way.
  ContextOptions o = fake.Options();
  o.credentials = std::make_shared<StaticProvider>(
      Credentials{testing::kAccessKey, "wrong-secret", "", std::nullopt, "t"});
  auto r = SsmClient(MustContext(o)).GetParametersByPath({"/kx/", false, true, {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "InvalidSignatureException");
}

class RetryTest : public ::testing::Test {
 protected:
  ContextPtr ManualContext(const FakeAws& fake) {
    ContextOptions o = fake.Options();
    o.clock = &clock_;
    o.random = [] { return 0.5; };
    return MustContext(o);
  }
  // Runs call on another task, moving the clock over each back-off; returns the waits seen.
  template <typename F>
  std::vector<Duration> RunWithBackoffs(F call) {
    std::atomic<bool> done{false};
    auto fut = std::async(std::launch::async, [&] {
      call();
      done = true;
    });
    std::vector<Duration> waits;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      auto next = clock_.NextDeadline();
      if (!next) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // A request's own time-out waits too; a back-off is the only wait shorter than it.
      const Duration d = *next - clock_.Now();
      // A deadline already reached belongs to a wait that is just waking up.
      if (d > Duration(0) && d < 30s) {
        waits.push_back(d);
        clock_.Advance(d);
      }
      std::this_thread::sleep_for(1ms);
    }
    fut.get();
    return waits;
  }
  ManualClock clock_{Clock::Real().Now()};
};

TEST_F(RetryTest, ThrottlingIsRetriedWithExponentialBackoff) {
  json s;
  s["metrics"] = {MetricJson("CPUUtilization", "docdb-1")};
  s["faults"] = {{{"action", "ListMetrics"},
                  {"status", 400},
                  {"code", "Throttling"},
                  {"message", "Rate exceeded"},
                  {"times", 2}}};
  FakeAws fake(s);
  ContextPtr ctx = ManualContext(fake);
  Result<ListMetricsPage> r = Error("not run");
  auto waits = RunWithBackoffs([&] { r = CloudWatchClient(ctx).ListMetrics({}); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->metrics.size(), 1u);
  // Jitter 0.5 of 1 s, then of 2 s.
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s}));
  EXPECT_EQ(Ops(fake, "ListMetrics").size(), 3u);

  // Three throttles in a row: the third attempt's error comes back, nothing more is sent.
  fake.SetScenario({{"faults",
                     {{{"action", "*"},
                       {"status", 400},
                       {"code", "ThrottlingException"},
                       {"message", "slow down"}}}}});
  fake.ClearRequests();
  auto waits2 = RunWithBackoffs([&] { r = CloudWatchClient(ctx).ListMetrics({}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "ThrottlingException");
  EXPECT_EQ(waits2.size(), 2u);
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(RetryTest, ServerErrorsAndTransportFailuresAreRetriedClientErrorsAreNot) {
  json s;
  s["metrics"] = {MetricJson("CPUUtilization", "docdb-1")};
  s["faults"] = {{{"action", "ListMetrics"},
                  {"status", 503},
                  {"code", "ServiceUnavailable"},
                  {"message", "try later"},
                  {"times", 1}},
                 {{"action", "GetMetricStatistics"},
                  {"status", 400},
                  {"code", "InvalidParameterValue"},
                  {"message", "bad"},
                  {"times", 1}}};
  FakeAws fake(s);
  ContextPtr ctx = ManualContext(fake);
  Result<ListMetricsPage> r = Error("not run");
  EXPECT_EQ(RunWithBackoffs([&] { r = CloudWatchClient(ctx).ListMetrics({}); }).size(), 1u);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  Result<GetMetricStatisticsOutput> g = Error("not run");
  GetMetricStatisticsInput in{"AWS/DocDB", "CPUUtilization", {}, clock_.Now() - 600s, clock_.Now(),
                              60,          {"Sum"},          ""};
  EXPECT_TRUE(RunWithBackoffs([&] { g = CloudWatchClient(ctx).GetMetricStatistics(in); }).empty());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(ErrorCode(g.error()), "InvalidParameterValue");

  // Nobody listens: three attempts, then the transport's error.
  ContextOptions o = fake.Options(
      {{"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(testutil::FreeTcpPort())}});
  o.clock = &clock_;
  o.random = [] { return 0.25; };
  ContextPtr dead = MustContext(o);
  auto waits = RunWithBackoffs([&] { r = CloudWatchClient(dead).ListMetrics({}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "RequestError");
  EXPECT_EQ(waits, (std::vector<Duration>{250ms, 500ms}));
  EXPECT_EQ(dead->RequestsSent(), 3u);
}

TEST(ClockSkewTest, ASkewedClockIsCorrectedFromTheReply) {
  json s;
  s["metrics"] = {MetricJson("CPUUtilization", "docdb-1")};
  s["clock_offset_s"] = 3600;  // the service's clock is an hour ahead of ours
  FakeAws fake(s);
  ContextPtr ctx = MustContext(fake.Options());
  auto r = CloudWatchClient(ctx).ListMetrics({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = Ops(fake, "ListMetrics");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["error"], "SignatureDoesNotMatch");
  EXPECT_TRUE(reqs[1]["verified"].get<bool>());
  EXPECT_GT(ctx->ClockSkew(), 3590s);
  EXPECT_LT(ctx->ClockSkew(), 3610s);
  // Later requests are signed with the corrected time from the start.
  fake.ClearRequests();
  ASSERT_TRUE(CloudWatchClient(ctx).ListMetrics({}).ok());
  EXPECT_EQ(Ops(fake, "ListMetrics").size(), 1u);
}

// Hands out the queued credentials one after the other.
class SequenceProvider : public CredentialsProvider {
 public:
  explicit SequenceProvider(std::vector<Credentials> c) : creds_(std::move(c)) {}
  std::string Name() const override { return "SequenceProvider"; }
  Result<Credentials> Retrieve() override { return creds_[std::min(next_++, creds_.size() - 1)]; }
  size_t next_ = 0;

 private:
  std::vector<Credentials> creds_;
};

TEST(ExpiredTokenTest, AnExpiredTokenIsFetchedAnewOnce) {
  json s;
  s["metrics"] = {MetricJson("CPUUtilization", "docdb-1")};
  s["credentials"] = {
      {{"access_key_id", "ASIAOLD"},
       {"secret_access_key", "old"},
       {"session_token", "old-token"},
       {"expires", "2001-01-01T00:00:00Z"}},
      {{"access_key_id", "ASIANEW"}, {"secret_access_key", "new"}, {"session_token", "new-token"}}};
  FakeAws fake(s);
  ManualClock clock(Clock::Real().Now());
  auto seq = std::make_shared<SequenceProvider>(
      std::vector<Credentials>{{"ASIAOLD", "old", "old-token", clock.Now() + 1h, "seq"},
                               {"ASIANEW", "new", "new-token", clock.Now() + 1h, "seq"}});
  ContextOptions o = fake.Options();
  o.credentials = std::make_shared<CachingProvider>(seq, clock);
  ContextPtr ctx = MustContext(o);
  auto r = CloudWatchClient(ctx).ListMetrics({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(seq->next_, 2u);
  auto reqs = Ops(fake, "ListMetrics");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["error"], "ExpiredToken");
  EXPECT_EQ(reqs[1]["access_key_id"], "ASIANEW");
}

TEST(BadReplyTest, MalformedTruncatedHugeAndMistypedReplies) {
  struct Case {
    json fault;
    std::string error_start;
  };
  const Case cases[] = {
      {{{"status", 200},
        {"body", "<html><body>captive portal</body></html>"},
        {"content_type", "text/html"}},
       "SerializationError: unexpected content type \"text/html\" in the reply to ListMetrics"},
      {{{"status", 200},
        {"body", "<ListMetricsResponse><ListMetricsResult><Metrics><member>"},
        {"content_type", "text/xml"}},
       "SerializationError: failed to decode the XML reply to ListMetrics"},
      {{{"status", 200}, {"body", "<Other/>"}, {"content_type", "text/xml"}},
       "SerializationError: the reply to ListMetrics has no ListMetricsResult"},
      {{{"status", 200}, {"body", ""}, {"content_type", "text/xml"}},
       "SerializationError: failed to decode the XML reply to ListMetrics"},
      {{{"status", 200}, {"body", "<a>"}, {"body_size", 17 << 20}, {"content_type", "text/xml"}},
       "RequestError: send request failed: "},
      {{{"status", 400}, {"body", "not xml at all"}, {"content_type", "text/plain"}},
       "UnknownError: the reply 400 Bad Request has no readable error"},
  };
  FakeAws fake;
  CloudWatchClient cw(MustContext(fake.Options()));
  for (const Case& c : cases) {
    json f = c.fault;
    f["action"] = "ListMetrics";
    fake.SetScenario({{"faults", {f}}});
    auto r = cw.ListMetrics({});
    ASSERT_FALSE(r.ok()) << c.error_start;
    EXPECT_EQ(r.error().Message().rfind(c.error_start, 0), 0u) << r.error().Message();
  }
  // The JSON side: a reply that is not JSON, and one that is not an object.
  SsmClient ssm(MustContext(fake.Options()));
  for (const char* body : {"{\"Parameters\": [", "[1,2]"}) {
    fake.SetScenario({{"faults",
                       {{{"action", "GetParametersByPath"},
                         {"status", 200},
                         {"body", body},
                         {"content_type", "application/x-amz-json-1.1"}}}}});
    auto r = ssm.GetParametersByPath({"/kx/", false, true, {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorCode(r.error()), "SerializationError") << r.error().Message();
  }
}

}  // namespace
}  // namespace kx::aws
