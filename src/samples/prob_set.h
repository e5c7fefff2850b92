// Fixed-size probabilistic sets of 64-bit keys, for remembering which queries and databases the
// explain stage has already looked at or must leave alone, without ever growing.
//
// Both kinds keep seven rows whose sizes are seven consecutive primes, the first at least
// ceil(capacity × 10 / 7). A key's slot in a row is key mod the row's size, and a slot holds a
// 32-bit fingerprint of the key (0 marks an empty slot, so no fingerprint is 0). Adding writes
// every row, overwriting whatever older key shared the slot; a key is forgotten only once all
// seven of its slots have been taken over. A lookup says:
//   - kAbsent when some row is empty at the key's slot (the key was certainly never added);
//   - kPresent when no row is empty there and some row holds the key's fingerprint;
//   - kUndecided otherwise (every slot was taken over by other keys).
//
// The rows of one set are one zeroed allocation whose pages are first touched when a slot in them
// is written, so a large set that is mostly empty (an idle agent's) stays mostly unbacked.
//
// Thread-safety: ProbSet may be read and written by several tasks without a lock (each slot is
// accessed as a relaxed atomic; a race only costs the accuracy the structure trades away anyway).
// ProbMap belongs to one task.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kx::samples {

enum class Presence { kAbsent, kPresent, kUndecided };

inline constexpr size_t kProbRows = 7;

// The fingerprint stored for key: its low 32 bits; when those are 0, its high 32 bits; and for
// the key 0 a fixed non-zero constant.
uint32_t ProbFingerprint(uint64_t key);

// The seven row sizes for a capacity: consecutive primes, the first >= ceil(capacity*10/7).
std::array<uint64_t, kProbRows> ProbRowSizes(uint64_t capacity);

namespace detail {
struct FreeDeleter {
  void operator()(void* p) const;
};
// count zeroed elements of T (a type that may start as all zero bytes) from calloc.
void* ZeroedArray(size_t count, size_t size);
}  // namespace detail

class ProbSet {
 public:
  explicit ProbSet(uint64_t capacity);

  void Add(uint64_t key);
  Presence Lookup(uint64_t key) const;
  bool Has(uint64_t key) const { return Lookup(key) == Presence::kPresent; }

  const std::array<uint64_t, kProbRows>& RowSizes() const { return sizes_; }

 private:
  std::atomic_ref<uint32_t> At(size_t row, uint64_t key) const {
    return std::atomic_ref<uint32_t>(slots_.get()[offsets_[row] + key % sizes_[row]]);
  }

  std::array<uint64_t, kProbRows> sizes_;
  std::array<uint64_t, kProbRows> offsets_;  // where each row starts in slots_
  std::unique_ptr<uint32_t, detail::FreeDeleter> slots_;
};

// The same shape, each slot also holding a 32-bit value (a Unix time for the rejected-database
// map); a lookup that finds the key returns the value stored with it.
class ProbMap {
 public:
  explicit ProbMap(uint64_t capacity);

  void Put(uint64_t key, uint32_t value);
  // The value of the first row that holds the key's fingerprint, when the key is present.
  std::optional<uint32_t> Get(uint64_t key) const;
  Presence Lookup(uint64_t key) const;

 private:
  struct Slot {
    uint32_t fingerprint;  // 0: empty
    uint32_t value;
  };
  // The row holding key's fingerprint when the key is present, else -1; *presence set.
  int Find(uint64_t key, Presence* presence) const;

  Slot& At(size_t row, uint64_t key) const {
    return slots_.get()[offsets_[row] + key % sizes_[row]];
  }

  std::array<uint64_t, kProbRows> sizes_;
  std::array<uint64_t, kProbRows> offsets_;
  std::unique_ptr<Slot, detail::FreeDeleter> slots_;
};

}  // namespace kx::samples
