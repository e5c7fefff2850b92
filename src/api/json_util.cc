// The writer walks the document once, appending to one string: strings byte by byte through the
// shared UTF-8 scanner, numbers through the Go-style float formatting of core.
#include "api/json_util.h"

#include <cmath>
#include <cstdint>

#include "api/json_text.h"
#include "core/format.h"
#include "core/utf8.h"

namespace kx::api {

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8CharLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // one malformed byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Error AppendJSONNumber(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return Error("json: unsupported value: " + FormatFloat(f));
  }
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(f);  // exponent form in these ranges
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];  // e-07 -> e-7
      s.pop_back();
    }
    out += s;
  } else {
    out += FormatFloatPlain(f);
  }
  return Error();
}

namespace {

void Append(std::string& out, const nlohmann::ordered_json& j, Error& first) {
  using Type = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Type::object: {
      out += '{';
      bool comma = false;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (comma) out += ',';
        comma = true;
        AppendJSONString(out, it.key());
        out += ':';
        Append(out, it.value(), first);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        Append(out, j[i], first);
      }
      out += ']';
      return;
    }
    case Type::string:
      AppendJSONString(out, j.get_ref<const std::string&>());
      return;
    case Type::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case Type::number_float:
      if (Error err = AppendJSONNumber(out, j.get<double>()); err && !first) first = err;
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

Error AppendJSON(std::string& out, const nlohmann::ordered_json& doc) {
  Error first;
  Append(out, doc, first);
  return first;
}

std::string DumpJSON(const nlohmann::ordered_json& doc) {
  std::string out;
  (void)AppendJSON(out, doc);
  return out;
}

}  // namespace kx::api
