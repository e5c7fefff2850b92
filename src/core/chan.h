// Chan<T>: the bounded first-in-first-out queue that joins the agent's tasks, and Select, which
// waits on several queues at once with an optional deadline.
//
// Contract
//  - Capacity n > 0: Send blocks while n values are queued. Capacity 0 is a rendezvous: Send
//    returns only once a receiver has taken the value.
//  - Close is idempotent. After Close, sends fail (return false, the value is dropped), receivers
//    drain what is queued and are then told that no more values come (an empty optional). A
//    rendezvous value not yet taken when the queue closes is dropped and its Send returns false.
//  - Timed operations take a Clock and a deadline, so tests drive them with a ManualClock.
//
// Thread-safety: every operation may be called from any number of tasks at once. A queue is
// shared through std::shared_ptr (see MakeChan) or outlives all its users.
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace kx {

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };
enum class SendStatus { kSent, kFull, kClosed, kTimeout };

// The part of a queue that Select needs, independent of the element type.
class ChanBase {
 public:
  virtual ~ChanBase() = default;

  // Registers w to be fired on every change of this queue (a value in, a value out, close).
  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i] == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        return;
      }
    }
  }

 protected:
  // The wake-ups a change of the queue owes, made when this object goes out of scope: declared
  // before the lock guard, that is once the queue's lock is released, so that a woken task does
  // not run into the lock still held and sleep a second time (a ticker handing a tick to an idle
  // worker would wake it twice). Waiters stay pinned until fired (see Waiter::pins).
  class Wakeups {
   public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
      if (cv_ != nullptr) cv_->notify_one();
      for (size_t i = 0; i < n_; ++i) {
        waiters_[i]->Fire();
        waiters_[i]->pins.fetch_sub(1, std::memory_order_release);
      }
    }
    // False when full: the caller fires the waiter at once instead.
    bool Pin(Waiter* w) {
      if (n_ == kMax) return false;
      w->pins.fetch_add(1, std::memory_order_relaxed);
      waiters_[n_++] = w;
      return true;
    }
    void NotifyOne(std::condition_variable* cv) { cv_ = cv; }

   private:
    static constexpr size_t kMax = 4;
    Waiter* waiters_[kMax] = {};
    size_t n_ = 0;
    std::condition_variable* cv_ = nullptr;
  };

  // Caller holds mu_. With later, the waiters are fired when it goes out of scope.
  void FireWaiters(Wakeups* later = nullptr) {
    for (Waiter* w : waiters_) {
      if (later == nullptr || !later->Pin(w)) w->Fire();
    }
  }

  mutable std::mutex mu_;
  std::vector<Waiter*> waiters_;
};

template <typename T>
class Chan final : public ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity), limit_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() const {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  // Tasks blocked in Send waiting for room, and in Recv waiting for a value: what a test waits
  // for before it checks that they stay blocked.
  size_t SendersWaiting() const {
    std::lock_guard<std::mutex> g(mu_);
    return send_waiting_;
  }
  size_t ReceiversWaiting() const {
    std::lock_guard<std::mutex> g(mu_);
    return recv_waiting_;
  }

  // Blocks until the value is queued (or, for a rendezvous, taken). False when closed.
  bool Send(T v) {
    Wakeups wakeups;  // after the unlock
    std::unique_lock<std::mutex> lk(mu_);
    ++send_waiting_;
    not_full_.wait(lk, [&] { return closed_ || count_ < limit_; });
    --send_waiting_;
    if (closed_) return false;
    if (cap_ == 0) {  // the receiver must be woken before this task waits for the pick-up
      uint64_t seq = Push(std::move(v));
      not_full_.wait(lk, [&] { return closed_ || taken_ > seq; });
      return taken_ > seq;
    }
    Push(std::move(v), &wakeups);
    return true;
  }

  // Never waits. A rendezvous accepts only when a receiver is already blocked in Recv.
  SendStatus TrySend(T v) {
    Wakeups wakeups;  // after the unlock
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return SendStatus::kClosed;
    if (count_ == limit_ || (cap_ == 0 && recv_waiting_ == 0)) return SendStatus::kFull;
    Push(std::move(v), &wakeups);
    return SendStatus::kSent;
  }

  // Waits for room until deadline on clock.
  SendStatus SendUntil(T v, Clock& clock, TimePoint deadline) {
    Waiter w;
    AddWaiter(&w);
    SendStatus st = SendStatus::kTimeout;
    std::optional<uint64_t> seq;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!seq) {
          if (closed_) {
            st = SendStatus::kClosed;
            break;
          }
          if (count_ < limit_) {
            seq = Push(std::move(v));
            if (cap_ != 0) {
              st = SendStatus::kSent;
              break;
            }
          }
        }
        if (seq) {  // rendezvous: wait for the pick-up
          if (taken_ > *seq) {
            st = SendStatus::kSent;
            break;
          }
          if (closed_) {
            st = SendStatus::kClosed;
            break;
          }
        }
      }
      if (!clock.WaitUntil(w, deadline)) {
        std::lock_guard<std::mutex> g(mu_);
        if (seq && taken_ > *seq) {
          st = SendStatus::kSent;
        } else if (seq && !closed_) {
          DropNewest();  // still ours: a rendezvous value nobody took
          st = SendStatus::kTimeout;
        } else if (seq) {
          st = SendStatus::kClosed;
        }
        break;
      }
      std::lock_guard<std::mutex> g(w.mu);
      w.fired = false;
    }
    RemoveWaiter(&w);
    return st;
  }

  // Blocks for a value; empty when the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    if (count_ == 0 && !closed_) {
      ++recv_waiting_;
      not_empty_.wait(lk, [&] { return count_ > 0 || closed_; });
      --recv_waiting_;
    }
    if (count_ == 0) return std::nullopt;
    return Pop();
  }

  // Never waits: kValue (out filled), kEmpty or kClosed (closed and drained).
  RecvStatus TryRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ > 0) {
      out = Pop();
      return RecvStatus::kValue;
    }
    out.reset();
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }
  std::optional<T> TryRecv() {
    std::optional<T> v;
    TryRecv(v);
    return v;
  }

  // Waits for a value until deadline on clock: kValue, kClosed or kTimeout.
  RecvStatus RecvUntil(std::optional<T>& out, Clock& clock, TimePoint deadline);

  // Closes the queue (see the contract above). Returns true for the call that closed it.
  bool Close() {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    closed_ = true;
    if (cap_ == 0 && count_ > 0) DropNewest();
    not_empty_.notify_all();
    not_full_.notify_all();
    FireWaiters();
    return true;
  }

 private:
  // With later, the wake-ups wait for the caller's unlock; without, they are made here.
  uint64_t Push(T v, Wakeups* later = nullptr) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
    if (recv_waiting_ > 0) {
      if (later != nullptr) {
        later->NotifyOne(&not_empty_);
      } else {
        not_empty_.notify_one();
      }
    }
    if (!waiters_.empty()) FireWaiters(later);
    return pushed_++;
  }
  T Pop() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++taken_;
    if (cap_ == 0) {
      not_full_.notify_all();  // the rendezvous sender waits for its pick-up
    } else if (send_waiting_ > 0) {
      not_full_.notify_one();
    }
    if (!waiters_.empty()) FireWaiters();
    return v;
  }
  void DropNewest() {
    size_t idx = (head_ + count_ - 1) % slots_.size();
    slots_[idx].reset();
    --count_;
    --pushed_;
    not_full_.notify_all();
  }

  // The ring grows up to the capacity as values queue up, so a large queue that stays nearly
  // empty (the usual case) costs a few slots, not its worst case. Caller holds mu_.
  void Grow() {
    std::vector<std::optional<T>> bigger;
    bigger.reserve(std::min(limit_, std::max<size_t>(4, 2 * slots_.size())));
    for (size_t i = 0; i < count_; ++i)
      bigger.emplace_back(std::move(slots_[(head_ + i) % slots_.size()]));
    bigger.resize(bigger.capacity());
    slots_ = std::move(bigger);
    head_ = 0;
  }

  const size_t cap_;
  const size_t limit_;  // values that fit: the capacity, and 1 for a rendezvous
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t pushed_ = 0;  // values ever queued; a value's sequence number is pushed_ at its Push
  uint64_t taken_ = 0;   // values ever received
  bool closed_ = false;
  size_t recv_waiting_ = 0;
  size_t send_waiting_ = 0;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <typename T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

// A signal: a queue that is only ever closed (stop, done, finish barriers).
using Signal = Chan<bool>;
using SignalPtr = ChanPtr<bool>;
inline SignalPtr MakeSignal() { return MakeChan<bool>(0); }

// Select waits until one of its receive cases is ready (a value, or the queue closed) or its
// deadline passes. Cases are tried from a rotating start so that a busy queue cannot starve the
// others. Up to kMaxCases cases; no allocation.
//
//   std::optional<TimePoint> tick; std::optional<Event> ev;
//   int i = Select().Recv(*ticks, tick).Recv(*notices, ev).Wait();
//   // i is the case index; the case's optional is empty when that queue was closed.
class Select {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kNone = -2;  // TryWait found nothing ready
  static constexpr size_t kMaxCases = 8;

  template <typename T>
  Select& Recv(Chan<T>& ch, std::optional<T>& out) {
    assert(n_ < kMaxCases);
    cases_[n_++] = Case{&ch, &out, &TryCase<T>};
    return *this;
  }
  template <typename T>
  Select& Recv(const ChanPtr<T>& ch, std::optional<T>& out) {
    return Recv(*ch, out);
  }

  // Adds a deadline on clock; Wait returns kTimeout when it passes first.
  Select& Until(Clock& clock, TimePoint deadline) {
    clock_ = &clock;
    deadline_ = deadline;
    return *this;
  }
  Select& For(Clock& clock, Duration d) { return Until(clock, clock.Now() + d); }

  // Blocks until a case is ready (returns its index) or the deadline passes (kTimeout).
  int Wait();
  // Never blocks: the index of a ready case, or kNone.
  int TryWait() { return TryAll(); }

 private:
  struct Case {
    ChanBase* ch;
    void* out;
    bool (*try_fn)(ChanBase*, void*);
  };
  template <typename T>
  static bool TryCase(ChanBase* ch, void* out) {
    auto* o = static_cast<std::optional<T>*>(out);
    return static_cast<Chan<T>*>(ch)->TryRecv(*o) != RecvStatus::kEmpty;
  }
  int TryAll();

  Case cases_[kMaxCases];
  size_t n_ = 0;
  Clock* clock_ = nullptr;
  TimePoint deadline_{};
};

template <typename T>
RecvStatus Chan<T>::RecvUntil(std::optional<T>& out, Clock& clock, TimePoint deadline) {
  int i = Select().Recv(*this, out).Until(clock, deadline).Wait();
  if (i == Select::kTimeout) return RecvStatus::kTimeout;
  return out ? RecvStatus::kValue : RecvStatus::kClosed;
}

}  // namespace kx
