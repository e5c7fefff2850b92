#include "core/ticker.h"

#include "core/task.h"

namespace kx {

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name)
    : owner_(std::move(owner)), name_(std::move(name)) {}

ChanPtr<TimePoint> Subscriber::C() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::CloseLocked() {
  if (!ch_closed_) {
    ch_closed_ = true;
    ch_->Close();
  }
}

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  std::lock_guard<std::mutex> g(owner_->mu_);
  bool changed;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;  // never counts down to a delivery again
    changed = true;
  } else {
    changed = period != period_;
    period_ = period;
    ticks_to_skip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  if (changed && started_ && !ch_closed_) {
    if (ch_->TryRecv() && ticks_to_skip_ > 0) --ticks_to_skip_;
  }
}

void Subscriber::SkipUntil(TimePoint t) {
  std::lock_guard<std::mutex> g(owner_->mu_);
  skip_until_ = t;
}

void Subscriber::Nuke() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  CloseLocked();
}

void Subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> g(owner_->mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    owner_->subscribers_.erase(name_);
  }
  CloseLocked();
  owner_->MaybeFinishLocked();
}

void Subscriber::SetMinSuccessPct(int64_t pct) {
  std::lock_guard<std::mutex> g(owner_->mu_);
  min_success_pct_ = pct;
}

int64_t Subscriber::Dropped() const {
  std::lock_guard<std::mutex> g(owner_->mu_);
  return dropped_;
}

bool Subscriber::NukedByLostTicks() const {
  std::lock_guard<std::mutex> g(owner_->mu_);
  return nuked_by_lost_ticks_;
}

Ticker::Ticker(Duration period, Duration offset, Clock& clock)
    : period_(period), offset_(offset), clock_(clock) {}

std::shared_ptr<Ticker> Ticker::New(Duration period, Duration offset, Clock& clock) {
  auto t = std::make_shared<Ticker>(period, offset, clock);
  Go("ticker", [t] {
    t->Run();
    t->run_done_->Close();
  });
  return t;
}

SubscriberPtr Ticker::Subscribe(const std::string& name) { return Register(name, false); }
SubscriberPtr Ticker::DrySubscribe(const std::string& name) { return Register(name, true); }

SubscriberPtr Ticker::Register(const std::string& name, bool dry) {
  auto s = std::make_shared<Subscriber>(shared_from_this(), name);
  std::lock_guard<std::mutex> g(mu_);
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    s->dropped_ = old.dropped_;
    if (!old.ch_closed_) {
      old.CloseLocked();
      old.unsubscribed_ = true;  // its own Unsubscribe must not remove the new entry
    }
  }
  if (stop_ch_closed_ || dry) s->CloseLocked();
  subscribers_[name] = s;
  return s;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_ch_closed_) return;
  stop_ch_closed_ = true;
  stop_ch_->Close();
  has_timer_ = false;
  MaybeFinishLocked();
}

bool Ticker::Stopped() const {
  std::lock_guard<std::mutex> g(mu_);
  return stop_ch_closed_;
}

int64_t Ticker::Dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
  out["ticker"] = dropped_;
  return out;
}

void Ticker::MaybeFinishLocked() {
  if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
    finish_ch_closed_ = true;
    finish_ch_->Close();
  }
}

void Ticker::CloseAllLocked() {
  for (auto& [name, s] : subscribers_) s->CloseLocked();
}

void Ticker::Run() {
  std::optional<bool> stop;
  // The first tick is due at the next instant of the phase; the later ones follow it by whole
  // periods (not from the moment the thread happened to wake), so that every ticker and timer
  // aligned to the same phase expires at the same instant and wakes the machine once.
  TimePoint first = clock_.Now();
  if (offset_.count() >= 0) {
    int64_t p = period_.count();
    int64_t d = UnixNanos(first) % p;
    int64_t o = offset_.count();
    Duration wait(d < o ? o - d : d > o ? p + o - d : 0);
    first += wait;
    if (wait.count() > 0) Select().Recv(*stop_ch_, stop).Until(clock_, first).Wait();
  }

  TimePoint next;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_ch_closed_) {
      CloseAllLocked();
      return;
    }
    has_timer_ = true;
    next = first + period_;
  }

  bool start_tick = offset_.count() >= 0;
  for (;;) {
    TimePoint t;
    if (start_tick) {
      start_tick = false;
      t = clock_.Now();
    } else {
      if (Select().Recv(*stop_ch_, stop).Until(clock_, next).Wait() != Select::kTimeout) break;
      TimePoint now = clock_.Now();
      t = now > next ? now : next;
      next += period_;
      if (next <= now) {
        // We fell behind (a suspended machine): skip the missed ticks, keep the phase.
        next += ((now - next) / period_ + 1) * period_;
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    if (stop_ch_closed_) break;
    Deliver(t);
  }
  std::lock_guard<std::mutex> g(mu_);
  CloseAllLocked();
}

void Ticker::DeliverNow(TimePoint t) {
  std::lock_guard<std::mutex> g(mu_);
  if (!stop_ch_closed_) Deliver(t);
}

void Ticker::Deliver(TimePoint t) {
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.ch_closed_) continue;
    if (s.ticks_to_skip_ != 0) {
      --s.ticks_to_skip_;
      continue;
    }
    s.ticks_to_skip_ = s.period_ - 1;
    if (t < s.skip_until_) continue;
    std::optional<TimePoint> pending;
    if (s.ch_->TryRecv(pending) == RecvStatus::kValue) {
      ++s.dropped_;
      ++dropped_;
      if (s.min_success_pct_ > 0 && !s.last_tick_lost_) {
        s.last_tick_lost_ = true;
        bool full_history = s.success_pct_.samples == 31;
        s.success_pct_.Record(false);
        if (full_history && s.success_pct_.SuccessPct() < s.min_success_pct_) {
          s.nuked_by_lost_ticks_ = true;
          s.CloseLocked();
          continue;
        }
      }
    } else if (s.min_success_pct_ > 0) {
      s.last_tick_lost_ = false;
      s.success_pct_.Record(true);
    }
    s.ch_->TrySend(t);
  }
}

}  // namespace kx
