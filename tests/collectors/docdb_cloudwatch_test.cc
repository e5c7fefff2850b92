#include "collectors/docdb_cloudwatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/fake_aws_helper.h"
#include "collectors/cloudwatch.h"
#include "collectors/enhanced_monitoring.h"
#include "db/log_capture.h"
#include "proc/checkin_registry.h"
#include "testutil/testutil.h"

namespace kx::collectors {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using aws::testing::FakeAws;

const char* kInstanceHost = "docdb-1.c1abcdefghij.us-east-1.docdb.amazonaws.com";

json Scenario(bool with_metrics) {
  json s = {
      {"db_instances",
       {{{"DBInstanceIdentifier", "docdb-1"},
         {"DBInstanceClass", "db.r5.large"},
         {"Engine", "docdb"},
         {"EngineVersion", "5.0.0"}}}},
      {"metrics", json::array()},
      {"datapoints",
       {{{"name", "CPUUtilization"},
         {"points",
          {{{"age_s", 60}, {"SampleCount", 3}, {"Sum", 30}, {"Minimum", 5}, {"Maximum", 15}}}}}}}};
  if (with_metrics) {
    s["metrics"].push_back({{"namespace", "AWS/DocDB"},
                            {"name", "CPUUtilization"},
                            {"dimensions", {{"DBInstanceIdentifier", "docdb-1"}}}});
  }
  return s;
}

// The loop on a real base ticker, with the stand-in's environment.
struct Loop {
  explicit Loop(config::Switch enable, const std::string& host, const FakeAws& fake) {
    ResetCloudWatchMetricsCache();
    SetEnhancedMonitoring({});
    RecordOutcome(Error());
    feature->SetState(health::ServiceState::Initializing);
    CloudWatchLoopOptions o;
    o.enable = enable;
    o.record = {{"host", host}, {"port", "27017"}};
    o.base_ticker = ticker;
    o.out_samples = out;
    o.variables = vars;
    o.feature = feature;
    o.host_id = 42;
    o.aws = fake.Options();
    o.aws.max_attempts = 1;
    // Names outside the endpoint domain do not resolve.
    o.lookup = [](const std::string& name) -> std::variant<std::string, db::DNSError> {
      return db::DNSError{"no such host", name, false};
    };
    MonitorDocDBCloudWatch(std::move(o));
  }
  ~Loop() {
    ticker->Stop();
    ticker->FinishCh()->Recv();
    ResetCloudWatchMetricsCache();
  }
  bool Subscribed(const std::string& name) const {
    return ticker->DroppedDetails().count(name) > 0;
  }
  // Waits until initialisation is over (its subscription is gone).
  bool Initialised() const {
    return testutil::WaitFor([&] { return !Subscribed("CloudWatchInitialization"); }, 30s);
  }
  api::AgentFeature Feature() const { return feature->Published(); }

  TickerPtr ticker = Ticker::New(1s, 1s);
  ChanPtr<metrics::Sample> out = MakeChan<metrics::Sample>(400);
  VarsQueue vars = MakeChan<std::map<std::string, std::string>>(10);
  health::FeatureRegistry features;
  health::FeaturePtr feature = features.Register("CloudWatch Metrics", "CloudWatch");
};

std::string Checkin() {
  auto snap = proc::Snapshot();
  auto it = snap.find("GetCloudWatchMetrics");
  return it == snap.end() ? "" : it->second;
}

TEST(MonitorDocDBCloudWatch, AHostOutsideAwsIsUnsupportedAnErrorOnlyWhenRequired) {
  FakeAws fake(Scenario(true));
  {
    proc::Update("GetCloudWatchMetrics", "OK");  // whatever it was, "auto" leaves it alone
    Loop loop(config::Switch::kAuto, "db.example.com", fake);
    ASSERT_TRUE(loop.Initialised());
    EXPECT_EQ(loop.Feature().State, "Unsupported");
    EXPECT_EQ(loop.Feature().Severity, "info");
    EXPECT_EQ(loop.Feature().StateExtra, "");
    EXPECT_EQ(Checkin(), "OK");
    EXPECT_FALSE(loop.Subscribed("GetCloudWatchMetrics"));
  }
  {
    testutil::LogCapture logs(log::INFO);
    Loop loop(config::Switch::kOn, "db.example.com", fake);
    ASSERT_TRUE(loop.Initialised());
    const std::string text =
        "CloudWatch enabled but failed to initialize: host \"db.example.com\" in unrecognized "
        "domain";
    EXPECT_EQ(loop.Feature().State, "Unsupported");
    EXPECT_EQ(loop.Feature().Severity, "warn");
    EXPECT_EQ(loop.Feature().StateExtra, text);
    EXPECT_EQ(Checkin(), "Error");
    EXPECT_TRUE(logs.Has("[WARN] pid[")) << logs.Text();
    EXPECT_TRUE(logs.Has(text));
    EXPECT_FALSE(loop.Subscribed("GetCloudWatchMetrics"));
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(MonitorDocDBCloudWatch, AnEmptyMetricListNeverStartsCollection) {
  FakeAws fake(Scenario(false));
  const struct {
    config::Switch enable;
    const char* checkin;
    const char* state;
    const char* severity;
    const char* prefix;
  } cases[] = {
      {config::Switch::kOn, "Error", "Failed", "error", "CloudWatch enabled but unreachable: "},
      {config::Switch::kAuto, "Warn", "Failed", "warn", "CloudWatch unreachable: "},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs(log::INFO);
    Loop loop(c.enable, kInstanceHost, fake);
    ASSERT_TRUE(loop.Initialised());
    EXPECT_EQ(Checkin(), c.checkin);
    EXPECT_EQ(loop.Feature().State, c.state);
    EXPECT_EQ(loop.Feature().Severity, c.severity);
    EXPECT_EQ(loop.Feature().StateExtra.rfind(
                  std::string(c.prefix) + "metrics list empty\nEnv diagnostics: ", 0),
              0u)
        << loop.Feature().StateExtra;
    EXPECT_TRUE(logs.Has("DocDB instance docdb-1 at region us-east-1")) << logs.Text();
    EXPECT_TRUE(logs.Has(c.prefix));
    EXPECT_FALSE(loop.Subscribed("GetCloudWatchMetrics"));
  }
}

TEST(MonitorDocDBCloudWatch, AReachableInstanceStartsCollectionAndSamplesMakeTheFeatureOk) {
  FakeAws fake(Scenario(true));
  testutil::LogCapture logs(log::INFO);
  Loop loop(config::Switch::kOn, kInstanceHost, fake);
  ASSERT_TRUE(loop.Initialised());
  EXPECT_TRUE(logs.Has("CloudWatch connected; Env diagnostics: AWS_*_KEY set")) << logs.Text();
  EXPECT_TRUE(testutil::WaitFor([&] { return Checkin() == "Started"; }, 10s));
  auto vars = loop.vars->TryRecv();
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("awsRdsEnhancedMonitoring"), "OFF");
  std::optional<metrics::Sample> s;
  ASSERT_TRUE(testutil::WaitFor([&] { return (s = loop.out->TryRecv()).has_value(); }, 30s));
  EXPECT_EQ(s->Points.at("aws.aws_doc_db.cpu_utilization.max").Value, 15);
  EXPECT_TRUE(testutil::WaitFor([&] { return loop.Feature().State == "Ok"; }, 10s));
  // Shutdown: the collection ends with the ticker and reports it.
  loop.ticker->Stop();
  EXPECT_TRUE(testutil::WaitFor([&] { return Checkin() == "ExitedOK"; }, 10s)) << Checkin();
  EXPECT_TRUE(logs.Has("cloudwatch routines have finished"));
}

TEST(MonitorDocDBCloudWatch, ATransientErrorStillStartsCollectionWhichKeepsRetrying) {
  json s = Scenario(true);
  s["faults"] = {{{"action", "ListMetrics"},
                  {"status", 400},
                  {"code", "Throttling"},
                  {"message", "Rate exceeded"}}};
  FakeAws fake(s);
  testutil::LogCapture logs(log::INFO);
  Loop loop(config::Switch::kAuto, kInstanceHost, fake);
  ASSERT_TRUE(loop.Initialised());
  EXPECT_EQ(loop.Feature().State, "TemporaryFailure");
  EXPECT_EQ(loop.Feature().Severity, "warn");
  EXPECT_EQ(
      loop.Feature().StateExtra.rfind("transient error trying to list metrics: unable to read "
                                      "cloudwatch metrics: Throttling: Rate exceeded",
                                      0),
      0u);
  EXPECT_TRUE(logs.Has("CloudWatch non-fatal error, will keep retrying: transient error"));
  EXPECT_TRUE(testutil::WaitFor([&] { return loop.Subscribed("GetCloudWatchMetrics"); }, 10s));
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Has("starting cloudwatch routines"); }, 10s));
}

}  // namespace
}  // namespace kx::collectors
