// The check-in registry: the agent's picture of its own health.
//
// Every worker records its current status under its task name, either directly with Update
// ("Started" on entry, "Exited" on every way out) or through a check-in task object (State) from
// StartWithTimeout. About once a minute SendLoop posts the whole picture, with the process
// identity, to the service as a check-in; the second of the minute depends on the API token, the
// host and the minute, so that many agents spread their check-ins. The module also sends the
// "Agent Startup" and "Agent Shutdown" events.
//
// "Exited" is stored refined by the entry's previous status: "ExitedOK" after nothing, "OK",
// "Started" or "ExitedOK"; "ExitedWarn" after "Warn" or "ExitedWarn"; "Exited" otherwise.
// Entries are never removed, so an exited worker keeps being reported.
//
// Thread-safety: one process-wide lock guards the registry and the agent status record (the HTTP
// request of Send is made outside it). Each State has its own lock, taken before the registry
// lock; a State's callback runs under the State's lock and must not change that State.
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
#include "health/service.h"

namespace kx::health {

// Fills the agent status record (pid, version, start time, the build's commit from the text after
// the last space of build_version) and the module settings. clock is the module's time source
// from then on.
void Setup(const std::string& agent, const std::string& version,
           const std::string& build_version, ServicePtr api, Clock& clock = Clock::Real());

// The module's time source (set by Setup; the real clock until then).
Clock& CheckinClock();

// Stores status (with the "Exited" refinement) and event for task; returns the stored status.
std::string Update(const std::string& task, const std::string& status,
                   const std::string& event = "");
// Current status of every task.
std::map<std::string, std::string> Snapshot();
// Every entry as the check-in reports it.
std::vector<api::AgentTaskStatus> Tasks();

// Posts one check-in for host; true when the service answered 200.
bool Send(uint64_t host);

// The periodic check-in sender: checks in on the first tick, then once a minute at the second
// computed from the token, the host and the minute. Returns when ticks is closed.
void SendLoop(const std::string& api_token, uint64_t host, const ChanPtr<TimePoint>& ticks);

// The second of the check-in after now: m = now rounded up to a whole minute, plus the
// pseudo-random second of m and the salt (the low 32 bits of the agent identifier).
Ts NextCheckin(Ts now, uint32_t salt);

bool SendStartupEvent(const ServicePtr& api, uint64_t host, const std::string& agent,
                      const std::string& version);
bool SendShutdownEvent(const ServicePtr& api, uint64_t host, const std::string& message);

// A check-in task object: the status of one worker, with an optional time-out watchdog that
// records "Timeout" when no status change came within the time-out.
class State : public std::enable_shared_from_this<State> {
 public:
  using Callback = std::function<void(const std::string& stored_status)>;

  explicit State(std::string name) : name_(std::move(name)) {}
  void Ok();
  void Warn(const std::string& event);
  void Error(const std::string& event);
  void Unfinished(const std::string& event);
  // Records "Exited"; while a fault is unwinding the caller, "Error" and then "Exited". A status
  // change after Exit is a fault ("checkin <status> for exited <name>").
  void Exit();
  const std::string& Name() const { return name_; }
  // cb receives every stored status from now on; replaces an earlier callback.
  void Subscribe(Callback cb);

 private:
  friend std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
  void Change(const std::string& status, const std::string& event);
  void ChangeLocked(const std::string& status, const std::string& event);
  void Watchdog(Duration timeout);

  std::mutex mu_;
  std::string name_;
  TimePoint lastTs_{};  // zero unless a time-out was given
  Callback cb_;
  bool exited_ = false;
  bool timeout_reported_ = false;
};

using StatePtr = std::shared_ptr<State>;

// Opens a check-in task object and records "Started" for it. A time-out of 0 or less means none.
StatePtr StartWithTimeout(const std::string& name, Duration timeout);

// Runs Exit on every way out of a worker's body, including a fault unwinding it.
class ExitOnReturn {
 public:
  explicit ExitOnReturn(StatePtr s) : s_(std::move(s)) {}
  ~ExitOnReturn() { s_->Exit(); }
  ExitOnReturn(const ExitOnReturn&) = delete;
  ExitOnReturn& operator=(const ExitOnReturn&) = delete;

 private:
  StatePtr s_;
};

}  // namespace kx::health
