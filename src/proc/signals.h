// Termination signals and the orderly shutdown.
//
// BlockTerminationSignals must run in main() before any other task starts, so that hang-up,
// interrupt and terminate reach only the signal task. HandleSignals starts that task: on the
// first of those signals it runs the shutdown function (bounded by the shutdown time limit),
// writes one final log line and exits the process with status 0.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace kx::proc {

// What the shutdown function is waiting for right now; the signal task reports it when the
// shutdown overruns its time limit.
class StageNote {
 public:
  void Set(std::string stage) {
    std::lock_guard<std::mutex> g(mu_);
    stage_ = std::move(stage);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return stage_;
  }

 private:
  mutable std::mutex mu_;
  std::string stage_;
};

// The agent's shutdown function: given the signal and the stage note, returns true when done.
using ShutdownFunc = std::function<bool(int signal, StageNote& note)>;

constexpr Duration kShutdownLimit = std::chrono::milliseconds(5500);

void BlockTerminationSignals();
void HandleSignals(ShutdownFunc shutdown);

}  // namespace kx::proc
