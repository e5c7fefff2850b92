// Ticker: the shared multi-period ticker that drives every periodic worker.
//
// A ticker fires every period, phase-aligned to the wall clock by its offset (period 1s, offset
// 1s ticks on whole seconds; period 5s, offset 1s on seconds 1, 6, 11, ... of each minute). Each
// named Subscriber has a one-slot tick queue: a tick not taken by the time the next one is due is
// replaced by the newer one and counted as dropped, so a slow subscriber never delays the ticker
// or the others. A subscriber may ask for every N-th tick at a chosen phase (SetPeriod).
//
// Shutdown: Stop closes every subscriber's tick queue; FinishCh is closed once the ticker is
// stopped and the last subscription has unsubscribed.
//
// Thread-safety: one lock per ticker guards the ticker and all its subscriptions; every
// operation may be called from any task. Readers take ticks from C() without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/clock.h"

namespace kx {

class Ticker;

// History of a subscription's taken (1) and dropped (0) ticks, newest in the lowest bit.
struct TickHistory {
  uint32_t val = 0;
  uint32_t samples = 0;
  void Record(bool taken) {
    val = (val << 1) | (taken ? 1u : 0u);
    if (samples < 31) ++samples;
  }
  int64_t SuccessPct() const { return static_cast<int64_t>(__builtin_popcount(val)) * 100 / 32; }
};

class Subscriber {
 public:
  // The tick queue; the first call marks the subscription started (ticks are delivered only to
  // started subscriptions). Read it until it is closed.
  ChanPtr<TimePoint> C();
  const std::string& Name() const { return name_; }
  // Deliver every period-th tick, the first on the (period - offset)-th tick from now when
  // 0 <= offset < period. A period below 1 ends delivery.
  void SetPeriod(int64_t period, int64_t offset);
  // Leaves out the ticks before t: the subscriber sleeps through them instead of waking to
  // throw them away, and they do not count as dropped. A later call replaces the earlier one.
  void SkipUntil(TimePoint t);
  // Closes the tick queue but keeps the subscription (and so the finish barrier) in place.
  void Nuke();
  // Removes the subscription and closes its queue; safe to call more than once.
  void Unsubscribe();
  // Success-rate guard: close the queue when fewer than pct percent of recent ticks were taken.
  // 0 (the default) turns it off.
  void SetMinSuccessPct(int64_t pct);
  int64_t Dropped() const;
  bool NukedByLostTicks() const;

  Subscriber(std::shared_ptr<Ticker> owner, std::string name);

 private:
  friend class Ticker;
  void CloseLocked();

  ChanPtr<TimePoint> ch_ = MakeChan<TimePoint>(1);
  std::shared_ptr<Ticker> owner_;
  const std::string name_;
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;
  int64_t min_success_pct_ = 0;
  TimePoint skip_until_{};
  TickHistory success_pct_;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

// How a worker sleeps through the ticks of its subscription while a tick would find nothing to
// do. It is given the subscription's SkipUntil as a function; without one the worker takes every
// tick and every call here does nothing. Sleep and Wake do nothing when the worker is asleep or
// awake already, so a loop may call them on every pass without taking the ticker's lock. Not
// synchronised: its callers hold the lock that guards what decides between sleeping and waking.
class TickSleep {
 public:
  TickSleep() = default;
  explicit TickSleep(std::function<void(TimePoint)> skip_until)
      : skip_until_(std::move(skip_until)) {}

  // Leaves out every tick until Wake.
  void Sleep() {
    if (skip_until_ && !asleep_) {
      asleep_ = true;
      skip_until_(TimePoint::max());
    }
  }
  // Gives the ticks back.
  void Wake() {
    if (asleep_) {
      asleep_ = false;
      skip_until_(TimePoint::min());
    }
  }
  // For a worker that is awake: leaves out the ticks before t, and takes them again from t on.
  void SleepUntil(TimePoint t) const {
    if (skip_until_) skip_until_(t);
  }

 private:
  std::function<void(TimePoint)> skip_until_;
  bool asleep_ = false;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Creates a ticker and starts its run task. A negative offset means no alignment (and no
  // immediate first tick).
  static std::shared_ptr<Ticker> New(Duration period, Duration offset,
                                     Clock& clock = Clock::Real());

  SubscriberPtr Subscribe(const std::string& name);
  // A subscription whose queue is closed from the start: it only holds the finish barrier.
  SubscriberPtr DrySubscribe(const std::string& name);
  void Stop();
  bool Stopped() const;
  SignalPtr FinishCh() const { return finish_ch_; }
  int64_t Dropped() const;
  // Name -> dropped count of each current subscription, plus "ticker" -> the ticker's total.
  std::map<std::string, int64_t> DroppedDetails() const;

  Duration Period() const { return period_; }
  // Delivers one tick at t now, exactly as the run task does on a timer tick (benchmarks).
  void DeliverNow(TimePoint t);
  // Closed when the run task has ended (after Stop); lets an owner wait before it frees the
  // clock the ticker runs on.
  SignalPtr RunDone() const { return run_done_; }

  Ticker(Duration period, Duration offset, Clock& clock);

 private:
  friend class Subscriber;
  SubscriberPtr Register(const std::string& name, bool dry);
  void Run();
  void Deliver(TimePoint t);
  void CloseAllLocked();
  void MaybeFinishLocked();

  const Duration period_;
  const Duration offset_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, SubscriberPtr> subscribers_;
  bool has_timer_ = false;
  SignalPtr stop_ch_ = MakeSignal();
  SignalPtr finish_ch_ = MakeSignal();
  SignalPtr run_done_ = MakeSignal();
  bool stop_ch_closed_ = false;
  bool finish_ch_closed_ = false;
  int64_t dropped_ = 0;
};

using TickerPtr = std::shared_ptr<Ticker>;

}  // namespace kx
