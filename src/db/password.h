// Passwords for the monitoring user: each character from one byte of the secure random source,
// its low 6 bits indexing the 64-character alphabet a-z, A-Z, 0-9, "_", "-".
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace kx::db {

inline constexpr const char* kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

Result<std::string> Generate(size_t length);

}  // namespace kx::db
