#include "collectors/cloudwatch_reachable.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aws/cloudwatch.h"
#include "collectors/cloudwatch.h"
#include "collectors/enhanced_monitoring.h"
#include "core/format.h"
#include "log/log.h"

namespace kx::collectors {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string VersionText(const std::string& engine, const std::string& version) {
  if (engine.empty() || version.empty()) return "unknown";
  return Trim(engine + " " + version);
}

std::vector<std::string> SplitAll(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, start)) {
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

Error SetProcessEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error(std::strerror(errno));
  return Error();
}

std::string ExamineEnvVars(const aws::Env& env, const SetEnvFn& set_env,
                           const std::string& root_credentials) {
  std::string keys;
  if (!env.IsSet("AWS_ACCESS_KEY_ID") && !env.IsSet("AWS_ACCESS_KEY")) {
    keys = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (env.IsSet("AWS_SECRET_ACCESS_KEY") || env.IsSet("AWS_SECRET_KEY")) {
    keys = "AWS_*_KEY set";
  } else {
    keys = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (env.IsSet("AWS_SHARED_CREDENTIALS_FILE")) {
    const std::string path = env.Get("AWS_SHARED_CREDENTIALS_FILE");
    if (Missing(path))
      return Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", keys, path);
    return Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", keys, path);
  }
  if (env.IsSet("AWS_WEB_IDENTITY_TOKEN_FILE") && env.IsSet("AWS_ROLE_ARN")) {
    keys += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (!env.IsSet(var)) continue;
    const std::string dir = env.Get(var);
    const std::string path = dir + "/.aws/credentials";
    if (Missing(path)) return Sprintf("%s; %s is %s but %s does not exist", keys, var, dir, path);
    return Sprintf("%s; using %s for %s", keys, var, path);
  }
  struct stat st;
  if (::stat(root_credentials.c_str(), &st) != 0) return keys + "; creds file not found";
  if (Error err = set_env("AWS_SHARED_CREDENTIALS_FILE", root_credentials)) {
    return Sprintf("%s; could not set AWS_SHARED_CREDENTIALS_FILE to %s: %v", keys,
                   root_credentials, err);
  }
  return Sprintf("%s; forced AWS_SHARED_CREDENTIALS_FILE to %s", keys, root_credentials);
}

std::string ExamineEnvVars() { return ExamineEnvVars(aws::Env()); }

void CheckRdsInstance(aws::RdsClient& rds, const std::string& id, const VarsQueue& vars) {
  auto res = rds.DescribeDBInstances(id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBInstances[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.ok() ? FmtArg("<nil>") : FmtArg(res.error()));
    return;
  }
  const aws::DBInstance& inst = res->front();
  const std::string instance_class = Trim(inst.db_instance_class);
  if (instance_class.empty()) {
    log::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", id);
    return;
  }
  const std::string version = VersionText(inst.engine, inst.engine_version);
  EnhancedMonitoringSettings em = GetEnhancedMonitoring();
  if (!inst.enhanced_monitoring_resource_arn.empty() && inst.monitoring_interval) {
    const int interval = *inst.monitoring_interval;
    em.interval_s = interval;
    std::vector<std::string> pieces =
        SplitAll(inst.enhanced_monitoring_resource_arn, "log-stream:");
    if (interval >= 1 && interval <= 60 && pieces.size() == 2) em.log_stream = Trim(pieces[1]);
    SetEnhancedMonitoring(em);
  }
  const std::string enhanced =
      em.log_stream.empty() ? std::string("OFF") : Sprintf("ON [%d secs]", em.interval_s);
  vars->Send({{"awsRdsInstanceType", instance_class}, {"awsRdsEnhancedMonitoring", enhanced}});
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", version, instance_class,
              enhanced);
  log::Debugln("DBInstance:", inst.fields);
}

void CheckRdsCluster(aws::RdsClient& rds, const std::string& id, const VarsQueue& vars) {
  auto res = rds.DescribeDBClusters(id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBClusters[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.ok() ? FmtArg("<nil>") : FmtArg(res.error()));
    return;
  }
  const aws::DBCluster& cluster = res->front();
  const std::string version = VersionText(cluster.engine, cluster.engine_version);
  const char* kind = cluster.multi_az ? "MultiAZ cluster" : "cluster";
  vars->Send({{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Println("AWS RDS", version, kind);
  log::Debugln("DBCluster:", cluster.fields);
}

Reachability CloudWatchReachable(const db::AWSHostInfo& info, const VarsQueue& vars,
                                 const aws::ContextOptions& base) {
  const std::string diagnostics = "Env diagnostics: " + ExamineEnvVars(base.env);
  auto ctx = NewCloudWatchContext(info, base);
  if (!ctx.ok()) {
    SetOutcome(ctx.error());
    return {kCloudWatchTransientError, "transient error trying to open session: " +
                                           Trim(ctx.error().Message()) + "\n" + diagnostics};
  }
  aws::CloudWatchClient cw(*ctx);
  auto list = FetchCloudWatchMetricsList(cw, info);
  if (!list.ok()) {
    SetOutcome(list.error());
    return {kCloudWatchTransientError, "transient error trying to list metrics: " +
                                           Trim(list.error().Message()) + "\n" + diagnostics};
  }
  if (list->empty()) return {kCloudWatchUnreachable, "metrics list empty\n" + diagnostics};
  aws::RdsClient rds(*ctx);
  if (info.Cluster) {
    CheckRdsCluster(rds, info.Instance, vars);
  } else {
    CheckRdsInstance(rds, info.Instance, vars);
  }
  return {kCloudWatchReachable, diagnostics};
}

}  // namespace kx::collectors
