// Stack traces for fault reports, and the fault the agent raises itself.
//
// A C++ exception carries no stack, so the guards that report a fault (the entry guard, the robust
// runner, the shutdown's clean-up task, the task fault handler) print the stack of the task that
// caught it; a Fault records the stack where it was raised and the guards print that instead.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kx::proc {

// The calling task's stack, one frame per line, innermost first, without this function and the
// skip frames below it.
std::string StackTrace(int skip = 0);

// A fault raised on purpose (a programming error, the robust runner giving up).
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what) : std::runtime_error(what), stack_(StackTrace()) {}
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// The text and stack of a fault being handled (call inside a catch block): the exception's
// message ("unknown fault" for a non-standard one) and its recorded or the current stack.
struct FaultInfo {
  std::string what;
  std::string stack;
};
FaultInfo CurrentFault();

}  // namespace kx::proc
