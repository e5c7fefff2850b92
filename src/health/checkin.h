// The check-in registry: every worker records its current status under its task name.
//
// Workers either call Update directly ("Started" on entry, "Exited" on every way out) or hold a
// check-in task object from StartWithTimeout. The registry is process-wide and internally locked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace kx::health {

// Stores status (with the "Exited" refinement) and event for task; returns the stored status.
std::string Update(const std::string& task, const std::string& status,
                   const std::string& event = "");
// Current status of every task, for tests and the check-in.
std::map<std::string, std::string> Snapshot();

class State {
 public:
  explicit State(std::string name) : name_(std::move(name)) {}
  void Ok();
  void Warn(const std::string& event);
  void Error(const std::string& event);
  void Unfinished(const std::string& event);
  void Exit();
  const std::string& Name() const { return name_; }

 private:
  void Change(const std::string& status, const std::string& event);
  std::mutex mu_;
  std::string name_;
  bool exited_ = false;
};

using StatePtr = std::shared_ptr<State>;

// Opens a check-in task object and records "Started" for it. A time-out of 0 or less means none.
StatePtr StartWithTimeout(const std::string& name, Duration timeout);

}  // namespace kx::health
