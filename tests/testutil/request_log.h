// Reading the requests fake-api logged (with --print: one JSON record a line, its "method",
// "path", "headers" and "body", the body as the string received).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kx::testutil {

// One request fake-api logged, parsed once. A test polls the same growing log again and again
// (and parts of it), and parsing it anew on every poll was most of the tests' own CPU; so each
// line is parsed once, here in the helpers that keep the build's optimisation.
struct LoggedRequest {
  nlohmann::json rec;   // discarded when the line is not JSON
  nlohmann::json body;  // the record's body parsed as JSON; discarded when it is not
};

// The parsed form of one line of the log, kept (by the line's text) for the rest of the run:
// the reference stays valid. Safe to call from several threads.
const LoggedRequest& ParseLoggedRequest(std::string_view line);

// Calls fn with each request fake-api logged (one JSON record a line; others are skipped, and so
// is a last line still being written).
void ForEachRequest(const std::string& requests,
                    const std::function<void(const LoggedRequest&)>& fn);

// The bodies of the requests of one method and path the service received, in order; those that
// are not JSON are left out.
std::vector<nlohmann::json> Bodies(const std::string& requests, const std::string& method,
                                   const std::string& path);

// The bodies of the requests of any method whose path ends with suffix ("/features"), in order;
// those that are not JSON are left out.
std::vector<nlohmann::json> BodiesEndingWith(const std::string& requests, std::string_view suffix);

}  // namespace kx::testutil
