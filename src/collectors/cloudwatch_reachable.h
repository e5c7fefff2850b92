// CloudWatch reachability and the instance's RDS attributes, checked once at start-up.
//
// CloudWatchReachable opens an AWS context, lists the instance's CloudWatch metrics (the listing
// stays cached for the collection) and, when metrics were found, reads the instance's (or
// cluster's) attributes through RDS: they go to the variables queue ("awsRdsInstanceType",
// "awsRdsEnhancedMonitoring") and to the log, and the instance check stores the
// enhanced-monitoring settings the enhanced-metrics reader runs on.
//
// Every answer carries a diagnostic text about the AWS credential settings of the environment
// (ExamineEnvVars), which says which variables and files are present and never a value.
//
// Thread-safety: meant for one task at start-up; the settings it stores are locked.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "aws/context.h"
#include "aws/env.h"
#include "aws/rds.h"
#include "core/chan.h"
#include "core/error.h"
#include "db/host_info.h"

namespace kx::collectors {

using VarsQueue = ChanPtr<std::map<std::string, std::string>>;

// The three answers: reachable, a transient error, no metric listed.
inline constexpr int kCloudWatchReachable = 0;
inline constexpr int kCloudWatchTransientError = 1;
inline constexpr int kCloudWatchUnreachable = 2;

struct Reachability {
  int code = kCloudWatchReachable;
  std::string message;
};

// Sets an environment variable of the process: an error when it could not.
using SetEnvFn = std::function<Error(const std::string& name, const std::string& value)>;
Error SetProcessEnv(const std::string& name, const std::string& value);

// The diagnostic text of the AWS credential settings in env. When nothing else names a
// credentials file and root_credentials exists, AWS_SHARED_CREDENTIALS_FILE is set to it.
std::string ExamineEnvVars(const aws::Env& env, const SetEnvFn& set_env = SetProcessEnv,
                           const std::string& root_credentials = "/root/.aws/credentials");
// The same over the process environment.
std::string ExamineEnvVars();

// base: the context settings before the region (the process environment by default).
Reachability CloudWatchReachable(const db::AWSHostInfo& info, const VarsQueue& vars,
                                 const aws::ContextOptions& base = {});

// The attribute checks (errors are logged; nothing is sent then).
void CheckRdsInstance(aws::RdsClient& rds, const std::string& id, const VarsQueue& vars);
void CheckRdsCluster(aws::RdsClient& rds, const std::string& id, const VarsQueue& vars);

}  // namespace kx::collectors
