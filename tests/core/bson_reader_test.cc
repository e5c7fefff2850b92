/*
 * Builds BSON documents as byte strings and walks them with the reader. El() makes one element,
 * Doc() frames a run of them, and Over() puts a reader on the result; Next() then moves to an
 * element, and key(), Is() and the typed readers look at that one. Next() returns false both at
 * the end and on bad data, so the tests ask corrupt() afterwards to tell the two apart.
 */
#include "core/bson_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kx {
namespace {

// Documents are built byte by byte here, so that each corrupt form is exactly what it says.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  // Shifting puts the low byte first whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(v >> 32); }
std::string F64(double d) {
  uint64_t bits;
  // Copies the bit pattern; a cast to an integer would convert the number instead.
  std::memcpy(&bits, &d, sizeof bits);
  return Le64(bits);
}
std::string Str(const std::string& s) {
  // The length counts the closing NUL: Str("hello") writes 6, then six bytes.
  return Le32(static_cast<uint32_t>(s.size() + 1)) + s + '\0';
}
std::string El(uint8_t type, const std::string& key, const std::string& value) {
  // The value is a std::string because it may hold NULs. A literal such as "\0" would arrive here
  // as an empty value, which is why callers build zero bytes with an explicit count.
  return std::string(1, static_cast<char>(type)) + key + '\0' + value;
}
std::string Doc(const std::string& elements) {
  // The extra 5 are the four length bytes themselves and the terminator, so Doc("") is five bytes
  // long.
  return Le32(static_cast<uint32_t>(elements.size() + 5)) + elements + '\0';
}

// The reader views bytes, which must outlive it.
BsonReader Over(const std::string& bytes) {
  return BsonReader(reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()));
}

// Takes the reader by value and runs it to its end. Corruption also ends the loop, so the result
// may be only the keys before it.
std::vector<std::string> Keys(BsonReader r) {
  std::vector<std::string> keys;
  while (r.Next()) keys.emplace_back(r.key());
  return keys;
}

TEST(BsonReader, StepsOverEveryTypeAndReadsTheValues) {
  const std::string inner = Doc(El(0x10, "x", Le32(5)));
  // Each value has a different way of giving its size, and a wrong step over one would misplace
  // all that follow. The binary length leaves out the subtype byte. For subtype 2 the outer 6
  // covers an inner 4-byte length plus "hi". In "scope" the total of 21 is its own 4 bytes, 9 for
  // the code string and 8 for the scope document.
  const std::string doc =
      Doc(El(0x01, "double", F64(2.75)) + El(0x02, "utf8", Str("hello")) + El(0x03, "doc", inner) +
          El(0x04, "array", Doc(El(0x02, "0", Str("a")) + El(0x02, "1", Str("b")))) +
          El(0x05, "binary", Le32(3) + '\0' + "xyz") +
          El(0x05, "old", Le32(6) + '\x02' + Le32(2) + "hi") + El(0x06, "undefined", "") +
          El(0x07, "oid", std::string(12, '\x01')) + El(0x08, "yes", "\x01") +
          El(0x08, "no", std::string(1, '\0')) + El(0x09, "date", Le64(1)) + El(0x0A, "null", "") +
          El(0x0B, "regex", std::string("^a", 3) + std::string("i", 2)) +
          El(0x0C, "dbpointer", Str("c") + std::string(12, '\x02')) + El(0x0D, "code", Str("f()")) +
          El(0x0E, "symbol", Str("s")) +
          El(0x0F, "scope", Le32(4 + 9 + 8) + Str("g()c") + Doc(El(0x0A, "v", ""))) +
          El(0x10, "int32", Le32(static_cast<uint32_t>(-7))) + El(0x11, "timestamp", Le64(9)) +
          El(0x12, "int64", Le64(static_cast<uint64_t>(-(int64_t{1} << 40)))) +
          El(0x13, "decimal", std::string(16, '\x03')) + El(0x7F, "max", "") + El(0xFF, "min", "") +
          El(0x10, "last", Le32(42)));

  BsonReader r = Over(doc);
  std::vector<std::string> keys;
  while (r.Next()) {
    keys.emplace_back(r.key());
    if (r.Is("double")) {
      // 2.75 is cut to 2, not rounded to 3.
      EXPECT_EQ(r.Int(), 2);
    }
    if (r.Is("utf8")) {
      EXPECT_EQ(r.Utf8(), "hello");
    }
    if (r.Is("doc")) {
      // Document() gives the whole embedded document, with length prefix and terminator. It
      // contains NULs, so the string is built with an explicit length.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Document().data), r.Document().len),
                inner);
      // Document() and Array() each refuse the other's type, while Recurse() enters both.
      EXPECT_EQ(r.Array().data, nullptr);
      EXPECT_EQ(Keys(r.Recurse()), std::vector<std::string>{"x"});
    }
    if (r.Is("array")) {
      EXPECT_EQ(r.Document().data, nullptr);
      EXPECT_EQ(Keys(r.Recurse()), (std::vector<std::string>{"0", "1"}));
    }
    if (r.Is("yes")) {
      EXPECT_TRUE(r.Bool());
    }
    if (r.Is("no")) {
      EXPECT_FALSE(r.Bool());
    }
    if (r.Is("int32")) {
      EXPECT_EQ(r.Int(), -7);
    }
    if (r.Is("int64")) {
      // This value does not fit in 32 bits, so both halves must be read.
      EXPECT_EQ(r.Int(), -(int64_t{1} << 40));
    }
    if (r.Is("last")) {
      EXPECT_EQ(r.Int(), 42);
    }
    // Readers of another type read as nothing.
    if (r.Is("code")) {
      EXPECT_EQ(r.Utf8(), "");
      EXPECT_EQ(r.Int(), 0);
      EXPECT_FALSE(r.Bool());
      // Recursing into something that is no container gives an empty reader, not a corrupt one.
      BsonReader none = r.Recurse();
      EXPECT_FALSE(none.Next());
      EXPECT_FALSE(none.corrupt());
    }
  }
  EXPECT_FALSE(r.corrupt()) << "at byte " << r.error_offset();
  // Together with the 42 read from "last", the count shows that every element was stepped over by
  // its exact size.
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_EQ(keys.back(), "last");
  EXPECT_FALSE(r.Next()) << "the end stays the end";
}

TEST(BsonReader, DoublesOutsideTheIntegerRangeReadAsZero) {
  // In range, the fraction is dropped toward zero. Converting NaN or an out-of-range double to an
  // integer is undefined in C++, so these have to be caught before the conversion.
  const std::pair<double, int64_t> cases[] = {{3.9, 3},
                                              {-3.9, -3},
                                              {1e300, 0},
                                              {-1e300, 0},
                                              {std::numeric_limits<double>::quiet_NaN(), 0},
                                              {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& [d, want] : cases) {
    const std::string doc = Doc(El(0x01, "d", F64(d)));
    BsonReader r = Over(doc);
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Int(), want) << d;
  }
}

TEST(BsonReader, KeyComparisonNeedsTheWholeKey) {
  // "activeX" would match "active" if only the asked length were compared, and "act" would if only
  // the key's own length were.
  const std::string doc = Doc(El(0x0A, "activeX", "") + El(0x0A, "act", "") + El(0x0A, "", ""));
  BsonReader r = Over(doc);
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Is("active"));
  EXPECT_TRUE(r.Is("activeX"));
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Is("active"));
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(r.Is(""));
  EXPECT_EQ(r.key(), "");
}

// Each corrupt document yields the good elements before the bad one, then stops as corrupt.
TEST(BsonReader, CorruptDocumentsStopAtTheBadElement) {
  const std::string good = El(0x10, "ok", Le32(1));
  struct Case {
    const char* name;
    std::string bytes;
    // How many times Next() must succeed first; 0 where the document is refused as a whole.
    size_t good_elements;
  };
  // Overwrites the length prefix in its own copy and leaves the other bytes as they were.
  auto with_length = [](std::string d, uint32_t len) { return d.replace(0, 4, Le32(len)); };
  // Some rows hinge on the document's terminator. The regex has only its pattern, so that final
  // NUL must not pass for empty options; the key before the terminator likewise borrows it as its
  // NUL and has no value left. In the row whose code fills it, the total is 21: 4 for itself, 4
  // for the code length and 13 of code, which leaves 0 bytes for the scope.
  const Case cases[] = {
      {"length prefix larger than the bytes", with_length(Doc(good), 100), 0},
      {"length prefix smaller than the bytes", with_length(Doc(good), 5), 0},
      {"no terminator", Doc(good).substr(0, 11) + "x", 0},
      {"under five bytes", std::string("\x04\0\0\0", 4), 0},
      {"string of length zero", Doc(good + El(0x02, "s", Le32(0))), 1},
      {"string past the end", Doc(good + El(0x02, "s", Le32(50) + "ab")), 1},
      {"string without its NUL", Doc(good + El(0x02, "s", Le32(2) + "ab")), 1},
      {"bool neither 0 nor 1", Doc(good + El(0x08, "b", "\x02")), 1},
      {"embedded document under five bytes", Doc(good + El(0x03, "d", Le32(4))), 1},
      {"embedded document not terminated", Doc(good + El(0x03, "d", Le32(6) + "xy")), 1},
      {"embedded document past the end", Doc(good + El(0x04, "a", Le32(64) + '\0')), 1},
      {"binary past the end", Doc(good + El(0x05, "b", Le32(9) + '\0' + "ab")), 1},
      {"binary subtype 2 with a wrong inner length",
       Doc(good + El(0x05, "b", Le32(6) + '\x02' + Le32(5) + "hi")), 1},
      {"a type BSON does not have", Doc(good + El(0x14, "t", "")), 1},
      {"a terminator before the end", Doc(good + std::string(1, '\0') + good), 1},
      {"a key running into the terminator", Doc(good + "\x10key"), 1},
      {"int64 cut short", Doc(good + El(0x12, "i", "1234")), 1},
      {"regex without its options", Doc(good + El(0x0B, "r", std::string("ab", 3))), 1},
      {"code with scope whose scope does not fill it",
       Doc(good + El(0x0F, "c", Le32(4 + 9 + 8 + 2) + Str("g()c") + Doc(El(0x0A, "v", "")) + "zz")),
       1},
      {"code with scope whose code fills it, leaving no scope",
       Doc(good + El(0x0F, "c", Le32(4 + 17) + Le32(13) + "g()c" + std::string(9, '\0'))), 1},
      {"dbpointer without its object id", Doc(good + El(0x0C, "p", Str("c") + "12345")), 1},
  };
  for (const Case& c : cases) {
    BsonReader r = Over(c.bytes);
    size_t n = 0;
    while (r.Next()) ++n;
    EXPECT_EQ(n, c.good_elements) << c.name;
    EXPECT_TRUE(r.corrupt()) << c.name;
    // Corruption is final: another call does not resume after the bad element.
    EXPECT_FALSE(r.Next()) << c.name;
  }
}

TEST(BsonReader, AnEmptyDocumentAndADefaultReaderHaveNoElements) {
  const std::string doc = Doc("");
  BsonReader empty = Over(doc);
  EXPECT_FALSE(empty.Next());
  EXPECT_FALSE(empty.corrupt());
  // A reader with no bytes at all counts as empty, although a four-byte document is corrupt.
  BsonReader none;
  EXPECT_FALSE(none.Next());
  EXPECT_FALSE(none.corrupt());
}

}  // namespace
}  // namespace kx
