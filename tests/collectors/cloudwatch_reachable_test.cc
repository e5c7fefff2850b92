/*
 * Checks what ExamineEnvVars reports about credential settings, and what CloudWatchReachable
 * returns, sends and logs. The first test passes environment maps and real temporary files in and
 * compares whole texts. The others start a FakeAws from the JSON built by Scenario(), describe the
 * target with Host(), and look at the returned code and message, the attribute map on the vars
 * channel and the captured log. The listing cache and the enhanced monitoring settings are
 * process-wide, so the Reachable fixture resets both around each test.
 */
#include "collectors/cloudwatch_reachable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/fake_aws_helper.h"
#include "collectors/cloudwatch.h"
#include "collectors/enhanced_monitoring.h"
#include "db/log_capture.h"
#include "testutil/testutil.h"

namespace kx::collectors {
namespace {

using json = nlohmann::json;
using aws::testing::FakeAws;
using Vars = std::map<std::string, std::string>;

// --- environment diagnostics ---------------------------------------------------------------------

TEST(ExamineEnvVars, ReportsPresenceOfEachSettingNeverItsValue) {
  // home_with gets a credentials file under .aws, home_without gets none, and root holds the
  // fallback file. Real paths are needed because the expected texts depend on whether a file
  // exists.
  testutil::TempDir home_with, home_without, root;
  std::filesystem::create_directories(home_with.path() + "/.aws");
  testutil::WriteFile(home_with.path() + "/.aws/credentials", "[default]\n");
  const std::string shared = home_with.path() + "/.aws/credentials";
  const std::string root_creds = root.File("credentials");
  testutil::WriteFile(root_creds, "[default]\n");
  const std::string h1 = home_with.path(), h0 = home_without.path();
  const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

  // The rows fix the precedence. With both keys missing only the access key is named.
  // AWS_SHARED_CREDENTIALS_FILE wins over HOME, whose missing file then goes unmentioned. A web
  // identity token file without AWS_ROLE_ARN is not reported at all. In the last row an empty
  // AWS_ACCESS_KEY_ID counts as not set.
  const struct {
    std::map<std::string, std::string> env;
    std::string root;  // the fallback credentials file
    std::string want;
    // True when the fallback file is expected to be put into AWS_SHARED_CREDENTIALS_FILE through
    // the setter.
    bool forced;
  } cases[] = {
      {{},
       "/nonexistent/credentials",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found",
       false},
      {{{"AWS_ACCESS_KEY", "AKID"}, {"AWS_SECRET_KEY", kSecret}, {"HOME", h0}},
       "",
       "AWS_*_KEY set; HOME is " + h0 + " but " + h0 + "/.aws/credentials does not exist",
       false},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"HOME", h1}},
       "",
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; using HOME for " + h1 + "/.aws/credentials",
       false},
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_SHARED_CREDENTIALS_FILE", shared},
        {"HOME", h0}},
       "",
       "AWS_*_KEY set; using AWS_SHARED_CREDENTIALS_FILE = " + shared,
       false},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/creds"}},
       "",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE /nonexistent/creds "
       "does not exist",
       false},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
        {"HOME", h1}},
       "",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; "
       "using HOME for " +
           h1 + "/.aws/credentials",
       false},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"}, {"HOME", h0}},
       "",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is " + h0 + " but " + h0 +
           "/.aws/credentials does not exist",
       false},
      {{{"USERPROFILE", h1}},
       "",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for " + h1 +
           "/.aws/credentials",
       false},
      {{{"USERPROFILE", h0}},
       "",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; USERPROFILE is " + h0 + " but " + h0 +
           "/.aws/credentials does not exist",
       false},
      {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       root_creds,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to " +
           root_creds,
       true},
  };
  for (const auto& c : cases) {
    // The setter writes into a map made anew for each row, not into the process environment, so
    // one row cannot change the outcome of the next. The empty Error it returns means success.
    std::map<std::string, std::string> set;
    auto setter = [&set](const std::string& k, const std::string& v) {
      set[k] = v;
      return Error();
    };
    // An empty root in the table is replaced by a path that does not exist, so those rows cannot
    // end up with the fallback file.
    const std::string got = ExamineEnvVars(aws::Env::FromMap(c.env), setter,
                                           c.root.empty() ? "/nonexistent/credentials" : c.root);
    EXPECT_EQ(got, c.want);
    // Checked apart from the exact text, so that an expected string edited to contain a key would
    // still fail here.
    EXPECT_EQ(got.find(kSecret), std::string::npos);
    EXPECT_EQ(got.find("AKID"), std::string::npos);
    if (c.forced) {
      // Comparing the whole map shows that this one variable was set and no other.
      EXPECT_EQ(set, (std::map<std::string, std::string>{{"AWS_SHARED_CREDENTIALS_FILE", c.root}}));
    } else {
      EXPECT_TRUE(set.empty()) << c.want;
    }
  }
  // A variable that cannot be set says why.
  auto refuse = [](const std::string&, const std::string&) {
    return Error("read-only environment");
  };
  // The environment is empty and the fallback file exists, so the setter is reached; its error
  // text must follow the path in the report.
  EXPECT_EQ(ExamineEnvVars(aws::Env::FromMap({}), refuse, root_creds),
            "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; could not set AWS_SHARED_CREDENTIALS_FILE "
            "to " +
                root_creds + ": read-only environment");
}

// --- reachability and attributes, against fake-aws -----------------------------------------------

const char* kArn = "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABC";

// Each entry is a different variant: docdb-1 has an interval, an ARN and a class padded with
// spaces; docdb-off has an ARN but interval 0 and no engine version; docdb-noarn has interval 5
// but no ARN. Passing false empties the metrics and keeps the RDS descriptions, so the two
// services can be tested apart.
json Scenario(bool with_metrics = true) {
  json s = {{"db_instances",
             {{{"DBInstanceIdentifier", "docdb-1"},
               {"DBInstanceClass", " db.r5.large "},
               {"Engine", "docdb"},
               {"EngineVersion", "5.0.0"},
               {"MonitoringInterval", 60},
               {"EnhancedMonitoringResourceArn", kArn}},
              {{"DBInstanceIdentifier", "docdb-off"},
               {"DBInstanceClass", "db.t3.medium"},
               {"Engine", "docdb"},
               {"MonitoringInterval", 0},
               {"EnhancedMonitoringResourceArn", kArn}},
              {{"DBInstanceIdentifier", "docdb-noarn"},
               {"DBInstanceClass", "db.t3.medium"},
               {"Engine", "docdb"},
               {"EngineVersion", "4.0.0"},
               {"MonitoringInterval", 5}}}},
            {"db_clusters",
             {{{"DBClusterIdentifier", "docdb-cluster"},
               {"Engine", "docdb"},
               {"EngineVersion", "5.0.0"},
               {"MultiAZ", true}}}}};
  s["metrics"] = json::array();
  if (with_metrics) {
    // The listing is asked for by dimension, so each instance needs a metric under its own
    // identifier, and the cluster one under DBClusterIdentifier.
    for (const char* id : {"docdb-1", "docdb-off", "docdb-noarn"}) {
      s["metrics"].push_back({{"namespace", "AWS/DocDB"},
                              {"name", "CPUUtilization"},
                              {"dimensions", {{"DBInstanceIdentifier", id}}}});
    }
    s["metrics"].push_back({{"namespace", "AWS/DocDB"},
                            {"name", "VolumeBytesUsed"},
                            {"dimensions", {{"DBClusterIdentifier", "docdb-cluster"}}}});
  }
  return s;
}

db::AWSHostInfo Host(const std::string& id, bool cluster = false) {
  return {"", "us-east-1", id, "", "AWS/DocDB", cluster};
}

class Reachable : public ::testing::Test {
 protected:
  // Clearing before the test removes what other tests in the process left behind; clearing again
  // afterwards keeps this test's listing and settings from reaching the next one.
  void SetUp() override {
    ResetCloudWatchMetricsCache();
    SetEnhancedMonitoring({});
  }
  void TearDown() override {
    ResetCloudWatchMetricsCache();
    SetEnhancedMonitoring({});
  }
  // The room for ten maps lets CloudWatchReachable send on the test's own thread with no receiver
  // waiting; the tests look with TryRecv once the call has returned.
  ChanPtr<Vars> vars = MakeChan<Vars>(10);
};

TEST_F(Reachable, AnInstanceWithEnhancedMonitoringIsReachableAndDescribed) {
  FakeAws fake(Scenario());
  testutil::LogCapture logs(log::INFO);
  Reachability r = CloudWatchReachable(Host("docdb-1"), vars, fake.Options());
  EXPECT_EQ(r.code, kCloudWatchReachable);
  // HOME comes from the fake's options and points at its own directory, so the text does not
  // depend on the machine running the test.
  EXPECT_EQ(r.message, "Env diagnostics: AWS_*_KEY set; HOME is " + fake.dir().path() + " but " +
                           fake.dir().path() + "/.aws/credentials does not exist");
  auto v = vars->TryRecv();
  ASSERT_TRUE(v);
  // The class has lost the spaces it carries in the scenario, and the 60 comes from
  // MonitoringInterval.
  EXPECT_EQ(*v, (Vars{{"awsRdsInstanceType", "db.r5.large"},
                      {"awsRdsEnhancedMonitoring", "ON [60 secs]"}}));
  EXPECT_TRUE(
      logs.Has("AWS RDS docdb 5.0.0; instance type db.r5.large; enhanced monitoring ON [60 secs]"))
      << logs.Text();
  EnhancedMonitoringSettings em = GetEnhancedMonitoring();
  EXPECT_EQ(em.interval_s, 60);
  // The stream name is the end of kArn, after "log-stream:".
  EXPECT_EQ(em.log_stream, "db-ABC");
  EXPECT_EQ(logs.Text().find(aws::testing::kSecretKey), std::string::npos);
}

TEST_F(Reachable, EnhancedMonitoringIsOffWithoutAnIntervalOrAStream) {
  FakeAws fake(Scenario());
  // Enhanced monitoring needs both an interval above zero and a stream: the first row lacks the
  // interval, the second the ARN. The first also lacks an engine version, and the log then says
  // "unknown" although the engine is given.
  const struct {
    const char* id;
    const char* log;
  } cases[] = {
      {"docdb-off", "AWS RDS unknown; instance type db.t3.medium; enhanced monitoring OFF"},
      {"docdb-noarn", "AWS RDS docdb 4.0.0; instance type db.t3.medium; enhanced monitoring OFF"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that the empty stream checked at the end is not judged on settings
    // kept from an earlier row.
    SetEnhancedMonitoring({});
    testutil::LogCapture logs(log::INFO);
    EXPECT_EQ(CloudWatchReachable(Host(c.id), vars, fake.Options()).code, kCloudWatchReachable);
    auto v = vars->TryRecv();
    ASSERT_TRUE(v) << c.id;
    EXPECT_EQ(v->at("awsRdsEnhancedMonitoring"), "OFF");
    EXPECT_EQ(v->at("awsRdsInstanceType"), "db.t3.medium");
    EXPECT_TRUE(logs.Has(c.log)) << logs.Text();
    EXPECT_TRUE(GetEnhancedMonitoring().log_stream.empty());
  }
}

TEST_F(Reachable, AClusterSendsNoInstanceTypeAndOff) {
  FakeAws fake(Scenario());
  testutil::LogCapture logs(log::INFO);
  EXPECT_EQ(CloudWatchReachable(Host("docdb-cluster", true), vars, fake.Options()).code,
            kCloudWatchReachable);
  auto v = vars->TryRecv();
  ASSERT_TRUE(v);
  // Both keys are sent even for a cluster, with an empty type rather than a missing entry.
  EXPECT_EQ(*v, (Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}));
  // The newline in the searched text proves that no instance type or monitoring state follows
  // "cluster".
  EXPECT_TRUE(logs.Has("AWS RDS docdb 5.0.0 MultiAZ cluster\n")) << logs.Text();
  json reqs = fake.Requests();
  // The metrics are listed first and RDS is asked afterwards, so the describe call is the last
  // request recorded.
  EXPECT_EQ(reqs.back()["operation"], "DescribeDBClusters");
  EXPECT_EQ(reqs.back()["params"]["DBClusterIdentifier"], "docdb-cluster");
}

TEST_F(Reachable, AnRdsFailureOnlyLosesTheAttributes) {
  json s = Scenario();
  // docdb-gone has a metric but no RDS description: the listing succeeds, the describe call fails,
  // and the result must still be reachable.
  s["metrics"].push_back({{"namespace", "AWS/DocDB"},
                          {"name", "CPUUtilization"},
                          {"dimensions", {{"DBInstanceIdentifier", "docdb-gone"}}}});
  FakeAws fake(s);
  testutil::LogCapture logs(log::INFO);
  EXPECT_EQ(CloudWatchReachable(Host("docdb-gone"), vars, fake.Options()).code,
            kCloudWatchReachable);
  EXPECT_FALSE(vars->TryRecv());
  EXPECT_TRUE(logs.Has("DescribeDBInstances[docdb-gone] failed [res len 0]: DBInstanceNotFound: "))
      << logs.Text();
}

TEST_F(Reachable, NoMetricIsUnreachable) {
  FakeAws fake(Scenario(false));
  Reachability r = CloudWatchReachable(Host("docdb-1"), vars, fake.Options());
  EXPECT_EQ(r.code, kCloudWatchUnreachable);
  // rfind with position 0 tests for a prefix; the rest of the message holds a path that differs
  // from run to run.
  EXPECT_EQ(r.message.rfind("metrics list empty\nEnv diagnostics: AWS_*_KEY set; HOME is ", 0), 0u)
      << r.message;
  EXPECT_FALSE(vars->TryRecv());  // RDS is not asked
}

TEST_F(Reachable, AFailedListingIsTransientAndListedAgainLater) {
  json s = Scenario();
  // Only ListMetrics is made to fail, and its message ends in a space that stays inside the error
  // text, just before the status line.
  s["faults"] = {{{"action", "ListMetrics"},
                  {"status", 403},
                  {"code", "AccessDenied"},
                  {"message", "User is not authorized to perform: cloudwatch:ListMetrics "}}};
  FakeAws fake(s);
  aws::ContextOptions o = fake.Options();
  Reachability r = CloudWatchReachable(Host("docdb-1"), vars, o);
  // A refused listing gets a code of its own, apart from the unreachable one used when the listing
  // works but is empty.
  EXPECT_EQ(r.code, kCloudWatchTransientError);
  EXPECT_EQ(r.message.rfind("transient error trying to list metrics: unable to read cloudwatch "
                            "metrics: AccessDenied: User is not authorized to perform: "
                            "cloudwatch:ListMetrics \n\tstatus code: 403, request id: fake-",
                            0),
            0u)
      << r.message;
  // The error text's surrounding white space is trimmed before the diagnostics.
  EXPECT_NE(r.message.find("\nEnv diagnostics: AWS_*_KEY set"), std::string::npos);
  // The same fake answers without the fault. A second call that succeeds shows that the failure
  // was not kept in the cache.
  fake.SetScenario(Scenario());
  EXPECT_EQ(CloudWatchReachable(Host("docdb-1"), vars, o).code, kCloudWatchReachable);
}

}  // namespace
}  // namespace kx::collectors
