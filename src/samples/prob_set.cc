/*
 * Remembers 64-bit keys in a fixed amount of memory, as a set or with a 32-bit value. Each key has
 * one slot in every row, where a 32-bit fingerprint is stored; a write overwrites whatever was
 * there, so old keys fade as new ones arrive. Zero marks an empty slot. A lookup can therefore
 * also end undecided, and keys with equal fingerprints can be mistaken for each other.
 */
#include "samples/prob_set.h"

#include <cstdlib>
#include <new>

namespace kx::samples {

namespace {

bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint64_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

uint64_t NextPrime(uint64_t n) {
  while (!IsPrime(n)) ++n;
  return n;
}

// Row offsets in one block holding all rows; the total in *total.
std::array<uint64_t, kProbRows> RowOffsets(const std::array<uint64_t, kProbRows>& sizes,
                                           uint64_t* total) {
  std::array<uint64_t, kProbRows> offsets{};
  uint64_t at = 0;
  for (size_t i = 0; i < kProbRows; ++i) {
    offsets[i] = at;
    at += sizes[i];
  }
  *total = at;
  return offsets;
}

}  // namespace

namespace detail {
void FreeDeleter::operator()(void* p) const { std::free(p); }
// Zeroed memory makes every slot start out empty. It must be released with free, which FreeDeleter
// does.
void* ZeroedArray(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace detail

// Never returns 0, which would read as an empty slot: key 0x300000005 gives 5, 0x300000000 gives
// 3, and key 0 gives the constant.
uint32_t ProbFingerprint(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  auto high = static_cast<uint32_t>(key >> 32);
  if (high != 0) return high;
  return 0x89a50209;
}

std::array<uint64_t, kProbRows> ProbRowSizes(uint64_t capacity) {
  std::array<uint64_t, kProbRows> sizes{};
  // Rounds capacity * 10 / 7 up, then takes distinct rising primes: capacity 7 gives 10, so the
  // rows get 11, 13 and so on. Capacity 0 still gives 2 and 3, never an empty row.
  uint64_t p = NextPrime((capacity * 10 + 6) / 7);
  for (size_t i = 0; i < kProbRows; ++i) {
    sizes[i] = p;
    p = NextPrime(p + 1);
  }
  return sizes;
}

ProbSet::ProbSet(uint64_t capacity) : sizes_(ProbRowSizes(capacity)) {
  uint64_t total = 0;
  offsets_ = RowOffsets(sizes_, &total);
  slots_.reset(static_cast<uint32_t*>(detail::ZeroedArray(total, sizeof(uint32_t))));
}

void ProbSet::Add(uint64_t key) {
  const uint32_t fp = ProbFingerprint(key);
  for (size_t i = 0; i < kProbRows; ++i) {
    At(i, key).store(fp, std::memory_order_relaxed);
  }
}

Presence ProbSet::Lookup(uint64_t key) const {
  const uint32_t fp = ProbFingerprint(key);
  bool held = false;
  for (size_t i = 0; i < kProbRows; ++i) {
    uint32_t slot = At(i, key).load(std::memory_order_relaxed);
    // Add fills all rows and nothing empties a slot, so one empty slot proves the key was never
    // fully added, even after a match in an earlier row.
    if (slot == 0) return Presence::kAbsent;
    held = held || slot == fp;
  }
  // Undecided means other keys hold all the slots; this key may have been overwritten.
  return held ? Presence::kPresent : Presence::kUndecided;
}

ProbMap::ProbMap(uint64_t capacity) : sizes_(ProbRowSizes(capacity)) {
  uint64_t total = 0;
  offsets_ = RowOffsets(sizes_, &total);
  slots_.reset(static_cast<Slot*>(detail::ZeroedArray(total, sizeof(Slot))));
}

// Slots are plain memory here, not atomics as in the set, so calls from several threads need
// outside ordering.
void ProbMap::Put(uint64_t key, uint32_t value) {
  const uint32_t fp = ProbFingerprint(key);
  for (size_t i = 0; i < kProbRows; ++i) At(i, key) = Slot{fp, value};
}

int ProbMap::Find(uint64_t key, Presence* presence) const {
  const uint32_t fp = ProbFingerprint(key);
  int found = -1;
  for (size_t i = 0; i < kProbRows; ++i) {
    const Slot& s = At(i, key);
    if (s.fingerprint == 0) {
      *presence = Presence::kAbsent;
      return -1;
    }
    // Keeps the first matching row but goes on, since a later empty slot still means absent.
    if (found < 0 && s.fingerprint == fp) found = static_cast<int>(i);
  }
  *presence = found >= 0 ? Presence::kPresent : Presence::kUndecided;
  return found;
}

Presence ProbMap::Lookup(uint64_t key) const {
  Presence p;
  Find(key, &p);
  return p;
}

std::optional<uint32_t> ProbMap::Get(uint64_t key) const {
  Presence p;
  int row = Find(key, &p);
  // Absent and undecided both end here; Lookup tells them apart.
  if (row < 0) return std::nullopt;
  return At(static_cast<size_t>(row), key).value;
}

}  // namespace kx::samples
