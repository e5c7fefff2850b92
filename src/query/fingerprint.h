// Query fingerprint: the two functions that give a query its identity.
//
// DigestString reduces one name (a collection, command, argument or tag name) to a stable
// lower-case form in which embedded hexadecimal or numeric parts become "?", so that
// "orders_2021" and "orders_2022" name the same family. IDFromString turns a whole digest text
// into the 64-bit query identifier: the first 8 bytes of its MD5 digest, read big-endian, printed
// with "%016x" wherever an identifier appears in a text.
//
// Both are pure and safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::query {

// The digested form of name; never longer than name.
std::string DigestString(std::string_view name);

// Appends the digested form of name to out (no allocation beyond out's own growth); returns the
// number of bytes appended.
size_t DigestStringAppend(std::string_view name, std::string& out);

// The query identifier of a digest text. Case-sensitive: the parser lower-cases what it must.
uint64_t IDFromString(std::string_view digest_text);

// IDFromString("") (printed d41d8cd98f00b204): marks an empty digest text; never a query's id.
inline constexpr uint64_t kEmptyDigestID = 0xd41d8cd98f00b204ULL;

// The printed form of an identifier: sixteen lower-case hexadecimal digits.
std::string FormatID(uint64_t id);

}  // namespace kx::query
