// Go-style text formatting, in one place for every module.
//
// The agent's log lines, errors and texts are written with printf-style placeholders as Go prints
// them: %v (a value's default form: durations as 1m30s, maps as map[k:v] with sorted keys, lists
// as [a b], records as {a b}, times as 2024-03-05 14:07:09 +0100 CET, floats in shortest form),
// %+v (records with field names), %#v (a literal of the value's type: map[string]int{"a":1},
// api.Event{Type:"x", Level:"info"}, quoted texts), %s, %d, %q (a quoted, escaped text), %x,
// %f/%g/%e with widths and precisions, %t (booleans), %T (the name of the value's type) and %%.
//
//   Sprintf("HTTP Status Code: %s [sending %d bytes]", status, n)
//
// Arguments are converted to FmtArg, which covers the value types the agent prints; extend FmtArg
// rather than formatting by hand elsewhere. A record type becomes printable by providing, in its
// own namespace, `kx::FmtArg ToFmtArg(const T&)` built with FmtRecord:
//
//   kx::FmtArg ToFmtArg(const Fault& f) {
//     return kx::FmtRecord("model.Fault").Field("Detector", f.Detector).Field("Severity", f.Severity);
//   }
//
// Sprint and Sprintln join operands as Go's fmt.Sprint and fmt.Sprintln do.
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
// Go's time.Time.String() in local time, without the monotonic reading:
// "2024-03-05 14:07:09.5 +0100 CET".
std::string FormatTime(TimePoint t);

class FmtArg;

// Go's name of a value type, for the %T and %#v forms of composite values ("" when unknown).
template <typename T>
struct GoTypeName {
  static std::string Name() { return ""; }
};
template <>
struct GoTypeName<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct GoTypeName<int> {
  static std::string Name() { return "int"; }
};
template <>
struct GoTypeName<long> {
  static std::string Name() { return "int64"; }
};
template <>
struct GoTypeName<long long> {
  static std::string Name() { return "int64"; }
};
template <>
struct GoTypeName<unsigned> {
  static std::string Name() { return "uint32"; }
};
template <>
struct GoTypeName<unsigned long> {
  static std::string Name() { return "uint64"; }
};
template <>
struct GoTypeName<unsigned long long> {
  static std::string Name() { return "uint64"; }
};
template <>
struct GoTypeName<double> {
  static std::string Name() { return "float64"; }
};
template <>
struct GoTypeName<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct GoTypeName<Duration> {
  static std::string Name() { return "time.Duration"; }
};
template <>
struct GoTypeName<TimePoint> {
  static std::string Name() { return "time.Time"; }
};

// A type that supplies its own formatting through ToFmtArg, found by argument-dependent lookup.
template <typename T>
concept HasToFmtArg = requires(const T& v) {
  { ToFmtArg(v) } -> std::same_as<FmtArg>;
};

// One argument of Sprintf. Implicitly built from the supported types.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kDuration, kError, kCustom, kTime };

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
  FmtArg(TimePoint t) : kind_(Kind::kTime), i_(t.time_since_epoch().count()) {}     // NOLINT
  // An absent time is Go's zero time.Time, which no TimePoint can hold: it prints as
  // "0001-01-01 00:00:00 +0000 UTC".
  FmtArg(const std::optional<TimePoint>& t);  // NOLINT
  // Maps print as map[k:v ...] with sorted keys; lists as [a b c].
  FmtArg(const std::map<std::string, std::string>& m);  // NOLINT
  FmtArg(const std::map<std::string, int64_t>& m);      // NOLINT
  FmtArg(const std::vector<std::string>& v);            // NOLINT
  template <typename K, typename V>
    requires(std::is_constructible_v<FmtArg, const K&> && std::is_constructible_v<FmtArg, const V&>)
  FmtArg(const std::map<K, V>& m)  // NOLINT
      : FmtArg(Map(m)) {}
  template <typename T>
    requires(std::is_constructible_v<FmtArg, const T&>)
  FmtArg(const std::vector<T>& v)  // NOLINT
      : FmtArg(List(v)) {}
  // Types that supply ToFmtArg (records).
  template <typename T>
    requires HasToFmtArg<T>
  FmtArg(const T& v)  // NOLINT
      : FmtArg(ToFmtArg(v)) {}
  // Anything else: a pre-rendered %v text and a %T name; optionally the %#v and %+v texts (empty:
  // the %v text).
  static FmtArg Custom(std::string text, std::string type_name, std::string go_syntax = "",
                       std::string plus_text = "");

  Kind kind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::kString; }
  // Renders this argument for one verb with its flags, width and precision (-1 when absent).
  void Append(std::string& out, char verb, std::string_view flags, int width, int prec) const;
  // The %v, %+v and %#v texts and the %T name.
  std::string Text() const;
  std::string PlusText() const;
  std::string GoSyntax() const;
  std::string TypeName() const;

 private:
  FmtArg() = default;

  // A composite value from its elements: "map[" or "[" with the elements, in the three forms.
  struct Parts {
    std::string v, plus, sharp;
  };
  static FmtArg Composite(Parts p, std::string type_name);

  template <typename K, typename V>
  static FmtArg Map(const std::map<K, V>& m) {
    std::string type = "map[" + ElemType<K>(m.empty() ? nullptr : &m.begin()->first) + "]" +
                       ElemType<V>(m.empty() ? nullptr : &m.begin()->second);
    Parts p{"map[", "map[", type + "{"};
    bool first = true;
    for (const auto& [k, v] : m) {
      FmtArg fk(k), fv(v);
      if (!first) {
        p.v += ' ';
        p.plus += ' ';
        p.sharp += ", ";
      }
      first = false;
      p.v += fk.Text() + ":" + fv.Text();
      p.plus += fk.PlusText() + ":" + fv.PlusText();
      p.sharp += fk.GoSyntax() + ":" + fv.GoSyntax();
    }
    p.v += ']';
    p.plus += ']';
    p.sharp += '}';
    return Composite(std::move(p), type);
  }

  template <typename T>
  static FmtArg List(const std::vector<T>& l) {
    std::string type = "[]" + ElemType<T>(l.empty() ? nullptr : &l.front());
    Parts p{"[", "[", type + "{"};
    for (size_t i = 0; i < l.size(); ++i) {
      FmtArg a(l[i]);
      if (i) {
        p.v += ' ';
        p.plus += ' ';
        p.sharp += ", ";
      }
      p.v += a.Text();
      p.plus += a.PlusText();
      p.sharp += a.GoSyntax();
    }
    p.v += ']';
    p.plus += ']';
    p.sharp += '}';
    return Composite(std::move(p), type);
  }

  // The element type's name: from GoTypeName, else from a sample element's %T.
  template <typename T>
  static std::string ElemType(const T* sample) {
    std::string n = GoTypeName<T>::Name();
    if (n.empty() && sample) n = FmtArg(*sample).TypeName();
    return n.empty() ? "interface {}" : n;
  }

  Kind kind_ = Kind::kCustom;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  std::string owned_;  // rendered text of maps, lists and custom values
  std::string go_;     // their %#v text, when it differs
  std::string plus_;   // their %+v text, when it differs
  std::string type_;
};

// A record for the three forms Go gives a struct: %v {a b}, %+v {A:a B:b} and %#v
// pkg.T{A:a, B:"b"}. Fields are printed in the order they are added.
class FmtRecord {
 public:
  explicit FmtRecord(std::string type_name) : type_(std::move(type_name)) {}
  FmtRecord& Field(std::string_view name, const FmtArg& value);
  operator FmtArg() const;  // NOLINT

 private:
  std::string type_;
  std::string v_ = "{", plus_ = "{", sharp_;
  bool first_ = true;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// Go's fmt.Sprint: operands in their %v form, with a space between two operands when neither is a
// text. Sprintln: a space between every two operands and a final newline.
std::string SprintArgs(std::initializer_list<FmtArg> args);
std::string SprintlnArgs(std::initializer_list<FmtArg> args);
template <typename... Args>
std::string Sprint(const Args&... args) {
  return SprintArgs({FmtArg(args)...});
}
template <typename... Args>
std::string Sprintln(const Args&... args) {
  return SprintlnArgs({FmtArg(args)...});
}

}  // namespace kx
