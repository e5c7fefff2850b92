// Process exits taken by the configuration step.
//
// Start-up ends the process in a few fixed ways: status 0 after help, version or licence output,
// 1 for configuration errors (through kx::log::Fatalf), and 3, 4, 5 and 7 for the failures that
// the supervisor tells apart. Every exit of this module goes through these two functions so that
// there is one place to hand them to the process-support exit routine.
#pragma once

#include <string>

namespace kx::config {

// Flushes standard output and standard error and ends the process with status.
[[noreturn]] void ExitProcess(int status);

// Fatal exit with a given status: arms a 5-second watchdog that ends the process even if logging
// hangs, writes msg at FATAL level (unless logging is disabled), then ends with status.
[[noreturn]] void FatalExit(int status, const std::string& msg);

}  // namespace kx::config
