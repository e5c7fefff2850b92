#include "health/checkin.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/format.h"
#include "core/identifier.h"
#include "core/rand.h"
#include "core/ts.h"
#include "log/log.h"
#include "proc/checkin_registry.h"

namespace kx::health {

namespace {

struct Settings {
  std::mutex mu;
  api::AgentStatus status;  // every field but Tasks
  std::string agent;
  ServicePtr api;
};

Settings& Set() {
  static auto* s = new Settings;
  return *s;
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
  e.Start = NowTs(proc::CheckinClock());
  e.UUID = Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

void Setup(const std::string& agent, const std::string& version, const std::string& build_version,
           ServicePtr api, Clock& clock) {
  proc::SetCheckinClock(clock);
  Settings& s = Set();
  std::lock_guard<std::mutex> g(s.mu);
  s.agent = agent;
  s.api = std::move(api);
  s.status.Pid = getpid();
  s.status.Version = version;
  s.status.Started = s.status.Ts = NowTs(clock);
  // The commit is the last word of the build text; a text without a blank after its first
  // character names none.
  size_t sp = build_version.rfind(' ');
  s.status.Sha = sp != std::string::npos && sp >= 1 ? build_version.substr(sp + 1) : "";
}

bool Send(uint64_t host) {
  Settings& s = Set();
  api::AgentStatus status;
  std::string agent;
  ServicePtr api;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.status.Ts = NowTs(proc::CheckinClock());
    status = s.status;
    agent = s.agent;
    api = s.api;
  }
  for (const proc::TaskCheckin& c : proc::Checkins()) {
    status.Tasks.push_back(api::AgentTaskStatus{c.name, c.status, c.event, c.ts});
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

void SendLoop(const std::string& api_token, uint64_t host, const ChanPtr<TimePoint>& ticks,
              const std::function<void(TimePoint)>& skip_until) {
  // The agent identifier: the first 8 bytes of MD5("<token>:<host>"), as a query identifier is
  // made; its low 32 bits salt the check-in second.
  const uint32_t salt = static_cast<uint32_t>(IDFromString(Sprintf("%s:%d", api_token, host)));
  Ts next = 0;
  while (auto t = ticks->Recv()) {
    if (next != 0 && ToTs(*t) < next) continue;
    Send(host);
    next = NextCheckin(NowTs(proc::CheckinClock()), salt);
    log::Debugln("\tCheckin done! Go again at", DateTime(next));
    // The ticks before then would only be thrown away: sleep through them.
    if (skip_until) skip_until(FromTs(next));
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

}  // namespace kx::health
