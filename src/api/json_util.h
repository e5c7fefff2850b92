// JSON helpers shared by the API module's .cc files (this header pulls in nlohmann/json: include
// it only from .cc files).
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kx::api {

// A double as the service expects it: integral values within 2^53 are written without a
// fraction ("3", not "3.0"), like the encoder the service was built against.
inline nlohmann::ordered_json JsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return nlohmann::ordered_json(static_cast<int64_t>(v));
  }
  return nlohmann::ordered_json(v);
}

// Compact text with '<', '>', '&', U+2028 and U+2029 escaped; invalid UTF-8 is replaced by
// U+FFFD rather than failing.
template <typename J>
std::string DumpJSON(const J& j) {
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters can only occur inside JSON strings, so a plain substitution is safe.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct Event;
// The document ToJSON writes for an event, keys in the record's order; for writers that need a
// text form of their own (the fault files other agents read).
nlohmann::ordered_json EventDocument(const Event& e);

// The error for text that is not one JSON value.
inline Error JsonSyntaxError(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input", "*json.SyntaxError");
  }
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    (void)j;
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what(), "*json.SyntaxError");
  }
  return Error("invalid JSON", "*json.SyntaxError");
}

}  // namespace kx::api
