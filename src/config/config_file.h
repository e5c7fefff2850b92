// JSON configuration files: one JSON object whose members are option names.
//
// Every member value becomes the text the option parses, written the way a generic JSON value
// prints: strings unchanged, true/false, null as "<nil>", numbers in shortest form with an
// exponent from a million up (so 2000000 reads as "2e+06" and an integer option rejects it,
// while "2000000" as a JSON string is accepted), arrays as "[a b]" and objects as
// "map[k:v ...]" in key order. Pure functions; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kx::config {

// Decodes a whole file's content. Returns (member name, value text) in key order, or an error
// when the content is not exactly one JSON object.
Result<std::vector<std::pair<std::string, std::string>>> DecodeConfigObject(
    std::string_view content);

}  // namespace kx::config
