// Event: the service API's event record, as fault detection fills it, hands it to the fault
// tracker and the event reporter, and writes it into fault files.
#pragma once

#include "api/records.h"

namespace kx::afd {

using Event = kx::api::Event;

}  // namespace kx::afd
