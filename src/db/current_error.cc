#include "db/current_error.h"

#include "log/log.h"

namespace kx::db {

std::string GetErrorCode(const Error& err) {
  if (!err) return "";
  if (err.Code()) return std::to_string(*err.Code());
  return err.Message();
}

Error SimpleCodedError(const Error& err, long long code) {
  return Error(err.Message(), "*common.simpleCodedError", code);
}

bool CurrentError::Update(const Error& err, const std::string& err_code) {
  if (!err) {
    if (!sticky_ && !last_err_code_.empty()) {
      last_err_code_.clear();
      last_log_ = TimePoint{};
    }
    return false;
  }
  const std::string& code = err_code;
  const TimePoint now = clock_.Now();
  if (code == last_err_code_) {
    if (interval_ > Duration::zero()) {
      if (now - last_log_ >= interval_) {
        last_log_ = now;
        log::Warnln(prefix_ + err.Message());
      }
    } else {
      log::Debugln(prefix_ + err.Message());
    }
    return false;
  }
  last_err_code_ = code;
  last_log_ = now;
  log::Warnln(prefix_ + err.Message());
  return true;
}

void CurrentError::Set(const Error& err, const std::string& code) {
  last_err_code_ = err ? code : "";
  last_log_ = last_err_code_.empty() ? TimePoint{} : clock_.Now();
}

}  // namespace kx::db
