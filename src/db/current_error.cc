#include "db/current_error.h"

#include "log/log.h"

namespace kx::db {

std::string getErrorCode(const Error& err) {
  if (!err) return "";
  if (err.Code()) return std::to_string(*err.Code());
  return err.Message();
}

Error simpleCodedError(const Error& err, long long code) {
  return Error(err.Message(), "*common.simpleCodedError", code);
}

bool currentError::Update(const Error& err) {
  if (!err) {
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_ = TimePoint{};
    }
    return false;
  }
  const std::string code = getErrorCode(err);
  const TimePoint now = clock_.Now();
  if (code == lastErrCode_) {
    if (interval_ > Duration::zero()) {
      if (now - lastLog_ >= interval_) {
        lastLog_ = now;
        log::Warnln(prefix_ + err.Message());
      }
    } else {
      log::Debugln(prefix_ + err.Message());
    }
    return false;
  }
  lastErrCode_ = code;
  lastLog_ = now;
  log::Warnln(prefix_ + err.Message());
  return true;
}

void currentError::Set(const Error& err) {
  lastErrCode_ = getErrorCode(err);
  lastLog_ = lastErrCode_.empty() ? TimePoint{} : clock_.Now();
}

}  // namespace kx::db
