#include "proc/explogger.h"

#include <algorithm>

namespace kx::proc {

void expLoggerState::Error(TimePoint now, const kx::Error& err) {
  ++errorCount_;
  if (now > nextLog_) {
    if (exponent_ < maxExponent_) ++exponent_;
    nextLog_ = now + std::chrono::seconds(int64_t{1} << std::min(exponent_, 40));
    if (log_) log_(prefix_, err);
  }
}

bool expLoggerState::VerifyNoError(TimePoint now, const kx::Error& err) {
  if (err) {
    Error(now, err);
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    nextLog_ = TimePoint{};
  }
  return true;
}

}  // namespace kx::proc
