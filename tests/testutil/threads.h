// The threads of a running process as /proc shows them (Linux).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kx::testutil {

// For each thread of pid: its name (as the kernel keeps it, 15 characters at most) and the value
// of one field of its /proc status ("voluntary_ctxt_switches", "Cpus_allowed_list"), without the
// blanks after the colon. Empty when the process is gone.
std::vector<std::pair<std::string, std::string>> ThreadStatusField(pid_t pid,
                                                                  const std::string& field);

}  // namespace kx::testutil
