#include "health/checkin.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <stdexcept>

#include "core/format.h"
#include "core/rand.h"
#include "core/task.h"
#include "core/ts.h"
#include "log/log.h"
#include "query/fingerprint.h"

namespace kx::health {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, api::AgentTaskStatus> tasks;
  api::AgentStatus status;  // every field but Tasks
  std::string agent;
  ServicePtr api;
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

// "2024/03/05 14:07:09", local time, for the debug line of the next check-in.
std::string DateTime(Ts ts) {
  time_t t = static_cast<time_t>(ts);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

api::Event AgentEvent(uint64_t host, const std::string& type, const std::string& message) {
  api::Event e;
  e.Start = NowTs(CheckinClock());
  e.UUID = Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

Clock& CheckinClock() {
  std::lock_guard<std::mutex> g(Reg().mu);
  return *Reg().clock;
}

void Setup(const std::string& agent, const std::string& version,
           const std::string& build_version, ServicePtr api, Clock& clock) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  r.clock = &clock;
  r.agent = agent;
  r.api = std::move(api);
  r.status.Pid = getpid();
  r.status.Version = version;
  r.status.Started = r.status.Ts = NowTs(clock);
  // The commit is the last word of the build text; a text without a blank after its first
  // character names none.
  size_t sp = build_version.rfind(' ');
  r.status.Sha = sp != std::string::npos && sp >= 1 ? build_version.substr(sp + 1) : "";
}

std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.tasks.find(task);
  std::string stored = status;
  if (status == "Exited") {
    stored = Refine(it == r.tasks.end() ? "" : it->second.Status, it != r.tasks.end());
  }
  api::AgentTaskStatus& e = r.tasks[task];
  e.Name = task;
  e.Status = stored;
  e.Event = event;
  e.Ts = NowTs(*r.clock);
  return stored;
}

std::map<std::string, std::string> Snapshot() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  std::map<std::string, std::string> out;
  for (const auto& [name, e] : r.tasks) out[name] = e.Status;
  return out;
}

std::vector<api::AgentTaskStatus> Tasks() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<api::AgentTaskStatus> out;
  out.reserve(r.tasks.size());
  for (const auto& [name, e] : r.tasks) out.push_back(e);
  return out;
}

bool Send(uint64_t host) {
  Registry& r = Reg();
  api::AgentStatus status;
  std::string agent;
  ServicePtr api;
  {
    std::lock_guard<std::mutex> g(r.mu);
    r.status.Ts = NowTs(*r.clock);
    status = r.status;
    status.Tasks.reserve(r.tasks.size());
    for (const auto& [name, e] : r.tasks) status.Tasks.push_back(e);
    agent = r.agent;
    api = r.api;
  }
  if (!api) {
    log::Warnln("checkin failed:", "no API client");
    return false;
  }
  Reply reply;
  Error err = api->CheckIn(host, agent, status, &reply);
  if (reply.StatusCode != 0 && reply.StatusCode != 200) {
    log::Warnln("checkin failed with http status", reply.StatusCode, reply.Status);
    return false;
  }
  if (err) {
    log::Warnln("checkin failed:", err.Message());
    return false;
  }
  log::Println("checkin OK");
  return true;
}

Ts NextCheckin(Ts now, uint32_t salt) {
  Ts m = (now + 59) / 60 * 60;
  return RandomlyWithinNext(m, 60, salt);
}

void SendLoop(const std::string& api_token, uint64_t host, const ChanPtr<TimePoint>& ticks) {
  // The agent identifier: the first 8 bytes of MD5("<token>:<host>"), as a query identifier is
  // made; its low 32 bits salt the check-in second.
  const uint32_t salt =
      static_cast<uint32_t>(query::IDFromString(Sprintf("%s:%d", api_token, host)));
  Ts next = 0;
  while (auto t = ticks->Recv()) {
    if (next != 0 && ToTs(*t) < next) continue;
    Send(host);
    next = NextCheckin(NowTs(CheckinClock()), salt);
    log::Debugln("\tCheckin done! Go again at", DateTime(next));
  }
}

bool SendStartupEvent(const ServicePtr& api, uint64_t host, const std::string& agent,
                      const std::string& version) {
  api::Event e =
      AgentEvent(host, "Agent Startup", Sprintf("%s starting version %s", agent, version));
  Error err = api ? api->CreateEvent(e, nullptr) : Error("no API client");
  if (err) {
    log::Println("could not send agent startup event to API");
    return false;
  }
  log::Println("sent agent startup event to API");
  return true;
}

bool SendShutdownEvent(const ServicePtr& api, uint64_t host, const std::string& message) {
  log::Println("sending shutdown event");
  api::Event e = AgentEvent(host, "Agent Shutdown", message);
  Error err = api ? api->CreateEvent(e, nullptr) : Error("no API client");
  if (err) {
    log::Println("could not send shutdown event:", err.Message());
    return false;
  }
  return true;
}

void State::ChangeLocked(const std::string& status, const std::string& event) {
  if (exited_) throw std::logic_error("checkin " + status + " for exited " + name_);
  std::string stored = Update(name_, status, event);
  if (lastTs_ != TimePoint{}) lastTs_ = CheckinClock().Now();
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
    Duration elapsed = now - lastTs_;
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
    s->lastTs_ = CheckinClock().Now();
    Go("checkinTimeout:" + name, [s, timeout] { s->Watchdog(timeout); });
  }
  return s;
}

}  // namespace kx::health
