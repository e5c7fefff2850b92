// The JSON form of an Event as it is written into fault files and read back from the fault files
// of other agents on the host, and its "%#v" text for debug lines.
//
// MarshalEvent writes the record's API document (api::EventDocument: the record's JSON names in
// field order, the keys marked "omitted when empty" left out) in the byte form the other agents'
// encoder gives it: compact, shortest numbers, invalid UTF-8 as \ufffd, and "<", ">" and "&"
// inside strings as \u003c, \u003e and \u0026, so a file stays inert if it is ever pasted into a
// web page. A non-finite number cannot be written and is an error. UnmarshalEvent accepts any
// JSON object: unknown keys are ignored, keys match case-insensitively when no key matches
// exactly, null leaves a field alone, and a value of the wrong type is an error. Error texts
// never quote the input beyond one character.
#pragma once

#include <string>
#include <string_view>

#include "afd/event.h"
#include "core/error.h"

namespace kx::afd {

Result<std::string> MarshalEvent(const Event& e);
Result<Event> UnmarshalEvent(std::string_view json);

// The record with its field names: api.Event{Start:0x..., UUID:"...", ...}.
std::string GoSyntax(const Event& e);

}  // namespace kx::afd
