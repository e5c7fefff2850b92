// The pieces of the agent's JSON writer (json_util.h) that writers of their own documents share:
// a string and a number in the writer's byte form. For code that renders JSON straight from
// another representation (BSON) without building a document first.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::api {

// s as a JSON string: invalid UTF-8 as \ufffd; '<', '>', '&', U+2028 and U+2029 escaped.
void AppendJSONString(std::string& out, std::string_view s);

// f in its shortest form; a non-finite number is written as null and returned as the error
// "json: unsupported value: NaN" (or +Inf, -Inf).
Error AppendJSONNumber(std::string& out, double f);

}  // namespace kx::api
