#include "proc/load_time_settings.h"

#include <stdlib.h>
#include <unistd.h>

#if defined(__FreeBSD__)
// clang-format off
#include <sys/types.h>
#include <sys/sysctl.h>
// clang-format on
#endif

#include <climits>
#include <string>

namespace kx::proc {

namespace {

// The running program's own file: argv[0] may be a bare name found through PATH or relative to a
// directory the process has left.
std::string OwnProgram() {
#if defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  char path[PATH_MAX];
  size_t len = sizeof(path);
  if (sysctl(mib, 4, path, &len, nullptr, 0) != 0 || len == 0) return {};
  return std::string(path, len - 1);
#else
  return "/proc/self/exe";
#endif
}

}  // namespace

void RestartWithLoadTimeSettings(char** argv) {
  if (argv == nullptr || argv[0] == nullptr) return;
  bool missing = false;
  for (const auto& s : kLoadTimeSettings) missing = missing || getenv(s.variable) == nullptr;
  if (!missing) return;
  std::string self = OwnProgram();
  if (self.empty()) return;
  for (const auto& s : kLoadTimeSettings) setenv(s.variable, s.value, 0);
  execv(self.c_str(), argv);
  // Still here: the libraries are loaded already, so the variables change nothing for this
  // process; they stay set, so that nothing tries again.
}

}  // namespace kx::proc
