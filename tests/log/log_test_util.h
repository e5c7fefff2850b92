// What the logger tests share: a capturing destination, a fixed zone and a manual clock.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "log/log.h"

namespace kx::log {

class CaptureOutput final : public Output {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
    return Error();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::string All() {
    std::string out;
    for (auto& l : Lines()) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Local time is UTC while a test runs, so dates and backup names are known in advance.
class ScopedUtc {
 public:
  ScopedUtc() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~ScopedUtc() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// 2024-03-05 14:07:09 UTC.
inline TimePoint March5() { return FromUnixNanos(1709647629LL * 1'000'000'000); }

inline std::string Pid() { return std::to_string(getpid()); }

}  // namespace kx::log
