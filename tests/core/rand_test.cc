// Random identifiers and the stable pseudo-random second.
#include "core/rand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kx {
namespace {

TEST(Rand, LowerCaseHexTwoDigitsPerByteAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = Rand();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
}

TEST(Rand, BytesAreSpreadOverAllDigits) {
  std::set<char> digits;
  for (int i = 0; i < 50; ++i)
    for (char c : Rand()) digits.insert(c);
  EXPECT_EQ(digits.size(), 16u);
}

TEST(RandomlyWithinNext, DigestOfTheBigEndianSecondPicksTheOffset) {
  // MD5(00 00 00 00) begins f1d3ff84 = 4057202564; MD5(00 00 00 01) begins f1450306.
  struct Case {
    Ts t;
    uint32_t n;
    std::optional<uint32_t> salt;
    Ts want;
  } cases[] = {
      {0, 60, std::nullopt, 0 + 4057202564u % 60},
      {1, 60, std::nullopt, 1 + 4047831814u % 60},
      {1, 3600, std::nullopt, 1 + 4047831814u % 3600},
      {1700000000, 60, std::nullopt, 1700000000 + 1069501287u % 60},
      // The salt is added modulo 2^32: 100 + (2^32 - 100) hashes as 0.
      {100, 60, 4294967196u, 100 + 4057202564u % 60},
      {0, 60, 1u, 0 + 4047831814u % 60},
      {12345, 1, 7u, 12345},
      {12345, 0, std::nullopt, 12345},  // a span below 1 counts as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.salt), c.want) << c.t << " " << c.n;
  }
}

TEST(RandomlyWithinNext, StaysWithinTheSpanAndIsStable) {
  for (Ts t = 1700000000; t < 1700000000 + 600; t += 60) {
    Ts r = RandomlyWithinNext(t, 60, 99u);
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 60);
    EXPECT_EQ(r, RandomlyWithinNext(t, 60, 99u));
  }
}

}  // namespace
}  // namespace kx
