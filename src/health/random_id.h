// Random and derived identifiers used by the health reporters.
//
// EventUUID is the identifier of every event the agent creates: 16 bytes from the secure random
// source as 32 lower-case hexadecimal digits. CheckinSecond spreads the check-ins of many agents
// over the minute: m plus a pseudo-random second below span that depends only on m and the
// salt. AgentIdentifier is the first 8 bytes, big-endian, of the MD5 digest of "token:host".
#pragma once

#include <cstdint>
#include <string>

#include "core/ts.h"

namespace kx::health {

std::string EventUUID();
Ts CheckinSecond(Ts m, uint32_t span, uint32_t salt);
uint64_t AgentIdentifier(const std::string& token, uint64_t host);

}  // namespace kx::health
