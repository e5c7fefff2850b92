// The database liveness checkpoint: the time of the last successful database step.
//
// A worker that completes a database step calls SetCheckPoint; IsAlive tells whether that
// happened within the last 15 seconds. Before the first checkpoint it reads as not alive (the
// checkpoint starts at the zero time). The process-wide functions use the real clock.
//
// Thread-safety: guarded by its own lock; safe from any task.
#pragma once

#include <mutex>

#include "core/clock.h"

namespace kx {

constexpr Duration kLivenessLimit = std::chrono::seconds(15);

class Liveness {
 public:
  explicit Liveness(Clock& clock = Clock::Real()) : clock_(clock) {}
  void SetCheckPoint();
  bool IsAlive() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  TimePoint checkpoint_{};
};

void SetCheckPoint();
bool IsAlive();

}  // namespace kx
