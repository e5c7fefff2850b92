// CurrentError: the repeated-error filter. A new error is logged at once as a warning; the same
// error again only after the filter's interval (or at DEBUG every time when the interval is 0).
//
// Errors are compared by code: an error's code when it carries one, else its message. Each filter
// belongs to one worker and is not locked.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace kx::db {

// The text an error is compared by: "" for no error, its code when it has one, else its message.
std::string GetErrorCode(const Error& err);

// An error carrying a code of its own choosing (its message is the wrapped error's message).
Error SimpleCodedError(const Error& err, long long code);

class CurrentError {
 public:
  CurrentError(std::string prefix, Duration interval, bool sticky, Clock& clock = Clock::Real())
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {}

  // Logs err as described above; true when err is a new error. No error resets the filter
  // unless it is sticky.
  bool Update(const Error& err) { return Update(err, GetErrorCode(err)); }
  // The same with the code the error is compared by given (a text code: "Throttling").
  bool Update(const Error& err, const std::string& code);
  // Tracks err without logging.
  void Set(const Error& err) { Set(err, GetErrorCode(err)); }
  void Set(const Error& err, const std::string& code);

  const std::string& LastErrCode() const { return last_err_code_; }

 private:
  std::string last_err_code_;
  std::string prefix_;
  TimePoint last_log_{};
  Duration interval_;
  bool sticky_;
  Clock& clock_;
};

}  // namespace kx::db
