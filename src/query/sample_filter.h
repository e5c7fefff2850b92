// What decides which query samples leave the agent, and with which text.
//
// PatternFilter holds the "query-whitelist-pattern" and "query-blacklist-pattern" expressions: a
// blacklist match rejects a sample's text; otherwise an absent whitelist or a whitelist match
// accepts it. It is built once at start-up and read-only afterwards, so any task may use it.
//
// SampleTextWhitelist is the set of query identifiers whose text is kept even when
// "disable-sampling-text" is on; filled at start-up, read by the sample sender, guarded by a
// read-write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace kx::query {

class PatternFilter {
 public:
  // Fails with "Invalid whitelist pattern: " or "Invalid blacklist pattern: " followed by the
  // expression compiler's message. An empty text means no pattern of that kind.
  static Result<std::shared_ptr<const PatternFilter>> New(const std::string& whitelist,
                                                          const std::string& blacklist);
  ~PatternFilter();

  bool Accepts(std::string_view text) const;
  bool HasWhitelist() const { return whitelist_ != nullptr; }
  bool HasBlacklist() const { return blacklist_ != nullptr; }

 private:
  PatternFilter() = default;
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

// The "query-comment-pattern" expression of comment mode (any value but "*"): the first match in a
// sample's collected comments becomes its text. Read-only once built.
class CommentPattern {
 public:
  // Fails with "Invalid comment pattern: " and the expression compiler's message.
  static Result<std::shared_ptr<const CommentPattern>> New(const std::string& expr);
  ~CommentPattern();

  // The leftmost match in text, or none.
  std::optional<std::string_view> FirstMatch(std::string_view text) const;

 private:
  CommentPattern() = default;
  std::unique_ptr<re2::RE2> re_;
};

class SampleTextWhitelist {
 public:
  void Add(uint64_t query_id);
  bool Contains(uint64_t query_id) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<uint64_t> ids_;
};

}  // namespace kx::query
