// Event: the service API's event record, as fault detection fills it, hands it to the fault
// tracker and the event reporter, and writes it into fault files.
//
// This is a copy of the API client's `Event` record (same fields, same JSON names) kept here until
// that record is available to this module; replace the struct by an alias of the API record
// (`using Event = kx::api::Event;`) and nothing else in fault detection changes.
#pragma once

#include <cstdint>
#include <string>

#include "core/ts.h"

namespace kx::afd {

struct Event {
  Ts Start = 0;              // "start"
  std::string UUID;          // "uuid"
  uint64_t Host = 0;         // "host"
  std::string Type;          // "type"
  std::string Category;      // "category", omitted when empty
  std::string Group;         // "group"
  std::string Metric;        // "metric"
  double Duration = 0;       // "duration"
  std::string Level;         // "level"
  double Score = 0;          // "score"
  uint64_t Digest = 0;       // "digest", decimal text
  std::string Message;       // "message"
  std::string Meta;          // "meta"
  std::string Action;        // "action", omitted when empty
  uint32_t Alert = 0;        // "alert", omitted when 0
  bool Internal = false;     // "internal", omitted when false
  bool Resolved = false;     // "resolved", omitted when false
};

}  // namespace kx::afd
