#include "collectors/docdb_cloudwatch.h"

#include <memory>
#include <utility>

#include "collectors/cloudwatch.h"
#include "core/format.h"
#include "core/task.h"
#include "log/log.h"
#include "proc/checkin_registry.h"

namespace kx::collectors {

namespace {

constexpr const char* kTask = "GetCloudWatchMetrics";

void SetFeature(const health::FeaturePtr& f, health::ServiceState s, health::ServiceStateSeverity v,
                const std::string& extra) {
  if (f) f->SetStateExtra(s, v, extra);
}

// Steps up to the start of the collection; false when there is nothing to collect.
bool Initialise(const CloudWatchLoopOptions& o, db::AWSHostInfo* out) {
  using S = health::ServiceState;
  using V = health::ServiceStateSeverity;
  const bool required = o.enable == config::Switch::kOn;
  auto info = db::GetDocDBHostInfo(o.record, o.lookup);
  if (!info.ok()) {
    if (required) {
      proc::Update(kTask, "Error");
      const std::string text =
          Sprintf("CloudWatch enabled but failed to initialize: %v", info.error());
      log::Warnf("%s", text);
      SetFeature(o.feature, S::Unsupported, V::Warn, text);
    } else if (o.feature) {
      o.feature->SetState(S::Unsupported);
    }
    return false;
  }
  if (info->Region.empty()) {
    log::Printf("DocDB instance %s", info->Instance);
  } else {
    log::Printf("DocDB instance %s at region %s", info->Instance, info->Region);
  }
  Reachability r = CloudWatchReachable(*info, o.variables, o.aws);
  switch (r.code) {
    case kCloudWatchUnreachable:
      if (required) {
        proc::Update(kTask, "Error");
        const std::string text = "CloudWatch enabled but unreachable: " + r.message;
        log::Warnf("%s", text);
        SetFeature(o.feature, S::Failed, V::Error, text);
      } else {
        proc::Update(kTask, "Warn");
        const std::string text = "CloudWatch unreachable: " + r.message;
        log::Printf("%s", text);
        SetFeature(o.feature, S::Failed, V::Warn, text);
      }
      return false;
    case kCloudWatchTransientError:
      log::Warnln("CloudWatch non-fatal error, will keep retrying:", r.message);
      SetFeature(o.feature, S::TemporaryFailure, V::Warn, r.message);
      break;
    default:
      log::Println("CloudWatch connected;", r.message);
  }
  *out = *info;
  return true;
}

}  // namespace

void MonitorDocDBCloudWatch(CloudWatchLoopOptions o) {
  SubscriberPtr init = o.base_ticker->Subscribe("CloudWatchInitialization");
  Go("CloudWatchInitialization", [o = std::move(o), init] {
    db::AWSHostInfo info;
    if (Initialise(o, &info)) {
      SubscriberPtr sub = o.base_ticker->Subscribe(kTask);
      CloudWatchOptions cw;
      cw.host_id = o.host_id;
      cw.clock = o.clock;
      cw.aws = o.aws;
      cw.retry_ticks = o.retry_ticks;
      Go(kTask, [o, info, sub, cw] {
        proc::Update(kTask, "Started");
        GetCloudWatchMetrics(o.out_samples, info, sub, o.feature, cw);
        sub->Unsubscribe();
        proc::Update(kTask, "Exited");
      });
    }
    init->Unsubscribe();
  });
}

}  // namespace kx::collectors
