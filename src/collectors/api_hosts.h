// The role and description reporters' view of the service, bound to the API client.
#pragma once

#include <memory>

#include "api/client.h"
#include "collectors/status_events.h"

namespace kx::collectors {

std::shared_ptr<HostsAPI> NewHostsAPI(std::shared_ptr<api::Client> client);

}  // namespace kx::collectors
