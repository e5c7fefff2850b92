// Binding strings as the variations need them: the canonical "address:port" of a literal address.
//
// The network set-up module owns the general binding helpers; these two are the small part the
// endpoint variations use, kept here so that the database code does not wait on it.
// Pure and safe from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx::db {

// Canonical address text (IPv4 dotted, IPv6 shortest form, IPv4-mapped IPv6 as IPv4) and port of
// "addr:port" or "[v6]:port"; nothing when the text is not a literal address with a port.
std::optional<std::pair<std::string, int>> IPandPort(std::string_view s);

// "a.b.c.d:port" or "[v6]:port" for such a text ("0:port" counts as "[::]:port"); "" otherwise.
std::string BindStr(std::string_view s);

}  // namespace kx::db
