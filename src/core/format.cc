#include "core/format.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kx {

namespace {

// Go's fmtFrac/fmtInt pair for one unit of a duration: v in units of 10^-prec, printed with
// trailing zeros of the fraction dropped.
std::string DurationFrac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  return print ? "." + digits : "";
}

void PadTo(std::string& out, std::string_view s, std::string_view flags, int width) {
  bool left = flags.find('-') != std::string_view::npos;
  size_t pad = width > 0 && static_cast<size_t>(width) > s.size() ? width - s.size() : 0;
  if (!left) out.append(pad, ' ');
  out.append(s);
  if (left) out.append(pad, ' ');
}

template <typename T>
std::string CNum(std::string_view flags, int width, int prec, std::string_view conv, T v) {
  std::string spec = "%";
  spec.append(flags);
  if (width >= 0) spec += std::to_string(width);
  if (prec >= 0) spec += "." + std::to_string(prec);
  spec.append(conv);
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(n, sizeof buf - 1));
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = DurationFrac(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = DurationFrac(u, 9, &rest);
    out = std::to_string(rest % 60) + frac + "s";
    rest /= 60;
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exp = std::stoi(sci.substr(e + 1));
  if (f == 0) {
    return neg ? "-0" : "0";
  }
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
    return out;
  }
  if (dp <= 0) {
    out += "0." + std::string(-dp, '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(dp - nd, '0');
  } else {
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

std::string FormatFloatPlain(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy a well-formed sequence, escape a stray byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
      ++i;
    }
  }
  out += '"';
  return out;
}

FmtArg::FmtArg(const std::map<std::string, std::string>& m) : kind_(Kind::kCustom) {
  owned_ = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) owned_ += ' ';
    first = false;
    owned_ += k + ":" + v;
  }
  owned_ += "]";
  type_ = "map[string]string";
}

FmtArg::FmtArg(const std::map<std::string, int64_t>& m) : kind_(Kind::kCustom) {
  owned_ = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) owned_ += ' ';
    first = false;
    owned_ += k + ":" + std::to_string(v);
  }
  owned_ += "]";
  type_ = "map[string]int64";
}

FmtArg::FmtArg(const std::vector<std::string>& v) : kind_(Kind::kCustom) {
  owned_ = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) owned_ += ' ';
    owned_ += v[i];
  }
  owned_ += "]";
  type_ = "[]string";
}

FmtArg FmtArg::Custom(std::string text, std::string type_name) {
  FmtArg a;
  a.kind_ = Kind::kCustom;
  a.owned_ = std::move(text);
  a.type_ = std::move(type_name);
  return a;
}

void FmtArg::Append(std::string& out, char verb, std::string_view flags, int width,
                    int prec) const {
  if (verb == 'T') {
    static const char* names[] = {"int", "uint", "float64", "bool", "string", "time.Duration"};
    std::string t =
        kind_ == Kind::kError || kind_ == Kind::kCustom ? type_ : names[static_cast<int>(kind_)];
    PadTo(out, t, flags, width);
    return;
  }
  switch (kind_) {
    case Kind::kInt:
      if (verb == 'd' || verb == 'v') {
        out += CNum(flags, width, prec, PRId64, i_);
      } else if (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        if (verb == 'b') {
          std::string bits;
          uint64_t u = i_ < 0 ? 0 - static_cast<uint64_t>(i_) : i_;
          do {
            bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
            u >>= 1;
          } while (u);
          PadTo(out, (i_ < 0 ? "-" : "") + bits, flags, width);
        } else {
          // Go prints negative hex as -ff, not as a two's complement.
          uint64_t u = i_ < 0 ? 0 - static_cast<uint64_t>(i_) : i_;
          std::string conv = verb == 'x' ? PRIx64 : verb == 'X' ? PRIX64 : PRIo64;
          std::string s = CNum(flags, width, prec, conv, u);
          out += i_ < 0 ? "-" + s : s;
        }
      } else if (verb == 'c') {
        out += static_cast<char>(i_);
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        out += CNum(flags, width, prec, std::string(1, verb), static_cast<double>(i_));
      } else {
        out += "%!" + std::string(1, verb) + "(int=" + std::to_string(i_) + ")";
      }
      return;
    case Kind::kUint:
      if (verb == 'd' || verb == 'v') {
        out += CNum(flags, width, prec, PRIu64, u_);
      } else if (verb == 'x') {
        out += CNum(flags, width, prec, PRIx64, u_);
      } else if (verb == 'X') {
        out += CNum(flags, width, prec, PRIX64, u_);
      } else if (verb == 'o') {
        out += CNum(flags, width, prec, PRIo64, u_);
      } else {
        out += "%!" + std::string(1, verb) + "(uint=" + std::to_string(u_) + ")";
      }
      return;
    case Kind::kFloat:
      if (!std::isfinite(f_) && std::string_view("fFeEgGv").find(verb) != std::string_view::npos) {
        PadTo(out, FormatFloat(f_), flags, width);  // Go prints NaN, +Inf, -Inf for every verb
      } else if (verb == 'v' && prec < 0) {
        PadTo(out, FormatFloat(f_), flags, width);
      } else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
                 verb == 'G' || verb == 'v') {
        if (verb == 'g' && prec < 0) {
          PadTo(out, FormatFloat(f_), flags, width);
        } else {
          out += CNum(flags, width, prec < 0 && verb != 'g' ? 6 : prec,
                      std::string(1, verb == 'v' ? 'g' : verb), f_);
        }
      } else {
        out += "%!" + std::string(1, verb) + "(float64=" + FormatFloat(f_) + ")";
      }
      return;
    case Kind::kBool:
      PadTo(out, b_ ? "true" : "false", flags, width);
      return;
    case Kind::kString:
    case Kind::kError: {
      std::string_view s = s_;
      if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s = s.substr(0, prec);
      if (verb == 'q') {
        PadTo(out, Quote(s), flags, width);
      } else if (verb == 'x' || verb == 'X') {
        static const char* hex[2] = {"0123456789abcdef", "0123456789ABCDEF"};
        std::string h;
        for (unsigned char c : s) {
          h += hex[verb == 'X'][c >> 4];
          h += hex[verb == 'X'][c & 15];
        }
        PadTo(out, h, flags, width);
      } else {
        PadTo(out, s, flags, width);
      }
      return;
    }
    case Kind::kDuration:
      if (verb == 'd') {
        out += CNum(flags, width, prec, PRId64, i_);
      } else if (verb == 'q') {
        PadTo(out, Quote(FormatDuration(Duration(i_))), flags, width);
      } else {
        PadTo(out, FormatDuration(Duration(i_)), flags, width);
      }
      return;
    case Kind::kCustom:
      PadTo(out, verb == 'q' ? Quote(owned_) : owned_, flags, width);
      return;
  }
}

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    size_t fstart = j;
    while (j < format.size() && std::string_view("-+# 0").find(format[j]) != std::string_view::npos)
      ++j;
    std::string_view flags = format.substr(fstart, j - fstart);
    int width = -1, prec = -1;
    if (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
      width = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
        width = width * 10 + (format[j++] - '0');
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      prec = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
        prec = prec * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!" + std::string(1, verb) + "(MISSING)";
      continue;
    }
    next->Append(out, verb, flags, width, prec);
    ++next;
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      next->Append(out, 'v', "", -1, -1);
    }
    out += ")";
  }
  return out;
}

}  // namespace kx
