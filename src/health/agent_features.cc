#include "health/agent_features.h"

#include "core/task.h"
#include "health/action_timer.h"
#include "health/checkin.h"

namespace kx::health {

namespace {

class Unavailable final : public Service {
 public:
  Error CheckIn(uint64_t, const std::string&, const api::AgentStatus&, Reply*) override {
    return None();
  }
  Error CreateEvent(const api::Event&, Reply*) override { return None(); }
  Error PublishFeatures(uint64_t, const std::string&, const std::vector<api::AgentFeature>&,
                        Reply*) override {
    return None();
  }
  Error ReportVariables(uint64_t, const std::map<std::string, std::string>&, Reply*) override {
    return None();
  }
  Error ModifyTags(uint64_t, const std::vector<api::Tag>&, const std::vector<std::string>&,
                   Reply*) override {
    return None();
  }

 private:
  static Error None() { return Error("no API client"); }
};

std::mutex api_mu;
ServicePtr& ApiSlot() {
  static auto* s = new ServicePtr;
  return *s;
}

}  // namespace

FeatureOptions FeatureOptions::FromConfig(const config::AgentConfig& cfg) {
  const config::AgentOptions& o = cfg.options;
  FeatureOptions f;
  f.disable_sampling = o.disable_sampling;
  f.dyn_sample_text = o.dyn_sample_text;
  f.disable_sampling_text = o.disable_sampling_text;
  f.query_comment_pattern = o.query_comment_pattern;
  f.security_gateway = o.security_gateway;
  f.enable_explains = cfg.enable_explains;
  f.enable_processlist = o.enable_processlist;
  f.enable_cloudwatch = cfg.enable_cloudwatch;
  return f;
}

void RegisterAgentFeatures(FeatureRegistry& reg, const FeatureOptions& o) {
  using S = ServiceState;
  reg.Register("DB Connection", "DB Connection")->SetState(S::Initializing);

  FeaturePtr samples = reg.Register("Query Samples", "Query samples");
  samples->SetState(o.disable_sampling && !o.dyn_sample_text ? S::Disabled : S::Initializing);
  std::string def = o.disable_sampling                 ? "disabled"
                    : o.disable_sampling_text          ? "metadata"
                    : !o.query_comment_pattern.empty() ? "comments"
                                                       : "enabled";
  samples->SetAttribute("default", def);
  samples->SetAttribute("dyn", o.dyn_sample_text ? "allowed" : "forbidden");
  samples->SetAttribute("sdv", o.security_gateway.empty() ? "off" : "on");
  if (o.dyn_sample_text) {
    samples->OverrideOkState(S::Initializing, ServiceStateSeverity::Default, "");
  }

  reg.Register("Explain Query Samples", "Explain query samples")
      ->SetState(o.enable_explains == config::Switch::kOff ? S::Disabled : S::Initializing);
  reg.Register("DB Processlist", "Processlist")
      ->SetState(o.enable_processlist ? S::Initializing : S::Disabled);
  reg.Register("CloudWatch Metrics", "CloudWatch")
      ->SetState(o.enable_cloudwatch == config::Switch::kOff ? S::Disabled : S::Initializing);
}

void MirrorCheckin(const std::string& feature, const proc::StatePtr& task, FeatureRegistry& reg) {
  if (FeaturePtr f = reg.Get(feature)) f->MirrorCheckin(task);
}

void RunFeatureSender(FeatureRegistry& reg, const std::string& agent, uint64_t host,
                      const ServicePtr& api, const ChanPtr<TimePoint>& ticks,
                      const proc::RunOptions& opts, Clock& clock,
                      const std::function<void(TimePoint)>& skip_ticks_until) {
  proc::Run([&] { reg.SendLoop(agent, host, api, ticks, skip_ticks_until); }, opts, clock);
}

void StartFeatureSender(FeatureRegistry& reg, const TickerPtr& ticker, const std::string& agent,
                        uint64_t host, const ServicePtr& api, const proc::RunOptions& opts) {
  if (!ticker) return;
  auto sub = ticker->Subscribe("FeatureSendLoop");
  auto ticks = sub->C();  // started before the task, so that no tick is missed
  Go("FeatureSendLoop", [&reg, sub, ticks, agent, host, api, opts] {
    RunFeatureSender(reg, agent, host, api, ticks, opts, Clock::Real(),
                     [sub](TimePoint t) { sub->SkipUntil(t); });
    sub->Unsubscribe();
  });
}

void StartCheckin(const ServicePtr& api, const std::string& agent, const std::string& version,
                  const std::string& build_version, uint64_t host, Clock& clock) {
  {
    std::lock_guard<std::mutex> g(api_mu);
    ApiSlot() = api;
  }
  Setup(agent, version, build_version, api, clock);
  SetupTimers(api, host);
  Send(host);
  SendStartupEvent(api, host, agent, version);
}

ServicePtr Api() {
  std::lock_guard<std::mutex> g(api_mu);
  if (ApiSlot()) return ApiSlot();
  static ServicePtr none = std::make_shared<Unavailable>();
  return none;
}

}  // namespace kx::health
