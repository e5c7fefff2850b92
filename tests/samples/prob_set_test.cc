// The probabilistic sets of the explain stage: row sizes, fingerprints, the three answers, and
// the false-positive rate at the configured capacity.
#include "samples/prob_set.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace kx::samples {
namespace {

bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(ProbSet, RowSizesAreSevenConsecutivePrimesFromTenSeventhsOfTheCapacity) {
  struct Case {
    uint64_t capacity;
    std::array<uint64_t, kProbRows> want;
  } cases[] = {
      {7, {11, 13, 17, 19, 23, 29, 31}},   // 10 is not prime
      {14, {23, 29, 31, 37, 41, 43, 47}},  // exactly 20 -> 23
      {15, {23, 29, 31, 37, 41, 43, 47}},  // 21.4 rounds up to 22 -> 23
      {0, {2, 3, 5, 7, 11, 13, 17}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbRowSizes(c.capacity), c.want) << c.capacity;

  // The default "max-sample-slots": the first row at least ceil(75000 / 7) = 10715, then the
  // next six primes with none skipped.
  auto sizes = ProbRowSizes(7500);
  EXPECT_GE(sizes[0], 10715u);
  for (uint64_t n = 10715; n < sizes[0]; ++n) EXPECT_FALSE(IsPrime(n)) << n;
  for (size_t i = 0; i < kProbRows; ++i) {
    EXPECT_TRUE(IsPrime(sizes[i])) << sizes[i];
    if (i == 0) continue;
    for (uint64_t n = sizes[i - 1] + 1; n < sizes[i]; ++n) EXPECT_FALSE(IsPrime(n)) << n;
  }
}

TEST(ProbSet, FingerprintIsNeverZero) {
  struct Case {
    uint64_t key, want;
  } cases[] = {
      {5, 5},
      {0x1234567800000000ull, 0x12345678},  // low half 0: the high half
      {0xabcdef0012345678ull, 0x12345678},  // low half wins
      {0, 0x89a50209},                      // below 2^32 with a zero low half: the constant
      {1ull << 32, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbFingerprint(c.key), c.want) << std::hex << c.key;
}

TEST(ProbSet, AnswersAbsentPresentAndUndecided) {
  ProbSet set(7);  // rows 11, 13, ..., 31
  const uint64_t key = 1000;
  EXPECT_EQ(set.Lookup(key), Presence::kAbsent);
  set.Add(key);
  EXPECT_EQ(set.Lookup(key), Presence::kPresent);
  // A key that shares every slot (it differs by the product of all row sizes) but not the
  // fingerprint takes all of them over: the first key can no longer be told.
  uint64_t all_rows = 1;
  for (uint64_t s : set.RowSizes()) all_rows *= s;
  set.Add(key + all_rows);
  EXPECT_EQ(set.Lookup(key), Presence::kUndecided);
  EXPECT_EQ(set.Lookup(key + all_rows), Presence::kPresent);
  // A key sharing only the first row's slot leaves the other six rows empty for it.
  EXPECT_EQ(set.Lookup(key + 11), Presence::kAbsent);
  // Taking over some but not all slots keeps the first key present.
  ProbSet partial(7);
  partial.Add(key);
  partial.Add(key + 11 * 13);
  EXPECT_EQ(partial.Lookup(key), Presence::kPresent);
  // Zero is a key like any other.
  EXPECT_EQ(partial.Lookup(0), Presence::kAbsent);
  partial.Add(0);
  EXPECT_EQ(partial.Lookup(0), Presence::kPresent);
}

TEST(ProbMap, ReturnsTheValueStoredWithTheKey) {
  ProbMap map(2000);
  EXPECT_FALSE(map.Get(42));
  map.Put(42, 1'700'000'000);
  EXPECT_EQ(map.Get(42), 1'700'000'000u);
  map.Put(42, 1'700'003'600);  // a later rejection replaces the time
  EXPECT_EQ(map.Get(42), 1'700'003'600u);
  EXPECT_EQ(map.Lookup(43), Presence::kAbsent);
  EXPECT_FALSE(map.Get(43));
  // Overwritten on every row by a key with another fingerprint: no time comes back.
  uint64_t all_rows = 1;
  ProbMap small(7);
  for (uint64_t s : ProbRowSizes(7)) all_rows *= s;
  small.Put(5, 100);
  small.Put(5 + all_rows, 200);
  EXPECT_EQ(small.Lookup(5), Presence::kUndecided);
  EXPECT_FALSE(small.Get(5));
  EXPECT_EQ(small.Get(5 + all_rows), 200u);
}

// At the default capacity, filled with that many random keys, a million other random keys: how
// many does the set wrongly call present? Reported as the test's "false_positive_rate".
TEST(ProbSet, FalsePositiveRateAtTheConfiguredCapacityIsFarBelowOnePercent) {
  constexpr uint64_t kCapacity = 7500;
  constexpr int kProbes = 1'000'000;
  std::mt19937_64 rng(20261214);
  ProbSet set(kCapacity);
  std::unordered_set<uint64_t> added;
  while (added.size() < kCapacity) {
    uint64_t k = rng();
    added.insert(k);
    set.Add(k);
  }
  int present = 0, undecided = 0, probes = 0;
  while (probes < kProbes) {
    uint64_t k = rng();
    if (added.count(k)) continue;
    ++probes;
    Presence p = set.Lookup(k);
    present += p == Presence::kPresent;
    undecided += p == Presence::kUndecided;
  }
  const double rate = static_cast<double>(present) / kProbes;
  RecordProperty("false_positive_rate", std::to_string(rate));
  RecordProperty("undecided", std::to_string(undecided));
  std::printf("false positives: %d of %d (rate %.6f%%), undecided: %d\n", present, kProbes,
              rate * 100, undecided);
  EXPECT_LT(rate, 1e-4);
  // An added key is forgotten only when later keys took over all seven of its slots: rare at
  // this load, and never answered absent.
  int forgotten = 0;
  for (uint64_t k : added) {
    Presence p = set.Lookup(k);
    EXPECT_NE(p, Presence::kAbsent);
    forgotten += p != Presence::kPresent;
  }
  RecordProperty("forgotten", std::to_string(forgotten));
  EXPECT_LT(forgotten, static_cast<int>(kCapacity / 100));
}

}  // namespace
}  // namespace kx::samples
