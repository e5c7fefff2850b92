/*
 * Turns option text into typed values in two layers. The Parse functions work on text alone and
 * return a value or an error; the Set methods call them, or split or look up the text themselves,
 * and store only after success. ParseInt takes off the sign and leaves digits, bases and
 * underscores to ParseUint, then applies the signed limits. Durations are summed as unsigned
 * nanoseconds and get their sign last.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace kx::config {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error SyntaxError() { return Error(kParseError); }
Error RangeError() { return Error(kRangeError); }

// "_" may only sit between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "0x_1f" passes, while "0x1__f" and "0_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError();
}

// Accumulates digits in the base chosen by the prefix, checking the limit before each step. The
// first problem met decides the error: with 8 bits, "999x" is out of range because the limit is
// hit before the "x" is seen.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return SyntaxError();
  const std::string_view s0 = s;
  bool base0 = false;
  unsigned base = 10;
  if (s[0] == '0') {
    base0 = true;
    // At least one character must follow the prefix. A bare "0x" falls through to base 8, where
    // "x" is rejected as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For a plain "0" nothing is left, the loop does not run and the result is 0.
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    // Underscores count only after a leading 0, so "0x1_0" is 16 but "1_000" is a syntax error.
    // Their placement is checked after the loop, on the text with its prefix.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    unsigned d;
    char lc = Lower(c);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return SyntaxError();
    }
    // Letters map to 10 and up whatever the base, so this test is what rejects "g" in hex (16) or
    // "8" in octal.
    if (d >= base) return SyntaxError();
    // Rearranged from n * base + d > max_val so that nothing can wrap. With 8 bits and n = 25,
    // digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (n > (max_val - d) / base) return RangeError();
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return SyntaxError();
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return SyntaxError();
  bool neg = false;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Parsed at full width; the signed range is applied below. A lone sign leaves empty text and a
  // second sign is no digit, so both are syntax errors.
  auto u = ParseUint(rest, 64);
  if (!u.ok()) return u.error();
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" is accepted
  // and "128" is not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return RangeError();
  if (neg && *u > cutoff) return RangeError();
  // Negating in unsigned arithmetic avoids signed overflow for the lowest 64-bit value.
  if (neg) return static_cast<int64_t>(0 - *u);
  return static_cast<int64_t>(*u);
}

// Checks the whole grammar by hand before std::from_chars, which takes no leading "+" and may stop
// early at trailing text. The sign is taken off here and put back at the end.
Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string low;
  for (char c : t) low += Lower(c);
  if (low == "inf" || low == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  size_t i = 0, mant = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mant;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mant;
  }
  // Accepts "5." and ".5", but not "." or "e5".
  if (mant == 0) return SyntaxError();
  if (i < t.size() && Lower(t[i]) == 'e') {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return SyntaxError();
  }
  if (i != t.size()) return SyntaxError();
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero as the usual parsers do.
    bool big = false;
    size_t e = low.find('e');
    if (e != std::string::npos) {
      // The exponent's sign tells the two cases apart: "1e400" is a range error, "1e-400" becomes
      // 0.
      big = low.find('-', e) == std::string::npos;
    } else {
      big = true;
    }
    if (big) return RangeError();
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return SyntaxError();
  }
  return neg ? -v : v;
}

namespace {

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

}  // namespace

// Each pass of the loop consumes one number with its unit and adds it to d, so "1h30m" takes two
// passes. Units may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, signed or not, may omit the unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  // The magnitude of the most negative int64, one more than the largest positive one; the final
  // checks allow it only with a minus sign.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Keeps the next v * 10 + digit within 64 bits, so the comparison after it is reliable.
      if (v > kMax / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return InvalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond the precision of f are still consumed, but no longer change f or scale.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return InvalidDuration(orig);
    // Unit.
    size_t u = 0;
    // The unit runs up to the next digit or dot, so in "1h-5m" it is "h-", which is unknown.
    for (; u < s.size(); ++u) {
      char c = s[u];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    if (v > kMax / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of 3600000000000 is added to v. Parts below a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return InvalidDuration(orig);
    }
    d += v;
    if (d > kMax) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

Error BoolValue::Set(const std::string& text) {
  auto r = ParseBool(text);
  if (!r.ok()) return r.error();
  *p_ = *r;
  return Error();
}

Error FloatValue::Set(const std::string& text) {
  auto r = ParseFloat(text);
  if (!r.ok()) return r.error();
  *p_ = *r;
  return Error();
}

std::string FloatValue::String() const { return FormatFloat(*p_); }

Error DurationValue::Set(const std::string& text) {
  auto r = ParseDuration(text);
  // Replaces the detailed "time: ..." message with the generic reason text.
  if (!r.ok()) return Error(kParseError);
  *p_ = *r;
  return Error();
}

std::string DurationValue::String() const { return FormatDuration(*p_); }

// Collects into a local list so that a rejected text leaves the bound vector alone. "a,,b," gives
// "a" and "b"; spaces are kept.
Error StringSlice::Set(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return Error("empty list");
  *p_ = std::move(items);
  return Error();
}

// An empty vector renders as empty text, which Set would refuse.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i) out += ',';
    out += (*p_)[i];
  }
  return out;
}

Error StringChoose::Set(const std::string& text) {
  // The match is exact, including case. A default-constructed object has no allowed words and
  // rejects every text.
  if (allowed_.count(text) == 0) return Error("value not allowed");
  choice_ = text;
  return Error();
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> others) {
  StringChoose c;
  // Copied, not moved, because def is still needed as the initial choice.
  c.allowed_.insert(def);
  for (auto& o : others) c.allowed_.insert(std::move(o));
  c.choice_ = std::move(def);
  return c;
}

}  // namespace kx::config
