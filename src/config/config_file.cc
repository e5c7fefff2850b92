#include "config/config_file.h"

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace kx::config {

namespace {

// Nesting deeper than this is not a configuration file; refuse it rather than recurse on.
constexpr int kMaxDepth = 64;

std::string ToText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // JSON numbers are read as 64-bit floats, whatever digits they were written with.
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += ToText(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + ToText(it.value());
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> DecodeConfigObject(
    std::string_view content) {
  nlohmann::json doc;
  bool too_deep = false;
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  try {
    doc = nlohmann::json::parse(content.begin(), content.end(), limit);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it stopped in ("last read: ..."), which may be a secret.
    std::string msg = e.what();
    if (size_t p = msg.find("; last read:"); p != std::string::npos) msg.resize(p);
    return Error(msg);
  }
  if (too_deep) return Error("JSON nesting deeper than 64 levels");
  if (!doc.is_object()) {
    return Error(std::string("content is a JSON ") + doc.type_name() + ", not an object");
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) out.emplace_back(it.key(), ToText(it.value()));
  return out;
}

}  // namespace kx::config
