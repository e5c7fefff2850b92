#include "samples/digester.h"

#include <array>
#include <cstring>

namespace kx::samples {

namespace {

// Byte classes of the scan. Whitespace for the digester is 0x00-0x20 and 0xA0; word bytes are
// consumed as one token so that a prefix letter is only ever seen at the start of a token.
enum : uint8_t { kOther = 0, kSpace = 1, kWord = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = kSpace;
  t[0xA0] = kSpace;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord;
  for (int c = '0'; c <= '9'; ++c) t[c] = kWord;
  t['_'] = kWord;
  t['$'] = kWord;
  t['.'] = kWord;
  for (int c = 0x80; c <= 0xFF; ++c) {
    if (c != 0xA0) t[c] = kWord;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// Parenthesised groups nest this deep as passes of their own; deeper ones are scanned as plain
// tokens, which collects the same comments without growing the stack on hostile input.
constexpr int kMaxNesting = 64;

class Scanner {
 public:
  Scanner(std::string_view work, size_t limit) : w_(work), limit_(limit) {}

  std::string Run() {
    Pass(SkipSpace(0), 0, false);
    if (!buf_.empty()) buf_ += "*/";
    return std::move(buf_);
  }

 private:
  struct PassEnd {
    bool over;   // the whole scan ends
    size_t pos;  // where the enclosing pass goes on (after the closing parenthesis)
  };

  uint8_t Cls(size_t i) const { return kClass[static_cast<unsigned char>(w_[i])]; }

  size_t SkipSpace(size_t i) const {
    while (i < w_.size() && Cls(i) == kSpace) ++i;
    return i;
  }

  void Collect(std::string_view body) {
    if (body.empty()) return;
    if (buf_.empty()) buf_ = "/* ";
    buf_.append(body);
    if (buf_.back() != ' ') buf_ += ' ';
  }

  // The end of the literal whose opening quote is at q (one past its closing quote), or npos when
  // it runs to the end of the working text. Adjacent literals, separated by whitespace only, are
  // one unit.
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
    while (pos < limit_) {
      const char c = w_[pos];
      const uint8_t cls = Cls(pos);
      if (cls == kSpace) {
        pos = SkipSpace(pos);
        continue;
      }
      const bool has_next = pos + 1 < w_.size();
      if (c == '/' && has_next && w_[pos + 1] == '*') {
        if (pos + 2 == limit_) return {true, pos};
        size_t end = w_.find("*/", pos + 2);
        if (end == std::string_view::npos) {
          Collect(w_.substr(pos + 2));
          return {true, w_.size()};
        }
        Collect(w_.substr(pos + 2, end - pos - 2));
        pos = SkipSpace(end + 2);
        continue;
      }
      if (c == '-' && has_next && w_[pos + 1] == '-') {
        if (pos + 2 >= limit_ || pos + 2 >= w_.size()) return {true, pos};
        if (Cls(pos + 2) == kSpace) {
          size_t nl = w_.find('\n', pos + 2);
          if (nl == std::string_view::npos) return {true, w_.size()};
          pos = SkipSpace(nl + 1);
          continue;
        }
        pos += 2;
        continue;
      }
      // A literal, with its prefix letter when it has one (the letter is at a token's start).
      size_t quote = std::string_view::npos;
      if (c == '\'') {
        quote = pos;
      } else if ((c == 'x' || c == 'X' || c == 'b' || c == 'B') && has_next && w_[pos + 1] == '\'') {
        quote = pos + 1;
      }
      if (quote != std::string_view::npos) {
        size_t end = SkipLiteral(quote);
        if (end == std::string_view::npos) return {true, w_.size()};
        pos = end;
        continue;
      }
      if (c == '(' && depth < kMaxNesting) {
        PassEnd inner = Pass(pos + 1, depth + 1, true);
        if (inner.over) return inner;
        pos = inner.pos;
        continue;
      }
      if (c == ')' && nested) return {false, pos + 1};
      if (cls == kWord) {
        ++pos;
        while (pos < w_.size() && Cls(pos) == kWord) ++pos;
        continue;
      }
      ++pos;
    }
    return {true, pos};
  }

  std::string_view w_;
  size_t limit_;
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
  if (work.size() < 2 || !memmem(work.data(), work.size(), "/*", 2)) return r;
  r.comments = Scanner(work, limit).Run();
  return r;
}

}  // namespace kx::samples
