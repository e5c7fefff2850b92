// Option values: the typed objects the registry binds to program variables.
//
// Every source hands the registry text, so a value knows two things: how to parse a text into its
// variable (Set) and how to render the variable as text (String). The accepted forms are those of
// the command-line conventions the agent has always used:
//
//   boolean     1 t T TRUE true True / 0 f F FALSE false False        -> "true" / "false"
//   integers    optional sign (signed only), decimal, or 0x / 0b / 0o / leading-0 bases with
//               "_" between digits                                       -> decimal
//   float       decimal or exponent notation (inf and nan too)          -> shortest round trip
//   duration    [-+] sequence of <number>[.<fraction>]<unit>, units ns us µs ms s m h; "0"
//                                                                        -> 1h0m0s, 15s, 0s
//   text        anything                                                -> as is
//   StringSlice split at ","; empty fields dropped; nothing left is an error
//   StringChoose exactly one of its allowed words
//
// Values are not synchronised: they are filled by the start-up task before any reader starts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace kx::config {

// Reason texts of rejected numbers, as the command-line layer reports them.
inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kRangeError = "value out of range";

// The text-level parsers behind the typed values. Each returns the value or an Error whose
// message is kParseError or kRangeError (durations: "time: invalid duration ..." and friends).
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s, int bits);     // bits: 8..64
Result<uint64_t> ParseUint(std::string_view s, int bits);   // bits: 8..64
Result<double> ParseFloat(std::string_view s);
Result<Duration> ParseDuration(std::string_view s);

// A value bound to a variable (or holding its own state).
class Value {
 public:
  virtual ~Value() = default;
  // Parses text into the variable; on error the variable is unchanged.
  virtual Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Booleans may be given on the command line without a value.
  virtual bool IsBoolFlag() const { return false; }
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Signed integer of any width up to 64 bits.
template <typename T>
class IntValue : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Error Set(const std::string& text) override {
    auto r = ParseInt(text, static_cast<int>(sizeof(T) * 8));
    if (!r.ok()) return r.error();
    *p_ = static_cast<T>(*r);
    return Error();
  }
  std::string String() const override { return std::to_string(static_cast<long long>(*p_)); }

 private:
  T* p_;
};

template <typename T>
class UintValue : public Value {
 public:
  explicit UintValue(T* p) : p_(p) {}
  Error Set(const std::string& text) override {
    auto r = ParseUint(text, static_cast<int>(sizeof(T) * 8));
    if (!r.ok()) return r.error();
    *p_ = static_cast<T>(*r);
    return Error();
  }
  std::string String() const override {
    return std::to_string(static_cast<unsigned long long>(*p_));
  }

 private:
  T* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  Duration* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(const std::string& text) override {
    *p_ = text;
    return Error();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// A comma-separated list bound to a vector. A new value replaces the old list.
class StringSlice : public Value {
 public:
  explicit StringSlice(std::vector<std::string>* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override;

 private:
  std::vector<std::string>* p_;
};

// One word out of a fixed set; the default word is allowed and is the initial choice.
class StringChoose : public Value {
 public:
  StringChoose() = default;
  Error Set(const std::string& text) override;
  std::string String() const override { return choice_; }
  bool Is(std::string_view word) const { return choice_ == word; }
  const std::string& Choice() const { return choice_; }

 private:
  friend StringChoose NewStringChoose(std::string def, std::vector<std::string> others);
  std::set<std::string> allowed_;
  std::string choice_;
};

StringChoose NewStringChoose(std::string def, std::vector<std::string> others);

}  // namespace kx::config
