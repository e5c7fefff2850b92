// The credential loop's view of the service, bound to the API client.
#pragma once

#include <memory>

#include "api/client.h"
#include "db/connect.h"

namespace kx::db {

std::shared_ptr<CredentialsAPI> NewCredentialsAPI(std::shared_ptr<api::Client> client);

}  // namespace kx::db
