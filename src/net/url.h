// URL: the parts of a URL the agent looks at (proxy settings, request targets), parsed the way
// Go's net/url does for absolute URLs. Pure functions; safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::net {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:opaque" without "//"
  bool HasUser = false;
  std::string Username;  // percent-decoded
  bool HasPassword = false;
  std::string Password;  // percent-decoded
  std::string Host;      // host or host:port, IPv6 literals in brackets
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // Host without the port and without brackets.
  std::string Hostname() const;
  // The port of Host, or "".
  std::string Port() const;
  // The URL text with the password shown as "xxxxx".
  std::string Redacted() const;
};

// Errors read "parse \"<raw>\": <why>" with raw's password, if any, left out.
Result<URL> ParseURL(std::string_view raw);

}  // namespace kx::net
