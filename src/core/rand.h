// Random identifiers and the stable pseudo-random second.
//
// Rand returns the identifier the agent gives every event it creates (the Event UUID): bytes from
// the system's secure random source as lower-case hexadecimal, two digits per byte.
// RandomlyWithinNext picks a second within [t, t + n) that depends only on t and the salt, so
// that many agents spread a periodic action (the check-in) over the minute without talking to
// each other. Both are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ts.h"

namespace kx {

// n random bytes (default 16, so 32 hexadecimal digits) from the secure random source. A source
// that fails is a fault: an identifier must never repeat.
std::string Rand(size_t n = 16);

// t + (the first 4 bytes, big-endian, of MD5 of the 4-byte big-endian v) mod n, where
// v = t + salt (mod 2^32) when a salt is given, else t. n below 1 counts as 1.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> salt = std::nullopt);

}  // namespace kx
