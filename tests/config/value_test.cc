/*
 * Feeds literal text to the config parsers and to the settable values, then checks the parsed
 * result or the exact error message. The parsers return a result that must be ok() before it is
 * dereferenced. Set() on a value object works the other way round: what it returns tests true on
 * failure, so success is written as ASSERT_FALSE(x.Set(...)). Value objects are built over a
 * caller's variable, except StringChoose, which is made from a default and a word list.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kx::config {
namespace {

TEST(ParseBool, AcceptsExactlyTheDocumentedForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    // An ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(*r) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
  }
}

// want is compared only when ok is true, and err only when it is false.
struct IntCase {
  const char* text;
  bool ok;
  int64_t want;
  const char* err;
};

TEST(ParseInt, BasesSignsAndSeparators) {
  // A bare leading 0 selects octal: "017" is 1*8+7 = 15, and "08" fails because 8 is no octal
  // digit. That 0 also counts as a prefix for separators, so "0_17" parses while "1_000" does not.
  const IntCase cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"0b101", true, 5, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"-0x10", true, -16, ""},
      {"0x_1F", true, 31, ""},
      {"0b1_0_1", true, 5, ""},
      {"0_17", true, 15, ""},
      {"1_000", false, 0, "parse error"},  // "_" only after a base prefix
      {"0x1__F", false, 0, "parse error"},
      {"0x1F_", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"2e+06", false, 0, "parse error"},
      {"1.5", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, 64);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Both flags are tested so that a mismatch, already reported above, does not go on to read a
    // value or an error that is not there.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
}

TEST(ParseInt, NarrowWidthsAreRangeChecked) {
  EXPECT_EQ(*ParseInt("2147483647", 32), 2147483647);
  EXPECT_EQ(ParseInt("2147483648", 32).error().Message(), "value out of range");
  // The suffix makes the literal 64 bits wide before it is negated, as 2147483648 does not fit in
  // a 32-bit int.
  EXPECT_EQ(*ParseInt("-2147483648", 32), -2147483648LL);
}

TEST(ParseUint, NoSignAndFullRange) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616", 64).error().Message(), "value out of range");
  EXPECT_EQ(ParseUint("-1", 64).error().Message(), "parse error");
  // Even a plus sign is refused here, though ParseInt takes "+42".
  EXPECT_EQ(ParseUint("+1", 64).error().Message(), "parse error");
  EXPECT_EQ(*ParseUint("0xff", 64), 255u);
  EXPECT_EQ(ParseUint("4294967296", 32).error().Message(), "value out of range");
}

TEST(ParseFloat, DecimalAndExponent) {
  EXPECT_EQ(*ParseFloat("10"), 10.0);
  EXPECT_EQ(*ParseFloat("-2.5"), -2.5);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_EQ(*ParseFloat("5."), 5.0);
  EXPECT_EQ(*ParseFloat("2e+06"), 2e6);
  EXPECT_EQ(*ParseFloat("1E-3"), 1e-3);
  EXPECT_TRUE(std::isinf(*ParseFloat("+Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // A finite number too large for a double is an error, not infinity; infinity has to be spelled
  // out.
  EXPECT_EQ(ParseFloat("1e999").error().Message(), "value out of range");
  // Hexadecimal is refused, unlike in the integer parsers.
  for (const char* bad : {"", ".", "e5", "1e", "1x", "0x10", " 1", "--1"}) {
    EXPECT_EQ(ParseFloat(bad).error().Message(), "parse error") << bad;
  }
}

TEST(ParseDuration, CompactForms) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Results are compared as nanosecond counts. The last entry is exactly 2^63-1 ns, the largest
  // count; one nanosecond more is among the rejected forms below. The \xC2\xB5 bytes are the UTF-8
  // micro sign, equivalent to "us".
  struct C {
    const char* text;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"300ms", milliseconds(300)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"-2m", -minutes(2)},
      {"+15s", seconds(15)},
      {"10ns", nanoseconds(10)},
      {"7us", nanoseconds(7000)},
      {"7\xC2\xB5s", nanoseconds(7000)},
      {"1h0m0s", hours(1)},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  // Zero is the one number accepted without a unit.
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5d").error().Message(), "time: unknown unit \"d\" in duration \"5d\"");
  // A sign may only lead the whole text, so "1s-1s" fails.
  for (const char* bad : {"s", ".s", "1.s.", "2562047h47m16.854775808s", "1s-1s", "-"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST(Values, RenderInTheirCanonicalForm) {
  double f = 0;
  FloatValue fv(&f);
  // Large values switch to exponent form, which ParseFloat reads back.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"10", "10"}, {"1.0", "1"}, {"360", "360"}, {"0.1", "0.1"}, {"2000000", "2e+06"}}) {
    ASSERT_FALSE(fv.Set(in)) << in;
    EXPECT_EQ(fv.String(), out) << in;
  }
  Duration d{};
  DurationValue dv(&d);
  // Smaller units are printed even when zero, so 60m becomes 1h0m0s.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"15s", "15s"}, {"120s", "2m0s"}, {"60m", "1h0m0s"}, {"0", "0s"}, {"1.5s", "1.5s"}}) {
    ASSERT_FALSE(dv.Set(in)) << in;
    EXPECT_EQ(dv.String(), out) << in;
  }
  // The value object reports this short message, not the detailed "time: ..." text of
  // ParseDuration.
  EXPECT_EQ(dv.Set("soon").Message(), "parse error");
  EXPECT_EQ(dv.String(), "1.5s") << "a rejected value leaves the variable alone";

  int64_t i = 7;
  IntValue<int64_t> iv(&i);
  ASSERT_FALSE(iv.Set("0x10"));
  EXPECT_EQ(iv.String(), "16");
}

TEST(StringSlice, SplitsDropsEmptiesAndReplaces) {
  // The initial element shows that Set replaces the list instead of appending to it.
  std::vector<std::string> v{"old"};
  StringSlice s(&v);
  ASSERT_FALSE(s.Set("a,,b,"));
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  // Spaces are kept, not trimmed.
  ASSERT_FALSE(s.Set(" x "));
  EXPECT_EQ(v, (std::vector<std::string>{" x "}));
  // With empty items dropped nothing remains, which is an error; the list keeps its earlier
  // content, as checked after the loop.
  for (const char* empty : {"", ",", ",,,"}) {
    EXPECT_EQ(s.Set(empty).Message(), "empty list") << empty;
  }
  EXPECT_EQ(v, (std::vector<std::string>{" x "}));
}

TEST(StringChoose, OnlyAllowedWords) {
  // The default counts as an allowed word although the list omits it, so it can be set again at
  // the end.
  StringChoose c = NewStringChoose("auto", {"true", "false"});
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_EQ(c.String(), "auto");
  ASSERT_FALSE(c.Set("false"));
  EXPECT_TRUE(c.Is("false"));
  EXPECT_FALSE(c.Is("auto"));
  EXPECT_EQ(c.Set("yes").Message(), "value not allowed");
  // Matching is case-sensitive, and a refused word leaves the current choice in place.
  EXPECT_EQ(c.Set("True").Message(), "value not allowed");
  EXPECT_EQ(c.String(), "false");
  ASSERT_FALSE(c.Set("auto"));
}

}  // namespace
}  // namespace kx::config
