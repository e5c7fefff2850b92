#include "health/features.h"

#include <stdexcept>
#include <string_view>

#include "core/format.h"
#include "log/log.h"

namespace kx::health {

namespace {

constexpr Ts kFirstDelay = 15;
constexpr Ts kDebounce = 3;
constexpr Ts kInterval = 15;
constexpr Ts kRetry = 37;

bool SameAttributes(const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b) {
  return a == b;
}

}  // namespace

const char* StateText(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized:
      return "Uninitialized";
    case ServiceState::Unsupported:
      return "Unsupported";
    case ServiceState::Disabled:
      return "Disabled";
    case ServiceState::Initializing:
      return "Initializing";
    case ServiceState::Cancelled:
      return "Cancelled";
    case ServiceState::Ok:
      return "Ok";
    case ServiceState::SetupRequired:
      return "SetupRequired";
    case ServiceState::TemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::Failed:
      return "Failed";
  }
  return "?";
}

const char* SeverityText(ServiceStateSeverity v) {
  switch (v) {
    case ServiceStateSeverity::Info:
      return "info";
    case ServiceStateSeverity::Warn:
      return "warn";
    case ServiceStateSeverity::Error:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return ServiceStateSeverity::Warn;
    case ServiceState::Failed:
      return ServiceStateSeverity::Error;
    default:
      return ServiceStateSeverity::Info;
  }
}

Feature::Feature(FeatureRegistry* reg, std::string name, std::string description, Ts now)
    : reg_(reg),
      name_(std::move(name)),
      description_(std::move(description)),
      state_starting_ts_(now),
      state_last_ts_(now) {}

void Feature::SetState(ServiceState s) { SetStateExtra(s, ServiceStateSeverity::Default, ""); }

void Feature::SetStateExtra(ServiceState s, ServiceStateSeverity v, const std::string& extra) {
  std::lock_guard<std::mutex> g(reg_->mu_);
  auto si = static_cast<int>(s);
  if (si < 2 || si > 9 || static_cast<int>(v) > 3) throw std::logic_error("invalid state");
  std::string x = extra;
  if (s == ServiceState::Ok && ok_state_.state != ServiceState::Uninitialized) {
    s = ok_state_.state;
    v = ok_state_.severity;
    x = ok_state_.extra;
  }
  if (v == ServiceStateSeverity::Default) v = DefaultSeverity(s);
  Ts now = NowTs(reg_->clock_);
  // A state keeps the text it had when it (or its severity) began.
  if (s != feature_state_.state || v != feature_state_.severity) {
    reg_->MarkChangedLocked();
    feature_state_.state = s;
    feature_state_.extra = s == ServiceState::Ok ? "" : x;
    feature_state_.severity = v;
    state_starting_ts_ = now;
  }
  state_last_ts_ = now;
  ++total_reports_;
}

void Feature::OverrideOkState(ServiceState s, ServiceStateSeverity v, const std::string& extra) {
  auto si = static_cast<int>(s);
  if (si < 1 || si > 9 || static_cast<int>(v) > 3) throw std::logic_error("invalid state");
  std::lock_guard<std::mutex> g(reg_->mu_);
  ok_state_ = StateFields{s, v, extra};
}

void Feature::SetAttribute(const std::string& key, const std::string& value) {
  if (key.empty()) throw std::logic_error("blank attributes not allowed");
  std::lock_guard<std::mutex> g(reg_->mu_);
  auto it = attributes_.find(key);
  if (it != attributes_.end() && it->second == value) return;
  attributes_[key] = value;
  state_last_ts_ = NowTs(reg_->clock_);
  reg_->MarkChangedLocked();
}

void Feature::MirrorCheckin(const proc::StatePtr& task) {
  task->Subscribe([self = shared_from_this()](const std::string& status) {
    using S = ServiceState;
    // A constant table, not a map: a task may still report while the process exits, after
    // static objects with destructors are gone.
    struct Row {
      std::string_view status;
      S state;
      const char* extra;
    };
    static constexpr Row kRows[] = {
        {"Started", S::Initializing, ""},
        {"OK", S::Ok, ""},
        {"Warn", S::TemporaryFailure, ""},
        {"Error", S::TemporaryFailure, ""},
        {"Timeout", S::TemporaryFailure, "timeout"},
        {"Unfinished", S::TemporaryFailure, "incorrect or missing db credentials"},
        {"ExitedOK", S::Cancelled, ""},
        {"ExitedWarn", S::Failed, ""},
        {"Exited", S::Failed, ""},
    };
    for (const Row& row : kRows) {
      if (row.status == status) {
        self->SetStateExtra(row.state, ServiceStateSeverity::Default, row.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  });
}

api::AgentFeature Feature::PublishedLocked() const {
  api::AgentFeature f;
  f.Name = name_;
  f.Description = description_;
  f.State = StateText(feature_state_.state);
  f.Severity = SeverityText(feature_state_.severity);
  f.StateExtra = feature_state_.extra;
  f.Attributes = attributes_;
  f.Ts = state_last_ts_;
  return f;
}

api::AgentFeature Feature::Published() const {
  std::lock_guard<std::mutex> g(reg_->mu_);
  return PublishedLocked();
}

uint32_t Feature::TotalReports() const {
  std::lock_guard<std::mutex> g(reg_->mu_);
  return total_reports_;
}

Ts Feature::StateStartingTs() const {
  std::lock_guard<std::mutex> g(reg_->mu_);
  return state_starting_ts_;
}

FeaturePtr FeatureRegistry::Register(const std::string& name, const std::string& description) {
  auto f = std::make_shared<Feature>(this, name, description, NowTs(clock_));
  std::lock_guard<std::mutex> g(mu_);
  features_[name] = f;
  MarkChangedLocked();
  return f;
}

FeaturePtr FeatureRegistry::Get(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = features_.find(name);
  return it == features_.end() ? nullptr : it->second;
}

std::vector<api::AgentFeature> FeatureRegistry::List() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<api::AgentFeature> out;
  for (const auto& [name, f] : features_) out.push_back(f->PublishedLocked());
  return out;
}

void FeatureRegistry::MarkChangedLocked() {
  changed_ = true;
  sender_sleep_.Wake();
}

void FeatureRegistry::SendLoop(const std::string& agent, uint64_t host, const ServicePtr& api,
                               const ChanPtr<TimePoint>& ticks,
                               std::function<void(TimePoint)> skip_ticks_until) {
  {
    std::lock_guard<std::mutex> g(mu_);
    sender_sleep_ = TickSleep(std::move(skip_ticks_until));
  }
  // However the loop ends, its subscription gets its ticks back (a sender started again after a
  // fault takes every tick until it finds nothing to do) and the registry lets go of it.
  struct Release {
    FeatureRegistry* reg;
    ~Release() {
      std::lock_guard<std::mutex> g(reg->mu_);
      reg->sender_sleep_.Wake();
      reg->sender_sleep_.SleepUntil(TimePoint::min());
      reg->sender_sleep_ = TickSleep();
    }
  } release{this};
  Ts next = NowTs(clock_) + kFirstDelay;
  // The ticks before next are of no use: the sender sleeps through them. The sender is awake
  // here (it has a tick), and only this task replaces sender_sleep_, so no lock is needed.
  auto look_again_at = [&](Ts t) {
    next = t;
    sender_sleep_.SleepUntil(FromTs(t));
  };
  bool quiet = false;
  std::map<std::string, api::AgentFeature> last;
  while (auto tick = ticks->Recv()) {
    Ts t = ToTs(*tick);
    if (t < next) continue;
    std::vector<api::AgentFeature> full;
    std::vector<api::AgentFeature> changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!changed_) {
        quiet = true;
        sender_sleep_.Sleep();
        continue;
      }
      if (quiet) {
        // A change after a quiet spell waits for the rest of its burst.
        look_again_at(t + kDebounce);
        quiet = false;
        continue;
      }
      changed_ = false;
      for (const auto& [name, f] : features_) {
        api::AgentFeature p = f->PublishedLocked();
        auto it = last.find(name);
        if (it == last.end() || it->second.State != p.State || it->second.Severity != p.Severity ||
            it->second.StateExtra != p.StateExtra ||
            !SameAttributes(it->second.Attributes, p.Attributes)) {
          changed.push_back(p);
        }
        full.push_back(std::move(p));
      }
    }
    if (changed.empty()) {
      look_again_at(t + kInterval);
      continue;
    }
    if (changed.size() == full.size()) {
      log::Printf("features.SendLoop: %s", GoSyntax(full));
    } else {
      log::Printf("features.SendLoop changed: %s", GoSyntax(changed));
    }
    if (!api) {
      look_again_at(t + kInterval);
      continue;
    }
    Error err;
    try {
      err = api->PublishFeatures(host, agent, full, nullptr);
    } catch (...) {
      // The list was not published: a restarted sender must still see the change.
      std::lock_guard<std::mutex> g(mu_);
      changed_ = true;
      throw;
    }
    if (err) {
      log::Warnln("SendLoop error:", err.Message());
      look_again_at(t + kRetry);
      std::lock_guard<std::mutex> g(mu_);
      changed_ = true;
      continue;
    }
    last.clear();
    for (auto& f : full) last[f.Name] = std::move(f);
    look_again_at(t + kInterval);
  }
}

std::string GoSyntax(const std::vector<api::AgentFeature>& features) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < features.size(); ++i) {
    const auto& f = features[i];
    if (i > 0) out += ", ";
    out += "api.AgentFeature{Name:" + Quote(f.Name) + ", Description:" + Quote(f.Description) +
           ", State:" + Quote(f.State) + ", Severity:" + Quote(f.Severity) +
           ", StateExtra:" + Quote(f.StateExtra) + ", Attributes:";
    if (f.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) out += ", ";
        first = false;
        out += Quote(k) + ":" + Quote(v);
      }
      out += "}";
    }
    out += Sprintf(", Ts:0x%x}", f.Ts);
  }
  return out + "}";
}

}  // namespace kx::health
