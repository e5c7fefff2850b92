// Parameter Store: options kept in AWS Systems Manager, one parameter per option.
//
// The registry reads the parameters directly under each configured path ("GetParametersByPath",
// no recursion, secure strings decrypted) and turns "<prefix><option-name>" into an option
// value. The AWS side sits behind ParameterStoreClient so that the registry neither knows nor
// links the AWS client; the AWS module supplies the real client, tests a fake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kx::config {

struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

// One page of a GetParametersByPath reply.
struct ParametersPage {
  std::vector<Parameter> Parameters;
  std::optional<std::string> NextToken;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // One GetParametersByPath request. An empty reply (no page and no error) is returned as
  // std::nullopt. next_token is empty for the first page.
  virtual Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path, bool with_decryption, bool recursive,
      const std::string& next_token) = 0;
};

// Sets up the AWS side with its default configuration and returns a client. A set-up error is
// returned unchanged; a null client means no client could be made.
using ParameterStoreFactory =
    std::function<Result<std::shared_ptr<ParameterStoreClient>>()>;

// Reads every prefix of the comma-separated list in order and returns option name -> value. The
// first prefix that supplies a name wins. On error the map read so far is still returned in
// *out, together with the error.
Error ReadParameterStore(ParameterStoreClient& client, const std::string& prefixes,
                         std::map<std::string, std::string>* out);

}  // namespace kx::config
