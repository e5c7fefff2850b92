#include "proc/library_init.h"

#include <stdlib.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <climits>
#include <string>

namespace kx::proc {

namespace {

// No directory: the plugin loader finds nothing to load and says nothing about it.
constexpr const char* kNoSaslPlugins = "/dev/null";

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

void RestartWithoutUnusedLibraryInit(char** argv) {
  bool gnutls_set = getenv(kGnutlsNoImplicitInit) != nullptr;
  bool sasl_set = getenv(kSaslPath) != nullptr;
  if ((gnutls_set && sasl_set) || argv == nullptr || argv[0] == nullptr) return;
  std::string self = OwnProgram();
  if (self.empty()) return;
  if (!gnutls_set) setenv(kGnutlsNoImplicitInit, "1", 0);
  if (!sasl_set) setenv(kSaslPath, kNoSaslPlugins, 0);
  execv(self.c_str(), argv);
  // Still here: the set-ups are done already, so the variables change nothing for this process;
  // they stay set so that nothing tries again.
}

}  // namespace kx::proc
