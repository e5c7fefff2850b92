// Clock: the only way the agent reads the time, sleeps or waits with a deadline.
//
// RealClock reads the system clock and waits on condition variables. ManualClock stands still
// until a test moves it with Advance or Set; waits whose deadline the move reaches wake at once.
// Both are thread-safe. Code under test takes a Clock& and never sleeps on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace kx {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

// A wake-up flag shared between one waiting task and the things it waits for (queues, clocks).
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Wake-ups on their way: a queue pins a registered waiter under its own lock and fires it once
  // that lock is released. The waiting task unregisters (under the queue's lock, so no new pin
  // comes after) and then waits here for the pins to go before its waiter goes away.
  std::atomic<int> pins{0};

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    while (pins.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  // Sets the flag and wakes the waiting task. The wake-up comes after the unlock, so that the
  // woken task does not run straight into the lock still held here and sleep a second time.
  void Fire() {
    {
      std::lock_guard<std::mutex> g(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks until w is fired or the clock reaches deadline. Returns true when fired (w.fired stays
  // set for the caller to clear), false at the deadline. The caller must not hold w.mu.
  virtual bool WaitUntil(Waiter& w, TimePoint deadline) = 0;

  void SleepUntil(TimePoint deadline) {
    Waiter never;
    WaitUntil(never, deadline);
  }
  void Sleep(Duration d) { SleepUntil(Now() + d); }

  // The process-wide real clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool WaitUntil(Waiter& w, TimePoint deadline) override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  bool WaitUntil(Waiter& w, TimePoint deadline) override;

  // Moves the clock and wakes every wait whose deadline has been reached. Time never goes back.
  void Advance(Duration d);
  void Set(TimePoint t);

  // Blocks (in real time) until at least n tasks are waiting on this clock; lets a test know that
  // a worker has reached its wait before it moves the clock.
  void BlockUntilWaiters(size_t n);
  size_t Waiters() const;
  // Number of waits ever begun on this clock; with BlockUntilWaitCount a test knows that a worker
  // has finished reacting to a move of the clock and waits again.
  uint64_t WaitCount() const;
  void BlockUntilWaitCount(uint64_t n);
  // The earliest deadline among the current waits, none without waits: what a worker means to
  // sleep until.
  std::optional<TimePoint> NextDeadline() const;

 private:
  struct Pending {
    TimePoint deadline;
    Waiter* waiter;
  };
  std::atomic<int64_t> now_ns_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Pending> pending_;
  uint64_t wait_count_ = 0;
};

// Whole helpers for the usual conversions.
inline int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
inline TimePoint FromUnixNanos(int64_t ns) { return TimePoint(Duration(ns)); }
// Milliseconds since the epoch as servers send them (BSON dates): any 64-bit value, held to the
// years a TimePoint reaches (1677 to 2262) instead of overflowing.
inline TimePoint FromUnixMillis(int64_t ms) {
  constexpr int64_t kLimit = INT64_MAX / 1000000;
  return TimePoint(Duration(std::clamp(ms, -kLimit, kLimit) * 1000000));
}

}  // namespace kx
