#include "core/clock.h"

namespace kx {

Clock& Clock::Real() {
  // Never freed: tasks may still wait on it while the process exits.
  static RealClock* clock = new RealClock;
  return *clock;
}

TimePoint RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

bool RealClock::WaitUntil(Waiter& w, TimePoint deadline) {
  // Wait on the monotonic clock so that a wall-clock step does not stretch or cut the wait.
  auto steady_deadline = std::chrono::steady_clock::now() + (deadline - Now());
  std::unique_lock<std::mutex> lk(w.mu);
  return w.cv.wait_until(lk, steady_deadline, [&] { return w.fired; });
}

ManualClock::ManualClock(TimePoint start) : now_ns_(UnixNanos(start)) {}

TimePoint ManualClock::Now() const { return FromUnixNanos(now_ns_.load()); }

bool ManualClock::WaitUntil(Waiter& w, TimePoint deadline) {
  std::list<Pending>::iterator it;
  {
    std::lock_guard<std::mutex> g(mu_);
    it = pending_.insert(pending_.end(), Pending{deadline, &w});
    ++wait_count_;
    changed_.notify_all();
  }
  bool fired;
  {
    std::unique_lock<std::mutex> lk(w.mu);
    w.cv.wait(lk, [&] { return w.fired || now_ns_.load() >= UnixNanos(deadline); });
    fired = w.fired;
  }
  std::lock_guard<std::mutex> g(mu_);
  pending_.erase(it);
  changed_.notify_all();
  return fired;
}

void ManualClock::Advance(Duration d) { Set(Now() + d); }

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> g(mu_);
  if (UnixNanos(t) > now_ns_.load()) now_ns_.store(UnixNanos(t));
  for (auto& p : pending_) {
    if (UnixNanos(p.deadline) <= now_ns_.load()) {
      // Lock order: clock, then waiter. A waiter never takes the clock's lock while holding its
      // own.
      std::lock_guard<std::mutex> wg(p.waiter->mu);
      p.waiter->cv.notify_all();
    }
  }
}

void ManualClock::BlockUntilWaiters(size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait(lk, [&] { return pending_.size() >= n; });
}

size_t ManualClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

}  // namespace kx

namespace kx {

uint64_t ManualClock::WaitCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return wait_count_;
}

void ManualClock::BlockUntilWaitCount(uint64_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait(lk, [&] { return wait_count_ >= n; });
}

std::optional<TimePoint> ManualClock::NextDeadline() const {
  std::lock_guard<std::mutex> g(mu_);
  std::optional<TimePoint> first;
  for (const auto& p : pending_) {
    if (!first || p.deadline < *first) first = p.deadline;
  }
  return first;
}

}  // namespace kx
