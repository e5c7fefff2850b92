// The query-text digester, as far as this agent uses it: collecting the comments of a query text.
//
// Digest scans a text once, left to right, skipping whitespace runs, line comments ("--" and a
// whitespace byte, up to the line feed), single-quoted literals (with an optional x/X/b/B prefix,
// backslash escapes and adjacent literals joined into one unit) and parenthesised groups (each a
// nested pass of the same scan), and collects the body of every block comment ("/* ... */") into
// one buffer of the form "/* " body... " */". The agent reads nothing else, so the normalised text
// and the tags a full digester also derives are not built here.
//
// Only the first max_length bytes are scanned (a comment that starts inside them may reach up to
// 63 bytes further) unless kDigestNoLimit is set. Malformed input simply ends the scan. Pure
// function of its arguments: any task may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::samples {

inline constexpr uint32_t kDigestComments = 0x1000;  // collect block comments
inline constexpr uint32_t kDigestNoLimit = 0x10000;  // scan the whole text
// What a comment that starts inside the scan length may read beyond it.
inline constexpr size_t kDigestWindowSlack = 63;

struct DigestResult {
  std::string comments;  // empty: the text has no (non-empty) block comment
};

DigestResult Digest(std::string_view text, uint32_t options, size_t max_length);

}  // namespace kx::samples
