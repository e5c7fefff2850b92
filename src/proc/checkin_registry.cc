#include "proc/checkin_registry.h"

#include <exception>
#include <stdexcept>

#include "core/task.h"
#include "log/log.h"

namespace kx::proc {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, TaskCheckin> tasks;
  Clock* clock = &Clock::Real();
};

Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

std::string Refine(const std::string& prev, bool had_prev) {
  if (!had_prev || prev == "OK" || prev == "Started" || prev == "ExitedOK") return "ExitedOK";
  if (prev == "Warn" || prev == "ExitedWarn") return "ExitedWarn";
  return "Exited";
}

}  // namespace

void SetCheckinClock(Clock& clock) {
  std::lock_guard<std::mutex> g(Reg().mu);
  Reg().clock = &clock;
}

Clock& CheckinClock() {
  std::lock_guard<std::mutex> g(Reg().mu);
  return *Reg().clock;
}

namespace {

// Stores a task's state; the stored status, and the registry clock's time in *now when asked.
// One short hold of the registry lock: every worker reports here on every tick, at the same
// moment as the others.
std::string Store(const std::string& task, const std::string& status, const std::string& event,
                  TimePoint* now) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.tasks.find(task);
  const bool known = it != r.tasks.end();
  std::string stored = status;
  if (status == "Exited") stored = Refine(known ? it->second.status : "", known);
  if (!known) {
    it = r.tasks.emplace(task, TaskCheckin{}).first;
    it->second.name = task;
  }
  TaskCheckin& e = it->second;
  if (e.status != stored) e.status = stored;
  if (e.event != event) e.event = event;
  TimePoint t = r.clock->Now();
  e.ts = ToTs(t);
  if (now) *now = t;
  return stored;
}

}  // namespace

std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  return Store(task, status, event, nullptr);
}

std::map<std::string, std::string> Snapshot() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  std::map<std::string, std::string> out;
  for (const auto& [name, e] : r.tasks) out[name] = e.status;
  return out;
}

std::vector<TaskCheckin> Checkins() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<TaskCheckin> out;
  out.reserve(r.tasks.size());
  for (const auto& [name, e] : r.tasks) out.push_back(e);
  return out;
}

void State::ChangeLocked(const std::string& status, const std::string& event) {
  if (exited_) throw std::logic_error("checkin " + status + " for exited " + name_);
  TimePoint now;
  std::string stored = Store(name_, status, event, &now);
  if (last_ts_ != TimePoint{}) last_ts_ = now;
  timeout_reported_ = false;
  if (status == "Exited") exited_ = true;
  if (cb_) cb_(stored);
}

void State::Change(const std::string& status, const std::string& event) {
  std::lock_guard<std::mutex> g(mu_);
  ChangeLocked(status, event);
}

void State::Ok() { Change("OK", ""); }
void State::Warn(const std::string& event) { Change("Warn", event); }
void State::Error(const std::string& event) { Change("Error", event); }
void State::Unfinished(const std::string& event) { Change("Unfinished", event); }

void State::Exit() {
  std::lock_guard<std::mutex> g(mu_);
  // A worker unwinding from a fault did not end well, whatever it reported before.
  if (std::uncaught_exceptions() > 0 && !exited_) ChangeLocked("Error", "");
  ChangeLocked("Exited", "");
}

void State::Subscribe(Callback cb) {
  std::lock_guard<std::mutex> g(mu_);
  cb_ = std::move(cb);
}

void State::Watchdog(Duration timeout) {
  Clock& clock = CheckinClock();
  Duration sleep = timeout;
  TimePoint last_warning{};
  for (;;) {
    clock.Sleep(sleep);
    std::lock_guard<std::mutex> g(mu_);
    if (exited_) return;
    TimePoint now = clock.Now();
    Duration elapsed = now - last_ts_;
    if (elapsed < timeout) {
      sleep = timeout - elapsed;
      continue;
    }
    if (!timeout_reported_) {
      timeout_reported_ = true;
      std::string stored = Update(name_, "Timeout", "");
      if (cb_) cb_(stored);
    }
    if (last_warning == TimePoint{} || now - last_warning >= std::chrono::seconds(60)) {
      last_warning = now;
      log::Warnln("checkin timeout for", name_);
    }
    sleep = timeout;
  }
}

StatePtr StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<State>(name);
  Update(name, "Started");
  if (timeout > Duration::zero()) {
    s->last_ts_ = CheckinClock().Now();
    Go("checkinTimeout:" + name, [s, timeout] { s->Watchdog(timeout); });
  }
  return s;
}

}  // namespace kx::proc
