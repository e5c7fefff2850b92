// What fault detection needs from the rest of the agent, as plain functions so that the entry
// binds the real services and tests bind recorders:
//  - CheckinUpdate: the check-in registry's Update(task name, status text, event text);
//  - RobustRunner: runs a task body in the calling task, restarting it after faults within the
//    runner's limits, and returns when the body returns normally;
//  - UptimeFn: the process uptime counter in seconds.
// Empty functions are allowed: no check-ins, no guard (the body runs once), uptime 0.
// Fault records take their UUIDs from kx::Rand (core/rand.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kx::afd {

using CheckinUpdate = std::function<void(const std::string& task, const std::string& status,
                                         const std::string& event)>;
using RobustRunner = std::function<void(const std::function<void()>& body)>;
using UptimeFn = std::function<uint32_t()>;

}  // namespace kx::afd
