#include "afd/event_json.h"

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/json_util.h"
#include "core/format.h"

namespace kx::afd {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendString(std::string& out, std::string_view s) {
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
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid byte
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

Error AppendNumber(std::string& out, double f) {
  if (!std::isfinite(f)) return Error("json: unsupported value: " + FormatFloat(f));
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

// Writes a document in the form of the encoder the other agents on the host use: compact, keys
// in document order, numbers in their shortest form.
Error AppendDocument(std::string& out, const nlohmann::ordered_json& j) {
  using Type = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (Error err = AppendDocument(out, it.value())) return err;
      }
      out += '}';
      return Error();
    }
    case Type::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        if (Error err = AppendDocument(out, j[i])) return err;
      }
      out += ']';
      return Error();
    }
    case Type::string:
      AppendString(out, j.get_ref<const std::string&>());
      return Error();
    case Type::boolean:
      out += j.get<bool>() ? "true" : "false";
      return Error();
    case Type::number_integer:
      out += std::to_string(j.get<int64_t>());
      return Error();
    case Type::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return Error();
    case Type::number_float:
      return AppendNumber(out, j.get<double>());
    default:
      out += "null";
      return Error();
  }
}

using nlohmann::json;

Error TypeError(const json& v, const char* field, const char* type) {
  return Error(Sprintf("json: cannot unmarshal %s into Go struct field Event.%s of type %s",
                       v.is_number() ? "number" : v.type_name(), field, type),
               "*json.UnmarshalTypeError");
}

Error DecodeUint(const json& v, const char* field, const char* type, uint64_t max, uint64_t& out) {
  if (v.is_null()) return Error();
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) return TypeError(v, field, type);
  out = v.get<uint64_t>();
  return Error();
}

Error DecodeFloat(const json& v, const char* field, double& out) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return Error();
}

Error DecodeString(const json& v, const char* field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

Error DecodeBool(const json& v, const char* field, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return Error();
}

// "digest" travels as decimal text.
Error DecodeDecimalText(const json& v, uint64_t& out) {
  if (v.is_null()) return Error();
  const std::string* s = v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  bool ok = s != nullptr && !s->empty() && s->size() <= 20;
  uint64_t n = 0;
  for (size_t i = 0; ok && i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9' || n > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
      ok = false;
    } else {
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (!ok) {
    return Error("json: invalid use of ,string struct tag, trying to unmarshal into uint64",
                 "*errors.errorString");
  }
  out = n;
  return Error();
}

const char* const kFields[] = {"start",  "uuid",     "host",  "type",     "category", "group",
                               "metric", "duration", "level", "score",    "digest",   "message",
                               "meta",   "action",   "alert", "internal", "resolved"};

Error DecodeField(int idx, const json& v, Event& e) {
  switch (idx) {
    case 0: {
      uint64_t u = e.Start;
      Error err = DecodeUint(v, "start", "uint32", UINT32_MAX, u);
      e.Start = static_cast<Ts>(u);
      return err;
    }
    case 1:
      return DecodeString(v, "uuid", e.UUID);
    case 2:
      return DecodeUint(v, "host", "uint64", UINT64_MAX, e.Host);
    case 3:
      return DecodeString(v, "type", e.Type);
    case 4:
      return DecodeString(v, "category", e.Category);
    case 5:
      return DecodeString(v, "group", e.Group);
    case 6:
      return DecodeString(v, "metric", e.Metric);
    case 7:
      return DecodeFloat(v, "duration", e.Duration);
    case 8:
      return DecodeString(v, "level", e.Level);
    case 9:
      return DecodeFloat(v, "score", e.Score);
    case 10:
      return DecodeDecimalText(v, e.Digest);
    case 11:
      return DecodeString(v, "message", e.Message);
    case 12:
      return DecodeString(v, "meta", e.Meta);
    case 13:
      return DecodeString(v, "action", e.Action);
    case 14: {
      uint64_t u = e.Alert;
      Error err = DecodeUint(v, "alert", "uint32", UINT32_MAX, u);
      e.Alert = static_cast<uint32_t>(u);
      return err;
    }
    case 15:
      return DecodeBool(v, "internal", e.Internal);
    case 16:
      return DecodeBool(v, "resolved", e.Resolved);
  }
  return Error();
}

int FieldIndex(const std::string& key) {
  constexpr int n = sizeof kFields / sizeof kFields[0];
  for (int i = 0; i < n; ++i) {
    if (key == kFields[i]) return i;
  }
  for (int i = 0; i < n; ++i) {
    if (strcasecmp(key.c_str(), kFields[i]) == 0 && key.size() == strlen(kFields[i])) return i;
  }
  return -1;
}

}  // namespace

Result<std::string> MarshalEvent(const Event& e) {
  std::string out;
  if (Error err = AppendDocument(out, api::EventDocument(e))) return err;
  return out;
}

Result<Event> UnmarshalEvent(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& pe) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("unexpected end of JSON input", "*json.SyntaxError");
    }
    return Error(Sprintf("invalid JSON near offset %d", static_cast<long long>(pe.byte)),
                 "*json.SyntaxError");
  } catch (const json::exception& ex) {
    return Error("invalid JSON", "*json.SyntaxError");
  }
  Event e;
  if (doc.is_null()) return e;
  if (!doc.is_object()) {
    return Error(Sprintf("json: cannot unmarshal %s into Go value of type api.Event",
                         doc.is_number() ? "number" : doc.type_name()),
                 "*json.UnmarshalTypeError");
  }
  Error first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    int idx = FieldIndex(it.key());
    if (idx < 0) continue;
    Error err = DecodeField(idx, it.value(), e);
    if (err && !first) first = err;
  }
  if (first) return first;
  return e;
}

std::string GoSyntax(const Event& e) {
  return Sprintf(
      "api.Event{Start:0x%x, UUID:%q, Host:0x%x, Type:%q, Category:%q, Group:%q, Metric:%q, "
      "Duration:%v, Level:%q, Score:%v, Digest:0x%x, Message:%q, Meta:%q, Action:%q, "
      "Alert:0x%x, Internal:%t, Resolved:%t}",
      static_cast<unsigned>(e.Start), e.UUID, static_cast<unsigned long long>(e.Host), e.Type,
      e.Category, e.Group, e.Metric, e.Duration, e.Level, e.Score,
      static_cast<unsigned long long>(e.Digest), e.Message, e.Meta, e.Action,
      static_cast<unsigned>(e.Alert), e.Internal, e.Resolved);
}

}  // namespace kx::afd
