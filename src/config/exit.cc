/*
 * Ends the process after flushing C output, with a detached timer thread bounding the fatal path.
 */
#include "config/exit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/log.h"

namespace kx::config {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void FatalExit(int status, const std::string& msg) {
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // _exit skips atexit handlers and static destructors, which could block too.
    _exit(status);
  }).detach();
  if (log::GetLevel() > log::DISABLED) log::Write(log::FATAL, msg);
  ExitProcess(status);
}

}  // namespace kx::config
