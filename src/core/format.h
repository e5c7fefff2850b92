// Go-style text formatting, in one place for every module.
//
// The agent's log lines, errors and texts are written with printf-style placeholders as Go prints
// them: %v (a value's default form: durations as 1m30s, maps as map[k:v] with sorted keys, lists
// as [a b], floats in shortest form), %s, %d, %q (a quoted, escaped text), %x, %f/%g/%e with
// widths and precisions, %t (booleans), %T (the kind name of an Error) and %%.
//
//   Sprintf("HTTP Status Code: %s [sending %d bytes]", status, n)
//
// Arguments are converted to FmtArg, which covers the value types the agent prints; extend FmtArg
// rather than formatting by hand elsewhere. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace kx {

// Go's time.Duration.String(): "1m30s", "2.5s", "150ms", "0s".
std::string FormatDuration(Duration d);
// Go's strconv.FormatFloat(f, 'g', -1, 64), which is what %v prints for a float.
std::string FormatFloat(double f);
// Go's strconv.FormatFloat(f, 'f', -1, 64): shortest round-trip digits, never an exponent.
std::string FormatFloatPlain(double f);
// Go's strconv.Quote.
std::string Quote(std::string_view s);

// One argument of Sprintf. Implicitly built from the supported types.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kDuration, kError, kCustom };

  FmtArg(int v) : kind_(Kind::kInt), i_(v) {}                    // NOLINT
  FmtArg(long v) : kind_(Kind::kInt), i_(v) {}                   // NOLINT
  FmtArg(long long v) : kind_(Kind::kInt), i_(v) {}              // NOLINT
  FmtArg(unsigned v) : kind_(Kind::kUint), u_(v) {}              // NOLINT
  FmtArg(unsigned long v) : kind_(Kind::kUint), u_(v) {}         // NOLINT
  FmtArg(unsigned long long v) : kind_(Kind::kUint), u_(v) {}    // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}               // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}                  // NOLINT
  FmtArg(const char* v) : kind_(Kind::kString), s_(v) {}         // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v) {}    // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v) {}  // NOLINT
  FmtArg(Duration v) : kind_(Kind::kDuration), i_(v.count()) {}  // NOLINT
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : FmtArg(std::chrono::duration_cast<Duration>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), s_(e.Message()), type_(e.Kind()) {}  // NOLINT
  // Maps print as map[k:v ...] with sorted keys; lists as [a b c].
  FmtArg(const std::map<std::string, std::string>& m);  // NOLINT
  FmtArg(const std::map<std::string, int64_t>& m);      // NOLINT
  FmtArg(const std::vector<std::string>& v);            // NOLINT
  // Anything else: a pre-rendered %v text and a %T name.
  static FmtArg Custom(std::string text, std::string type_name);

  Kind kind() const { return kind_; }
  // Renders this argument for one verb with its flags, width and precision (-1 when absent).
  void Append(std::string& out, char verb, std::string_view flags, int width, int prec) const;

 private:
  FmtArg() = default;
  Kind kind_ = Kind::kCustom;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  std::string owned_;  // rendered text of maps, lists and custom values
  std::string type_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

}  // namespace kx
