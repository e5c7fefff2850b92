#include "proc/robustly.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "core/format.h"
#include "log/log.h"
#include "proc/stack.h"

namespace kx::proc {

namespace {

// The moving averages of the fault rate (the agent's SimpleEWMA and VariableEWMA).
class RateAverage {
 public:
  explicit RateAverage(double timeout_seconds)
      : simple_(timeout_seconds == 30), decay_(2 / (timeout_seconds + 1)) {}

  void Add(double x) {
    if (simple_) {
      value_ = value_ == 0 ? x : (2.0 / 31.0) * x + (29.0 / 31.0) * value_;
    } else if (count_ < kWarmup) {
      ++count_;
      value_ += x;
    } else if (count_ == kWarmup) {
      ++count_;
      value_ = value_ / kWarmup;
      value_ = value_ * (1 - decay_) + x * decay_;
    } else {
      value_ = (1 - decay_) * value_ + x * decay_;
    }
  }
  double Value() const { return simple_ || count_ > kWarmup ? value_ : 0; }

 private:
  static constexpr int kWarmup = 10;
  bool simple_;
  double decay_;
  double value_ = 0;
  int count_ = 0;
};

// The process's plain line logger: date, time and the text on standard error.
void PlainLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  std::string_view s = line;
  while (!s.empty()) {
    ssize_t w = ::write(STDERR_FILENO, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int Run(const std::function<void()>& fn, const RunOptions& options, Clock& clock) {
  RunOptions opts = options;
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == Duration(0)) opts.Timeout = std::chrono::seconds(1);
  if (!opts.Logger) opts.Logger = PlainLine;
  RateAverage average(Seconds(opts.Timeout));

  int faults = 0;
  TimePoint last_fault = clock.Now();
  bool within_rate = true;
  bool within_timeout = true;
  TimePoint exceeding_since{};

  for (;;) {
    FaultInfo fault;
    try {
      fn();
      return faults;
    } catch (...) {
      fault = CurrentFault();
    }
    ++faults;
    TimePoint now = clock.Now();
    double d = Seconds(now - last_fault);
    if (d > 0) {
      average.Add(1 / d);
      if (average.Value() > opts.RateLimit) {
        if (within_rate) exceeding_since = now;
        within_timeout = now < exceeding_since + opts.Timeout;
        within_rate = false;
      } else {
        within_rate = true;
      }
    }
    last_fault = now;

    if (!within_rate && !within_timeout) {
      throw Fault(Sprintf("giving up after %d errors at %.2f/sec since %s", faults,
                          average.Value(), FormatTime(exceeding_since)));
    }
    if (opts.PrintStack) opts.Logger(Sprintf("[robustly] %v\n%s", fault.what, fault.stack));
    if (opts.RetryDelay > Duration(0)) clock.Sleep(opts.RetryDelay);
  }
}

RunOptions AgentRunOptions(double rateLimit, Duration timeout) {
  RunOptions o;
  o.RateLimit = rateLimit;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warnln(text); };
  return o;
}

}  // namespace kx::proc
