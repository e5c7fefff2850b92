#include "health/checkin.h"

#include <stdexcept>

namespace kx::health {

namespace {
std::mutex registry_mu;
std::map<std::string, std::string>& Registry() {
  static auto* r = new std::map<std::string, std::string>;
  return *r;
}
}  // namespace

std::string Update(const std::string& task, const std::string& status, const std::string&) {
  std::lock_guard<std::mutex> g(registry_mu);
  auto& r = Registry();
  std::string stored = status;
  if (status == "Exited") {
    // An exit keeps the last health seen: a worker that ended well reads "ExitedOK".
    auto it = r.find(task);
    std::string prev = it == r.end() ? "" : it->second;
    if (prev == "Warn" || prev == "ExitedWarn") {
      stored = "ExitedWarn";
    } else if (prev == "Error" || prev == "Timeout" || prev == "Exited") {
      stored = "Exited";
    } else {
      stored = "ExitedOK";
    }
  }
  r[task] = stored;
  return stored;
}

std::map<std::string, std::string> Snapshot() {
  std::lock_guard<std::mutex> g(registry_mu);
  return Registry();
}

void State::Change(const std::string& status, const std::string& event) {
  std::lock_guard<std::mutex> g(mu_);
  if (exited_) throw std::logic_error("checkin " + status + " for exited " + name_);
  Update(name_, status, event);
  if (status == "Exited") exited_ = true;
}

void State::Ok() { Change("OK", ""); }
void State::Warn(const std::string& event) { Change("Warn", event); }
void State::Error(const std::string& event) { Change("Error", event); }
void State::Unfinished(const std::string& event) { Change("Unfinished", event); }
void State::Exit() { Change("Exited", ""); }

StatePtr StartWithTimeout(const std::string& name, Duration) {
  auto s = std::make_shared<State>(name);
  Update(name, "Started");
  return s;
}

}  // namespace kx::health
