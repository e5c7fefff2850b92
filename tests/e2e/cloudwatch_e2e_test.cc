// The real binary against fake-docdb, fake-aws, fake-api and aggr-dump: the instance's CloudWatch
// statistics and its enhanced-monitoring readings at the aggregator, its RDS attributes at the
// service, and throttling that the agent rides out.
//
// The agent learns which DocumentDB instance it watches from the host name it connects to, so the
// connection must name an endpoint of the DocumentDB domain while reaching the stand-in on
// 127.0.0.1. The agent runs in a private mount namespace (unshare -m) in which a hosts file of the
// test's own, bind-mounted over /etc/hosts, maps that name to 127.0.0.1: the machine's resolver
// configuration stays untouched and the agent has no switch for it. Where namespaces are not
// allowed (not root), these tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "aws/fake_aws_helper.h"
#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::ChildProcess;

const char* kInstanceHost = "docdb-1.c1abcdefghij.us-east-1.docdb.amazonaws.com";
const char* kClusterHost = "docdb-cluster.cluster-c1abcdefghij.us-east-1.docdb.amazonaws.com";
const char* kStream = "RDSOSMetrics/db-ABCDEFGHIJKLMNOPQRSTUVWXY1";

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

json DocdbScenario() {
  std::ifstream f(testutil::SourceDir() + "/tools/fake-aws/scenarios/docdb.json");
  return json::parse(f);
}

// A hosts file naming host as 127.0.0.1, next to the machine's own entries.
std::string HostsFile(const testutil::TempDir& dir, const std::string& host) {
  const std::string path = dir.File("hosts");
  testutil::WriteFile(path, testutil::ReadFile("/etc/hosts") + "\n127.0.0.1 " + host + "\n");
  return path;
}

// The program name found on PATH; "" when it is not there.
std::string Which(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// argv run with hosts bind-mounted over /etc/hosts in a mount namespace of its own.
std::vector<std::string> WithHosts(const std::string& hosts, std::vector<std::string> argv) {
  std::vector<std::string> out = {Which("unshare"),
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                  hosts};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool PrivateHostsWork() {
  if (Which("unshare").empty() || Which("getent").empty()) return false;
  testutil::TempDir dir;
  ChildProcess probe(
      WithHosts(HostsFile(dir, kInstanceHost), {Which("getent"), "hosts", kInstanceHost}));
  auto st = probe.Wait(10s);
  return st && testutil::ExitCode(*st) == 0 &&
         probe.Stdout().find("127.0.0.1") != std::string::npos;
}

// The merged bodies of every "PUT /hosts/42/variables" the service received.
std::map<std::string, std::string> ReportedVariables(const std::string& requests) {
  std::map<std::string, std::string> vars;
  testutil::ForEachRequest(requests, [&](const testutil::LoggedRequest& r) {
    if (r.rec.value("path", "") != "/api/v2/hosts/42/variables" || !r.body.is_object()) return;
    for (const auto& [k, v] : r.body.items())
      if (v.is_string()) vars[k] = v.get<std::string>();
  });
  return vars;
}

struct Observation {
  double value = 0;
  std::string kind;
  std::set<uint32_t> seconds;  // every second it was reported in
};

struct AgentRun {
  testutil::FakeDocdb srv{testutil::DocdbScenario()};
  testutil::FakeApi api;
  aws::testing::FakeAws aws;
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  std::unique_ptr<ChildProcess> agent;

  AgentRun(const std::string& host, json scenario, std::vector<std::string> args = {})
      : aws(std::move(scenario)) {
    testutil::WriteFile(dir.File("creds.json"), R"({"host": ")" + host + R"(", "port": ")" +
                                                    std::to_string(srv.port()) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    std::vector<std::string> argv = {AgentBin(),
                                     "--host-id",
                                     "42",
                                     "--log-type",
                                     "stderr",
                                     "--api-uri",
                                     api.Uri(),
                                     "--aggr-uri",
                                     "127.0.0.1:" + std::to_string(aggr_port),
                                     "--credentials-file",
                                     dir.File("creds.json"),
                                     "--lock-dir",
                                     dir.path(),
                                     "--log-dir",
                                     dir.path(),
                                     "--fetch-config=false",
                                     "--enable-tablesize=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    agent = std::make_unique<ChildProcess>(
        WithHosts(HostsFile(dir, host), argv),
        aws.Environment({{"KX_API_TOKEN", "e2e-token"}, {"MONGOC_DISABLE_SHM", "1"}}));
  }
  // What aggr-dump printed for host 42 under names starting with prefix: the latest value.
  std::map<std::string, Observation> Seen(const std::string& prefix = "aws.") const {
    std::map<std::string, Observation> out;
    std::istringstream lines(aggr.Stdout());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      uint32_t ts = 0;
      std::string host, name, kind;
      double value = 0;
      f >> ts >> host >> name >> value >> kind;
      if (host != "42" || name.rfind(prefix, 0) != 0) continue;
      Observation& o = out[name];
      o.value = value;
      o.kind = kind;
      o.seconds.insert(ts);
    }
    return out;
  }
  // Waits until every one of names has arrived; what arrived by then.
  std::map<std::string, Observation> WaitFor(const std::vector<std::string>& names,
                                             std::chrono::milliseconds limit = 60s) {
    std::map<std::string, Observation> seen;
    testutil::WaitFor(
        [&] {
          seen = Seen();
          for (const std::string& n : names)
            if (!seen.count(n)) return false;
          return true;
        },
        limit);
    return seen;
  }
  void Stop() {
    agent->Signal(SIGTERM);
    auto st = agent->Wait(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(testutil::ExitCode(*st), 0) << agent->Stderr();
  }
};

// Two disks and a file system, in a document the stream always has a fresh copy of.
const char* kOsDocument = R"({"engine": "DocDB", "instanceID": "docdb-1",
  "cpuUtilization": {"user": 7.5, "system": 1.5, "total": 9.9},
  "memory": {"free": 4194304, "total": 16009468},
  "diskIO": [{"device": "nvme0n1", "readIOsPS": 10.5, "writeIOsPS": 3},
             {"device": "nvme1n1", "readIOsPS": 4.5, "writeIOsPS": 1}],
  "fileSys": [{"name": "rdsfilesys", "used": 100, "usedPercent": 15.4}],
  "processList": [{"name": "docdb", "rss": 4993220}]})";

json InstanceScenario(const std::string& os_document = kOsDocument) {
  json s = DocdbScenario();
  s.erase("os_metrics");
  s["log_events"] = {{kStream, {{{"age_s", 0}, {"message", os_document}}}}};
  return s;
}

class CloudWatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateHostsWork()) GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
};

TEST_F(CloudWatchE2E, StatisticsAndOsReadingsReachTheAggregatorEverySecond) {
  AgentRun run(kInstanceHost, InstanceScenario());
  // The statistics (each metric from its own call) and the OS readings arrive independently.
  const std::vector<std::string> names = {
      "aws.aws_rds_os.diskio.read_iosps",     "aws.aws_doc_db.cpu_utilization.max",
      "aws.aws_doc_db.cpu_utilization.count", "aws.aws_doc_db.freeable_memory.max",
      "aws.aws_doc_db.volume_read_iops.max",  "aws.aws_doc_db.db_instance_replica_lag.count",
      "aws.aws_doc_db.read_iops.sum",         "aws.aws_rds_os.memory.free",
      "aws.aws_rds_os.filesys.used",          "aws.aws_rds_os.cpu.total"};
  auto seen = run.WaitFor(names);
  for (const std::string& n : names) ASSERT_TRUE(seen.count(n)) << n << "\n" << run.agent->Stderr();
  // The newest of three datapoints listed out of order.
  EXPECT_EQ(seen.at("aws.aws_doc_db.cpu_utilization.max").value, 16.25);
  EXPECT_EQ(seen.at("aws.aws_doc_db.cpu_utilization.min").value, 10.5);
  EXPECT_EQ(seen.at("aws.aws_doc_db.cpu_utilization.sum").value, 62.5);
  EXPECT_EQ(seen.at("aws.aws_doc_db.cpu_utilization.count").value, 5);
  EXPECT_EQ(seen.at("aws.aws_doc_db.freeable_memory.max").value, 8388608000);
  // Every listed metric, with its generated series, under its converted name; nothing of the
  // other instance, the cluster or another namespace.
  seen = run.Seen("aws.aws_doc_db.");
  EXPECT_FALSE(seen.count("aws.aws_doc_db.volume_bytes_used.max"));
  EXPECT_EQ(run.Seen("aws.aws_rds.").size(), 0u);
  // Enhanced monitoring: list sections summed over the disks, percentages left out of them.
  seen = run.Seen();
  EXPECT_EQ(seen.at("aws.aws_rds_os.diskio.read_iosps").value, 15);
  EXPECT_EQ(seen.at("aws.aws_rds_os.diskio.write_iosps").value, 4);
  EXPECT_EQ(seen.at("aws.aws_rds_os.memory.free").value, 4194304);
  EXPECT_EQ(seen.at("aws.aws_rds_os.cpu.total").value, 9.9);
  EXPECT_EQ(seen.at("aws.aws_rds_os.filesys.used").value, 100);
  EXPECT_FALSE(seen.count("aws.aws_rds_os.filesys.used_percent"));
  for (const auto& [name, o] : seen) EXPECT_EQ(o.kind, "g") << name;
  // Re-sent on every base tick.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return run.Seen().at("aws.aws_doc_db.cpu_utilization.max").seconds.size() >= 6; },
      30s));
  // In (nearly) every second of the span: a tick missed by a busy test machine is allowed.
  auto secs = run.Seen().at("aws.aws_doc_db.cpu_utilization.max").seconds;
  EXPECT_GE(4 * secs.size(), 3 * (*secs.rbegin() - *secs.begin() + 1));

  // The instance's attributes at the service.
  std::map<std::string, std::string> vars;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        vars = ReportedVariables(run.api.Requests());
        return vars.count("awsRdsEnhancedMonitoring") > 0;
      },
      60s))
      << run.api.Requests();
  EXPECT_EQ(vars["awsRdsEnhancedMonitoring"], "ON [1 secs]");
  EXPECT_EQ(vars["awsRdsInstanceType"], "db.r6g.large");

  run.Stop();
  const std::string log = run.agent->Stderr();
  EXPECT_NE(log.find("DocDB instance docdb-1 at region us-east-1"), std::string::npos) << log;
  EXPECT_NE(log.find("fetchCloudWatchMetricsList found 60 metrics in 3 pages"), std::string::npos);
  EXPECT_NE(log.find("CloudWatch connected; Env diagnostics: AWS_*_KEY set"), std::string::npos);
  EXPECT_NE(
      log.find("AWS RDS docdb 5.0.0; instance type db.r6g.large; enhanced monitoring ON [1 secs]"),
      std::string::npos);
  EXPECT_NE(log.find("cloudwatch routines have finished"), std::string::npos);
  // No AWS secret in any line.
  EXPECT_EQ(log.find(aws::testing::kSecretKey), std::string::npos);
  EXPECT_EQ(log.find(aws::testing::kAccessKey), std::string::npos);
}

TEST_F(CloudWatchE2E, AClusterReportsItsClusterMetricsAndNoInstanceAttributes) {
  AgentRun run(kClusterHost, DocdbScenario());
  auto seen = run.WaitFor({"aws.aws_doc_db.volume_bytes_used.max"});
  ASSERT_TRUE(seen.count("aws.aws_doc_db.volume_bytes_used.max")) << run.agent->Stderr();
  std::map<std::string, std::string> vars;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        vars = ReportedVariables(run.api.Requests());
        return vars.count("awsRdsEnhancedMonitoring") > 0;
      },
      60s));
  EXPECT_EQ(vars["awsRdsEnhancedMonitoring"], "OFF");
  EXPECT_EQ(vars["awsRdsInstanceType"], "");
  EXPECT_TRUE(run.Seen("aws.aws_rds_os.").empty());
  run.Stop();
  EXPECT_NE(run.agent->Stderr().find("AWS RDS docdb 5.0.0 MultiAZ cluster"), std::string::npos);
}

// An AWS fault for a while: every operation refused with it for 12 seconds.
struct AwsOutage {
  const char* name;
  int status;
  const char* code;
  const char* message;
};

class CloudWatchOutageE2E : public CloudWatchE2E,
                            public ::testing::WithParamInterface<AwsOutage> {};

// The agent logs the refusals, keeps reporting the last readings and reads fresh ones once AWS
// answers again, without a restart: throttling, and credentials the service takes as expired.
TEST_P(CloudWatchOutageE2E, ForAWhileDoesNotStopTheAgent) {
  const AwsOutage& o = GetParam();
  AgentRun run(kInstanceHost, InstanceScenario());
  auto seen = run.WaitFor({"aws.aws_rds_os.memory.free", "aws.aws_doc_db.cpu_utilization.max"});
  ASSERT_TRUE(seen.count("aws.aws_rds_os.memory.free")) << run.agent->Stderr();
  ASSERT_TRUE(seen.count("aws.aws_doc_db.cpu_utilization.max")) << run.agent->Stderr();
  // Every AWS operation is refused for 12 seconds; the next document has other readings.
  json s = InstanceScenario(R"({"memory": {"free": 2097152}})");
  s["faults"] = {{{"action", "*"},
                  {"status", o.status},
                  {"code", o.code},
                  {"message", o.message},
                  {"for_s", 12}}};
  run.aws.SetScenario(s);
  ASSERT_TRUE(
      run.agent->WaitForOutput(std::string("CW/GetLogEvents: ") + o.code + ": " + o.message, 30s))
      << run.agent->Stderr();
  // Meanwhile the last readings are still reported.
  const uint32_t last = *run.Seen().at("aws.aws_doc_db.cpu_utilization.max").seconds.rbegin();
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        return *run.Seen().at("aws.aws_doc_db.cpu_utilization.max").seconds.rbegin() > last + 2;
      },
      20s));
  // Once the fault is over, fresh readings arrive.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return run.Seen().at("aws.aws_rds_os.memory.free").value == 2097152; }, 60s))
      << run.agent->Stderr();
  run.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, CloudWatchOutageE2E,
    ::testing::Values(AwsOutage{"Throttling", 400, "Throttling", "Rate exceeded"},
                      AwsOutage{"ExpiredCredentials", 403, "ExpiredToken",
                                "The security token included in the request is expired"}),
    [](const ::testing::TestParamInfo<AwsOutage>& i) { return std::string(i.param.name); });

// The published state of a feature: the last one the service received.
json PublishedFeature(const std::string& requests, const std::string& name) {
  json found;
  for (const json& body : testutil::BodiesEndingWith(requests, "/features")) {
    if (!body.is_array()) continue;
    for (const json& f : body)
      if (f.is_object() && f.value("name", "") == name) found = f;
  }
  return found;
}

TEST_F(CloudWatchE2E, RequiredOutsideAwsIsPublishedAsUnsupportedWithItsReason) {
  AgentRun run("127.0.0.1", DocdbScenario(), {"--enable-cloudwatch=true"});
  const std::string text =
      "CloudWatch enabled but failed to initialize: host \"127.0.0.1\" in unrecognized domain";
  json f;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        f = PublishedFeature(run.api.Requests(), "CloudWatch Metrics");
        return f.is_object() && f.value("state", "") == "Unsupported";
      },
      60s))
      << run.api.Requests();
  EXPECT_EQ(f.value("severity", ""), "warn");
  EXPECT_EQ(f.value("extra", ""), text);
  EXPECT_TRUE(run.agent->WaitForOutput("[WARN] pid[", 5s));
  EXPECT_NE(run.agent->Stderr().find(text), std::string::npos);
  EXPECT_TRUE(run.Seen().empty());
  EXPECT_TRUE(run.aws.Requests().empty());
  run.Stop();
}

// The preflight on a DocumentDB endpoint: the AWS credential settings (present, never their
// values), the instance's CloudWatch metrics listed and its RDS attributes read.
TEST_F(CloudWatchE2E, CheckListsTheInstancesMetricsAndReadsItsAttributes) {
  testutil::FakeDocdb srv{testutil::DocdbScenario()};
  testutil::FakeApi api;
  aws::testing::FakeAws aws(InstanceScenario());
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("creds.json"), std::string(R"({"host": ")") + kInstanceHost +
                                                  R"(", "port": ")" + std::to_string(srv.port()) +
                                                  R"(", "user": "mon", "pass": "monpw"})");
  ChildProcess check(
      WithHosts(HostsFile(dir, kInstanceHost),
                {AgentBin(), "--check", "--host-id", "42", "--api-uri", api.Uri(), "--aggr-uri",
                 "127.0.0.1:" + std::to_string(testutil::FreeUdpPort()), "--credentials-file",
                 dir.File("creds.json"), "--run-dir", dir.path()}),
      aws.Environment({{"KX_API_TOKEN", "e2e-token"}, {"MONGOC_DISABLE_SHM", "1"}}));
  auto st = check.Wait(60s);
  ASSERT_TRUE(st) << check.Stdout();
  const std::string out = check.Stdout();
  EXPECT_NE(out.find("ok     AWS credentials"), std::string::npos) << out;
  EXPECT_NE(out.find("ok     CloudWatch         AWS/DocDB metrics of docdb-1 listable"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok     RDS                instance type db.r6g.large"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(aws::testing::kSecretKey), std::string::npos) << out;
  EXPECT_EQ(out.find(aws::testing::kAccessKey), std::string::npos) << out;
}

}  // namespace
}  // namespace kx
