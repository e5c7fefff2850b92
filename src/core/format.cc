#include "core/format.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/utf8.h"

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
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string wide(static_cast<size_t>(n), '\0');  // a wide field: format again at full size
  std::snprintf(wide.data(), wide.size() + 1, spec.c_str(), v);
  return wide;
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
    // Multi-byte UTF-8: copy a well-formed character, escape a malformed byte.
    size_t len = Utf8CharLength(s, i);
    if (len > 0) {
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

namespace {

// Whole seconds (rounded down) and the nanoseconds past them, for any time point: the far ends
// of the range (a date a server reported beyond them is held there) must not overflow.
void SplitUnixNanos(int64_t ns, int64_t* sec, int64_t* frac) {
  *sec = ns / 1'000'000'000;
  *frac = ns % 1'000'000'000;
  if (*frac < 0) {
    *frac += 1'000'000'000;
    --*sec;
  }
}

}  // namespace

std::string FormatTime(TimePoint t) {
  int64_t sec = 0, frac = 0;
  SplitUnixNanos(UnixNanos(t), &sec, &frac);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  int off = static_cast<int>(tm.tm_gmtoff);
  int aoff = off < 0 ? -off : off;
  char z[48];
  std::snprintf(z, sizeof z, " %c%02d%02d ", off < 0 ? '-' : '+', aoff / 3600 % 100,
                aoff % 3600 / 60);
  out += z;
  if (tm.tm_zone && *tm.tm_zone) {
    out += tm.tm_zone;
  } else {
    out.append(z + 1, 5);  // Go prints the offset when the zone has no abbreviation
  }
  return out;
}

namespace {

// Go's %#v of a time.Time: the time.Date call that rebuilds it.
std::string TimeGoSyntax(TimePoint t) {
  static const char* months[] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
  int64_t sec = 0, frac = 0;
  SplitUnixNanos(UnixNanos(t), &sec, &frac);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[160];
  std::snprintf(buf, sizeof buf, "time.Date(%d, time.%s, %d, %d, %d, %d, %lld, time.Local)",
                tm.tm_year + 1900, months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

}  // namespace

FmtArg::FmtArg(const std::map<std::string, std::string>& m) : kind_(Kind::kCustom) {
  owned_ = "map[";
  go_ = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) {
      owned_ += ' ';
      go_ += ", ";
    }
    first = false;
    owned_ += k + ":" + v;
    go_ += Quote(k) + ":" + Quote(v);
  }
  owned_ += "]";
  go_ += "}";
  type_ = "map[string]string";
}

FmtArg::FmtArg(const std::map<std::string, int64_t>& m) : kind_(Kind::kCustom) {
  owned_ = "map[";
  go_ = "map[string]int64{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) {
      owned_ += ' ';
      go_ += ", ";
    }
    first = false;
    owned_ += k + ":" + std::to_string(v);
    go_ += Quote(k) + ":" + std::to_string(v);
  }
  owned_ += "]";
  go_ += "}";
  type_ = "map[string]int64";
}

FmtArg::FmtArg(const std::vector<std::string>& v) : kind_(Kind::kCustom) {
  owned_ = "[";
  go_ = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) {
      owned_ += ' ';
      go_ += ", ";
    }
    owned_ += v[i];
    go_ += Quote(v[i]);
  }
  owned_ += "]";
  go_ += "}";
  type_ = "[]string";
}

FmtArg::FmtArg(const std::optional<TimePoint>& t)
    : FmtArg(t ? FmtArg(*t)
               : Custom("0001-01-01 00:00:00 +0000 UTC", "time.Time",
                        "time.Date(1, time.January, 1, 0, 0, 0, 0, time.UTC)")) {}

FmtArg FmtArg::Custom(std::string text, std::string type_name, std::string go_syntax,
                      std::string plus_text) {
  FmtArg a;
  a.kind_ = Kind::kCustom;
  a.owned_ = std::move(text);
  a.type_ = std::move(type_name);
  a.go_ = std::move(go_syntax);
  a.plus_ = std::move(plus_text);
  return a;
}

FmtArg FmtArg::Composite(Parts p, std::string type_name) {
  return Custom(std::move(p.v), std::move(type_name), std::move(p.sharp), std::move(p.plus));
}

std::string FmtArg::Text() const {
  std::string out;
  Append(out, 'v', "", -1, -1);
  return out;
}

std::string FmtArg::PlusText() const {
  std::string out;
  Append(out, 'v', "+", -1, -1);
  return out;
}

std::string FmtArg::GoSyntax() const {
  std::string out;
  Append(out, 'v', "#", -1, -1);
  return out;
}

std::string FmtArg::TypeName() const {
  std::string out;
  Append(out, 'T', "", -1, -1);
  return out;
}

FmtRecord& FmtRecord::Field(std::string_view name, const FmtArg& value) {
  if (!first_) {
    v_ += ' ';
    plus_ += ' ';
    sharp_ += ", ";
  }
  first_ = false;
  v_ += value.Text();
  plus_ += std::string(name) + ":" + value.PlusText();
  sharp_ += std::string(name) + ":" + value.GoSyntax();
  return *this;
}

FmtRecord::operator FmtArg() const {
  return FmtArg::Custom(v_ + "}", type_, type_ + "{" + sharp_ + "}", plus_ + "}");
}

void FmtArg::Append(std::string& out, char verb, std::string_view flags, int width,
                    int prec) const {
  if (verb == 'T') {
    static const char* names[] = {"int", "uint", "float64", "bool", "string", "time.Duration"};
    std::string t = kind_ == Kind::kError || kind_ == Kind::kCustom ? type_
                    : kind_ == Kind::kTime                          ? "time.Time"
                                           : names[static_cast<int>(kind_)];
    PadTo(out, t, flags, width);
    return;
  }
  if (verb == 'v' && flags.find('#') != std::string_view::npos) {
    // Go syntax: a literal of the value's type.
    std::string t;
    switch (kind_) {
      case Kind::kInt:
      case Kind::kDuration:
        t = std::to_string(i_);
        break;
      case Kind::kUint: {
        char b[24];
        std::snprintf(b, sizeof b, "0x%" PRIx64, u_);
        t = b;
        break;
      }
      case Kind::kFloat:
        t = FormatFloat(f_);
        break;
      case Kind::kBool:
        t = b_ ? "true" : "false";
        break;
      case Kind::kString:
        t = Quote(s_);
        break;
      case Kind::kError: {
        // The error's kind as a literal: &errors.errorString{s:"..."}.
        std::string k = type_;
        if (!k.empty() && k[0] == '*') k = "&" + k.substr(1);
        t = k + (type_ == "*errors.errorString" ? "{s:" : "{msg:") + Quote(s_) + "}";
        break;
      }
      case Kind::kCustom:
        t = go_.empty() ? owned_ : go_;
        break;
      case Kind::kTime:
        t = TimeGoSyntax(FromUnixNanos(i_));
        break;
    }
    PadTo(out, t, "", width);
    return;
  }
  std::string plain_flags;
  if (verb == 'v' && flags.find('+') != std::string_view::npos) {
    // %+v adds field names to records and is %v for everything else.
    if (kind_ == Kind::kCustom && !plus_.empty()) {
      PadTo(out, plus_, "", width);
      return;
    }
    for (char c : flags)
      if (c != '+') plain_flags += c;
    flags = plain_flags;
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
    case Kind::kTime: {
      std::string t = FormatTime(FromUnixNanos(i_));
      if (verb == 'd') {
        t = std::to_string(i_);
      } else if (verb == 'q') {
        t = Quote(t);
      }
      PadTo(out, t, flags, width);
      return;
    }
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
    // A number above a million is taken, as Go takes it, for a runaway: the rest of the format
    // is consumed and the verb is missing.
    auto parse_number = [&](int& num) {
      num = 0;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
        if (num > 1'000'000) {
          j = format.size();
          return false;
        }
        num = num * 10 + (format[j++] - '0');
      }
      return true;
    };
    int width = -1, prec = -1;
    if (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
      if (!parse_number(width)) width = -1;
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      if (!parse_number(prec)) prec = 0;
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

std::string SprintArgs(std::initializer_list<FmtArg> args) {
  std::string out;
  const FmtArg* prev = nullptr;
  for (const FmtArg& a : args) {
    if (prev && !prev->IsString() && !a.IsString()) out += ' ';
    a.Append(out, 'v', "", -1, -1);
    prev = &a;
  }
  return out;
}

std::string SprintlnArgs(std::initializer_list<FmtArg> args) {
  std::string out;
  bool first = true;
  for (const FmtArg& a : args) {
    if (!first) out += ' ';
    first = false;
    a.Append(out, 'v', "", -1, -1);
  }
  out += '\n';
  return out;
}

}  // namespace kx
