#include "testutil/request_log.h"

#include <mutex>
#include <unordered_map>

namespace kx::testutil {

const LoggedRequest& ParseLoggedRequest(std::string_view line) {
  static std::mutex mu;
  static std::unordered_map<std::string, LoggedRequest> parsed;  // by the line's text
  std::lock_guard<std::mutex> lock(mu);
  auto [it, added] = parsed.try_emplace(std::string(line));
  if (added) {
    it->second.rec = nlohmann::json::parse(line, nullptr, false);
    if (!it->second.rec.is_discarded() && it->second.rec.is_object()) {
      it->second.body = nlohmann::json::parse(it->second.rec.value("body", ""), nullptr, false);
    } else {
      it->second.body = nlohmann::json(nlohmann::json::value_t::discarded);
    }
  }
  return it->second;  // the map's nodes stay where they are
}

void ForEachRequest(const std::string& requests,
                    const std::function<void(const LoggedRequest&)>& fn) {
  std::string_view rest(requests);
  for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    const LoggedRequest& r = ParseLoggedRequest(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (!r.rec.is_discarded() && r.rec.is_object()) fn(r);
  }
}

std::vector<nlohmann::json> Bodies(const std::string& requests, const std::string& method,
                                   const std::string& path) {
  std::vector<nlohmann::json> out;
  ForEachRequest(requests, [&](const LoggedRequest& r) {
    if (r.rec.value("method", "") != method || r.rec.value("path", "") != path) return;
    if (!r.body.is_discarded()) out.push_back(r.body);
  });
  return out;
}

std::vector<nlohmann::json> BodiesEndingWith(const std::string& requests, std::string_view suffix) {
  std::vector<nlohmann::json> out;
  ForEachRequest(requests, [&](const LoggedRequest& r) {
    if (!r.rec.value("path", "").ends_with(suffix)) return;
    if (!r.body.is_discarded()) out.push_back(r.body);
  });
  return out;
}

}  // namespace kx::testutil
