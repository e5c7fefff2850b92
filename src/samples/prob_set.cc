#include "samples/prob_set.h"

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

}  // namespace

uint32_t ProbFingerprint(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  auto high = static_cast<uint32_t>(key >> 32);
  if (high != 0) return high;
  return 0x89a50209;
}

std::array<uint64_t, kProbRows> ProbRowSizes(uint64_t capacity) {
  std::array<uint64_t, kProbRows> sizes{};
  uint64_t p = NextPrime((capacity * 10 + 6) / 7);
  for (size_t i = 0; i < kProbRows; ++i) {
    sizes[i] = p;
    p = NextPrime(p + 1);
  }
  return sizes;
}

ProbSet::ProbSet(uint64_t capacity) : sizes_(ProbRowSizes(capacity)) {
  for (size_t i = 0; i < kProbRows; ++i) {
    rows_[i] = std::make_unique<std::atomic<uint32_t>[]>(sizes_[i]);
    for (uint64_t j = 0; j < sizes_[i]; ++j) rows_[i][j].store(0, std::memory_order_relaxed);
  }
}

void ProbSet::Add(uint64_t key) {
  const uint32_t fp = ProbFingerprint(key);
  for (size_t i = 0; i < kProbRows; ++i) {
    rows_[i][key % sizes_[i]].store(fp, std::memory_order_relaxed);
  }
}

Presence ProbSet::Lookup(uint64_t key) const {
  const uint32_t fp = ProbFingerprint(key);
  bool held = false;
  for (size_t i = 0; i < kProbRows; ++i) {
    uint32_t slot = rows_[i][key % sizes_[i]].load(std::memory_order_relaxed);
    if (slot == 0) return Presence::kAbsent;
    held = held || slot == fp;
  }
  return held ? Presence::kPresent : Presence::kUndecided;
}

ProbMap::ProbMap(uint64_t capacity) : sizes_(ProbRowSizes(capacity)) {
  for (size_t i = 0; i < kProbRows; ++i) rows_[i].resize(sizes_[i]);
}

void ProbMap::Put(uint64_t key, uint32_t value) {
  const uint32_t fp = ProbFingerprint(key);
  for (size_t i = 0; i < kProbRows; ++i) rows_[i][key % sizes_[i]] = Slot{fp, value};
}

int ProbMap::Find(uint64_t key, Presence* presence) const {
  const uint32_t fp = ProbFingerprint(key);
  int found = -1;
  for (size_t i = 0; i < kProbRows; ++i) {
    const Slot& s = rows_[i][key % sizes_[i]];
    if (s.fingerprint == 0) {
      *presence = Presence::kAbsent;
      return -1;
    }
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
  if (row < 0) return std::nullopt;
  return rows_[static_cast<size_t>(row)][key % sizes_[static_cast<size_t>(row)]].value;
}

}  // namespace kx::samples
