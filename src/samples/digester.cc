#include "samples/digester.h"

#include <array>

namespace kx::samples {

namespace {

// Whitespace for the digester is 0x00-0x20 and 0xA0.
constexpr std::array<bool, 256> MakeSpaces() {
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = true;
  t[0xA0] = true;
  return t;
}

// The bytes that can start a unit the scan must look at: a block or line comment, a literal, a
// parenthesised group or its end. Every other byte (whitespace, words, numbers, operators, double
// quotes) is consumed as it comes; none of them can hide one of these. A literal's x/X/b/B prefix
// letter belongs to the literal, but the unit it starts is the one its quote starts.
constexpr std::array<bool, 256> MakeStops() {
  std::array<bool, 256> t{};
  for (char c : {'/', '-', '\'', '(', ')'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<bool, 256> kSpace = MakeSpaces();
constexpr std::array<bool, 256> kStop = MakeStops();

// Parenthesised groups nest this deep as passes of their own; deeper ones are scanned as plain
// tokens, which collects the same comments without growing the stack on hostile input.
constexpr int kMaxNesting = 64;

class Scanner {
 public:
  // next_open: where the first "/*" of work is.
  Scanner(std::string_view work, size_t limit, size_t next_open)
      : w_(work), limit_(limit), next_open_(next_open) {}

  std::string Run() {
    Pass(0, 0, false);
    if (!buf_.empty()) buf_ += "*/";
    return std::move(buf_);
  }

 private:
  struct PassEnd {
    bool over;   // the whole scan ends
    size_t pos;  // where the enclosing pass goes on (after the closing parenthesis)
  };

  bool Space(size_t i) const { return kSpace[static_cast<unsigned char>(w_[i])]; }

  size_t SkipSpace(size_t i) const {
    while (i < w_.size() && Space(i)) ++i;
    return i;
  }

  void Collect(std::string_view body) {
    if (body.empty()) return;
    if (buf_.empty()) buf_ = "/* ";
    buf_.append(body);
    if (buf_.back() != ' ') buf_ += ' ';
  }

  // The end of the literal whose opening quote is at q (one past its closing quote), or npos when
  // it runs to the end of the working text. A quote escaped by an odd number of backslashes does
  // not close it; adjacent literals, separated by whitespace only, are one unit.
  size_t SkipLiteral(size_t q) const {
    size_t i = q + 1;
    for (;;) {
      size_t p = w_.find('\'', i);
      if (p == std::string_view::npos) return p;
      size_t backslashes = 0;
      while (p - backslashes > i && w_[p - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 1) {
        i = p + 1;
        continue;
      }
      size_t next = SkipSpace(p + 1);
      if (next < w_.size() && w_[next] == '\'') {
        i = next + 1;
        continue;
      }
      return p + 1;
    }
  }

  PassEnd Pass(size_t pos, int depth, bool nested) {
    for (;;) {
      while (pos < limit_ && !kStop[static_cast<unsigned char>(w_[pos])]) ++pos;
      if (pos >= limit_) return {true, pos};
      // Nothing is left to collect once no "/*" follows within the scan length.
      if (pos > next_open_) {
        next_open_ = w_.find("/*", pos);
        if (next_open_ == std::string_view::npos || next_open_ >= limit_) return {true, pos};
      }
      const char c = w_[pos];
      const bool has_next = pos + 1 < w_.size();
      if (c == '/') {
        if (!has_next || w_[pos + 1] != '*') {
          ++pos;
          continue;
        }
        if (pos + 2 == limit_) return {true, pos};
        size_t end = w_.find("*/", pos + 2);
        if (end == std::string_view::npos) {
          Collect(w_.substr(pos + 2));
          return {true, w_.size()};
        }
        Collect(w_.substr(pos + 2, end - pos - 2));
        pos = end + 2;
      } else if (c == '-') {
        if (!has_next || w_[pos + 1] != '-') {
          ++pos;
          continue;
        }
        if (pos + 2 >= limit_ || pos + 2 >= w_.size()) return {true, pos};
        if (!Space(pos + 2)) {  // "--" and anything else: an ordinary token
          pos += 2;
          continue;
        }
        size_t nl = w_.find('\n', pos + 2);
        if (nl == std::string_view::npos) return {true, w_.size()};
        pos = nl + 1;
      } else if (c == '\'') {
        size_t end = SkipLiteral(pos);
        if (end == std::string_view::npos) return {true, w_.size()};
        pos = end;
      } else if (c == '(') {
        if (depth >= kMaxNesting) {
          ++pos;
          continue;
        }
        PassEnd inner = Pass(pos + 1, depth + 1, true);
        if (inner.over) return inner;
        pos = inner.pos;
      } else {  // ')'
        if (nested) return {false, pos + 1};
        ++pos;
      }
    }
  }

  std::string_view w_;
  size_t limit_;
  size_t next_open_;
  std::string buf_;
};

}  // namespace

DigestResult Digest(std::string_view text, uint32_t options, size_t max_length) {
  DigestResult r;
  if ((options & kDigestComments) == 0) return r;
  std::string_view work = text;
  size_t limit = text.size();
  if (text.size() > max_length && (options & kDigestNoLimit) == 0) {
    work = text.substr(0, max_length + kDigestWindowSlack);
    limit = max_length;
  }
  // Most texts carry no comment at all: nothing to collect without a "/*" anywhere.
  size_t first_open = work.find("/*");
  if (first_open == std::string_view::npos || first_open >= limit) return r;
  r.comments = Scanner(work, limit, first_open).Run();
  return r;
}

}  // namespace kx::samples
