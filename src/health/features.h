// Feature states: the state of each user-visible feature, published to the service.
//
// A feature has a service state with a severity and an explanatory text, free attributes, and the
// time of its last report. Owners change the state directly (SetState, SetStateExtra) or let it
// follow a check-in task (MirrorCheckin). A state keeps the text it had when it (or its severity)
// began; reporting Ok while an Ok override is in force stores the override instead.
//
// SendLoop publishes the whole feature list whenever something changed: not before 15 seconds
// after it starts, 3 seconds after the first change that follows a quiet tick (so a burst goes
// out once), at most every 15 seconds, and again 37 seconds after a failed publication. A list in
// which no entry differs from the last published one is not sent.
//
// Thread-safety: one lock per registry guards the registry and all its features; every operation
// takes it for its whole duration. MirrorCheckin callbacks run under the check-in task's lock
// and then take the feature lock, in that order. The sender releases the lock before its request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "core/ts.h"
#include "health/service.h"
#include "proc/checkin_registry.h"

namespace kx::health {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 stands for the default severity of the state being set.
enum class ServiceStateSeverity : uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };

// "Ok", "TemporaryFailure", ...; "?" for any other value.
const char* StateText(ServiceState s);
// "info", "warn", "error"; "?" for any other value.
const char* SeverityText(ServiceStateSeverity v);
ServiceStateSeverity DefaultSeverity(ServiceState s);

class FeatureRegistry;

class Feature : public std::enable_shared_from_this<Feature> {
 public:
  void SetState(ServiceState s);
  // Faults with "invalid state" for a state outside Unsupported..Failed or a severity above 3.
  void SetStateExtra(ServiceState s, ServiceStateSeverity v, const std::string& extra);
  // Replaces what a report of Ok stores; Uninitialized removes the override.
  void OverrideOkState(ServiceState s, ServiceStateSeverity v, const std::string& extra);
  // Faults with "blank attributes not allowed" for an empty key.
  void SetAttribute(const std::string& key, const std::string& value);
  // From now on the state follows the task's stored status.
  void MirrorCheckin(const proc::StatePtr& task);

  const std::string& Name() const { return name_; }
  api::AgentFeature Published() const;
  uint32_t TotalReports() const;
  Ts StateStartingTs() const;

  Feature(FeatureRegistry* reg, std::string name, std::string description, Ts now);

 private:
  friend class FeatureRegistry;
  struct StateFields {
    ServiceState state = ServiceState::Uninitialized;
    ServiceStateSeverity severity = ServiceStateSeverity::Default;
    std::string extra;
  };
  api::AgentFeature PublishedLocked() const;

  FeatureRegistry* reg_;
  const std::string name_;
  const std::string description_;
  StateFields feature_state_;
  StateFields ok_state_;  // state Uninitialized: no override
  std::map<std::string, std::string> attributes_;
  Ts state_starting_ts_ = 0;
  Ts state_last_ts_ = 0;
  uint32_t total_reports_ = 0;
};

using FeaturePtr = std::shared_ptr<Feature>;

class FeatureRegistry {
 public:
  explicit FeatureRegistry(Clock& clock = Clock::Real()) : clock_(clock) {}

  // Registering a name again replaces the earlier feature.
  FeaturePtr Register(const std::string& name, const std::string& description);
  FeaturePtr Get(const std::string& name) const;
  // Every feature in its published form, by name.
  std::vector<api::AgentFeature> List() const;

  // The publishing sender; api may be null (then nothing is sent). Returns when ticks closes.
  // skip_ticks_until, when given, leaves out the ticks of the sender's subscription before a
  // time (Subscriber::SkipUntil): while nothing changed the sender sleeps through the ticks, and
  // the next change gives them back.
  void SendLoop(const std::string& agent, uint64_t host, const ServicePtr& api,
                const ChanPtr<TimePoint>& ticks,
                std::function<void(TimePoint)> skip_ticks_until = {});

 private:
  friend class Feature;
  // Marks the list as changed and wakes a sender that sleeps through its ticks.
  void MarkChangedLocked();

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, FeaturePtr> features_;
  bool changed_ = false;
  TickSleep sender_sleep_;  // the running sender's
};

// Go-syntax text of a feature list, as the sender logs it.
std::string GoSyntax(const std::vector<api::AgentFeature>& features);

}  // namespace kx::health
