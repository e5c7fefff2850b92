#include "db/path_part.h"

namespace kx::db {

namespace {

// Lexical clean of a slash-separated path: no repeated separators, no "." elements, ".." removes
// the element before it, no trailing separator.
std::string Clean(const std::string& path) {
  if (path.empty()) return "";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t p = path.find('/', start);
    std::string el = path.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(el);
    }
    if (p == std::string::npos) break;
    start = p + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string ReplacePathPart(const std::string& s, const std::string& part, const std::string& repl) {
  if (part.empty()) return s;
  size_t i = s.find(part);
  if (i == std::string::npos) return s;
  std::string joined;
  for (const std::string& el : {s.substr(0, i), repl, s.substr(i + part.size())}) {
    if (el.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += el;
  }
  return joined.empty() ? "" : Clean(joined);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& list, const std::string& part,
    const std::string& repl) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& s : *list) out.push_back(ReplacePathPart(s, part, repl));
  return out;
}

}  // namespace kx::db
