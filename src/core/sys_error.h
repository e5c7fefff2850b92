// Errors of operating-system calls in the form Go's standard library gives them, because the
// agent's log lines and fatal messages quote them: "open /var/log/x.log: permission denied".
#pragma once

#include <string>

#include "core/error.h"

namespace kx {

// The text of an errno value, lower-case as Go spells it ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", kind "*fs.PathError", code err.
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace kx
