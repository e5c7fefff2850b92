#include "proc/exit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/task.h"
#include "proc/stack.h"

namespace kx::proc {

namespace {

std::atomic<Clock*> watchdog_clock{nullptr};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The report of a fault in a task without a guard, in the manner of a runtime's crash report.
void TaskFaultReport(const std::string& task, const std::string& what) {
  // Called inside the task's catch block: a Fault still carries the stack where it was raised.
  std::string stack = std::current_exception() ? CurrentFault().stack : StackTrace();
  std::string report = "panic: " + what + "\n\ntask " + task + " [running]:\n" + stack;
  WriteAll(STDERR_FILENO, report);
  std::_Exit(kExitTaskFault);
}

}  // namespace

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void SetWatchdogClock(Clock& clock) { watchdog_clock.store(&clock); }

void StartWatchdog(int status) {
  Clock* c = watchdog_clock.load();
  Clock& clock = c ? *c : Clock::Real();
  TimePoint deadline = clock.Now() + kWatchdogDelay;
  Go("exitWatchdog", [&clock, deadline, status] {
    clock.SleepUntil(deadline);
    std::_Exit(status);
  });
}

void FatalExit(int status, std::string_view msg) {
  StartWatchdog(status);
  log::WriteWithPid(log::FATAL, msg);
  Exit(status);
}

void CatchPanic(const std::function<void()>& entry) {
  try {
    entry();
  } catch (...) {
    FaultInfo f = CurrentFault();
    StartWatchdog(kExitPanic);
    log::WriteWithPid(log::FATAL, Sprintf("PANIC: %s\n%s", f.what, f.stack));
    Exit(kExitPanic);
  }
}

void InstallFaultHandler() { SetTaskFaultHandler(&TaskFaultReport); }

}  // namespace kx::proc
