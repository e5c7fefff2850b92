// How the agent process ends when it cannot go on.
//
// Fatalln and Fatalf end the process with a given status: a watchdog task is started first and
// ends the process with that status after 5 seconds, so a logging destination that blocks cannot
// hold the exit up; then the message is logged at FATAL in the "[FATAL] pid[%d] %s" form (unless
// logging is disabled) and the process ends. The logger's own Fatal functions (status 1) have no
// watchdog.
//
// CatchPanic is the entry task's guard: a fault unwinding the entry is logged as "PANIC:" with the
// fault and a stack trace, and the process ends with status 125 (also behind the watchdog).
// InstallFaultHandler makes a fault in any other unguarded task end the process with a fault
// report on standard error and status 2.
//
// Thread-safety: all functions may be called from any task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "log/log.h"

namespace kx::proc {

// Exit statuses of the agent.
enum ExitStatus : int {
  kExitSignal = 0,          // end after a termination signal
  kExitFatal = 1,           // fatal log message
  kExitDBUnreachable = 2,   // database unreachable, configuration not fetched from the API
  kExitNoAPIToken = 3,      // no API token
  kExitNetwork = 4,         // network or proxy set-up failed
  kExitLocked = 5,          // another instance holds the process lock
  kExitConfigFetch = 7,     // configuration fetch from the API failed
  kExitServerRestart = 31,  // database server restart or failover detected
  kExitPanic = 125,         // fault in the entry task
};

// Status of an unguarded task's fault (what the platform's fault report exits with).
constexpr int kExitTaskFault = 2;

constexpr Duration kWatchdogDelay = std::chrono::seconds(5);

// Flushes standard output and error and ends the process now, without running destructors.
[[noreturn]] void Exit(int status);
// Starts a task that ends the process with status after kWatchdogDelay on the watchdog clock.
void StartWatchdog(int status);
// The clock the watchdog sleeps on (the real clock by default).
void SetWatchdogClock(Clock& clock);

[[noreturn]] void FatalExit(int status, std::string_view msg);

// Values joined by blanks, as a line.
template <typename... A>
[[noreturn]] void Fatalln(int status, const A&... a) {
  FatalExit(status, log::Join(a...) + "\n");
}
template <typename... A>
[[noreturn]] void Fatalf(int status, log::Fmt f, const A&... a) {
  FatalExit(status, Sprintf(f.text, a...));
}

// Runs the entry under its guard.
void CatchPanic(const std::function<void()>& entry);

// Sets the task fault handler (core/task.h) to the process's fault report.
void InstallFaultHandler();

}  // namespace kx::proc
