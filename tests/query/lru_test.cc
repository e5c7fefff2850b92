#include "query/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <new>
#include <random>
#include <sstream>

// Counting allocations proves that the set never allocates after creation. Sanitizer builds keep
// their own allocator, so the count (and the test that reads it) is left to plain builds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KX_COUNT_ALLOCATIONS 1
// GCC pairs the inlined std::allocator calls below with the built-in operator new and flags the
// free() as mismatched; both sides are the malloc-based replacements defined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kx::query {
namespace {

std::vector<uint64_t> NewestFirst(const List& l) {
  std::vector<uint64_t> out;
  EXPECT_FALSE(l.Walk([&](uint64_t v) { out.push_back(v); }));
  return out;
}

TEST(List, RefusesCapacityZero) {
  Result<List> l = List::New(0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "invalid list capacity");
}

TEST(List, PushMoveRemoveKeepTheRing) {
  List l = *List::New(3);
  EXPECT_EQ(l.FirstIdx(), List::kNone);
  uint32_t a = l.PushBack(10);
  uint32_t b = l.PushBack(20);
  uint32_t c = l.PushBack(30);
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{30, 20, 10}));
  EXPECT_EQ(l.PushBack(40), List::kNone);  // full

  l.MoveToBack(c);  // already the newest
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{30, 20, 10}));
  l.MoveToBack(a);  // the oldest: the ring turns
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{10, 30, 20}));
  EXPECT_EQ(l.FirstIdx(), b);
  l.MoveToBack(c);  // a middle node
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{30, 10, 20}));

  List::Forced f = l.ForceBack(50);  // evicts the oldest, 20
  EXPECT_EQ(f.evicted, b);
  EXPECT_EQ(f.evicted_value, 20u);
  EXPECT_EQ(f.index, b);  // its slot is reused
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{50, 30, 10}));

  EXPECT_EQ(*l.Remove(c), 30u);
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{50, 10}));
  Result<uint64_t> again = l.Remove(c);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Remove and item not present");
  EXPECT_FALSE(l.Remove(99).ok());

  EXPECT_EQ(*l.Remove(a), 10u);
  EXPECT_EQ(*l.Remove(b), 50u);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.FirstIdx(), List::kNone);
  EXPECT_FALSE(l.Remove(a).ok());
  List::Forced g = l.ForceBack(60);
  EXPECT_EQ(g.evicted, List::kNone);
  EXPECT_EQ(NewestFirst(l), (std::vector<uint64_t>{60}));
}

TEST(Lru, CapacityTwoEvictsTheOldest) {
  Lru lru = *Lru::New(2);
  EXPECT_EQ(lru.Push(1).status, Lru::kAdded);
  EXPECT_EQ(lru.Push(2).status, Lru::kAdded);
  Lru::Pushed p = lru.Push(3);
  EXPECT_EQ(p.status, Lru::kAddedEvicted);
  EXPECT_EQ(p.evicted, 1u);
  EXPECT_FALSE(lru.Contains(1));
  EXPECT_EQ(lru.Push(2).status, Lru::kRefreshed);  // 2 becomes the newest
  p = lru.Push(1);
  EXPECT_EQ(p.evicted, 3u);
  EXPECT_EQ(*lru.String(), "1 2");
  EXPECT_TRUE(lru.Evict(2));
  EXPECT_FALSE(lru.Evict(2));
  EXPECT_EQ(*lru.String(), "1");
  EXPECT_EQ(lru.Len(), 1u);
}

// The reference: a plain list, oldest first.
class ModelLru {
 public:
  explicit ModelLru(size_t cap) : cap_(cap) {}
  Lru::Pushed Push(uint64_t id) {
    auto it = std::find(l_.begin(), l_.end(), id);
    if (it != l_.end()) {
      l_.erase(it);
      l_.push_back(id);
      return {0, Lru::kRefreshed};
    }
    Lru::Pushed p{0, Lru::kAdded};
    if (l_.size() == cap_) {
      p = {l_.front(), Lru::kAddedEvicted};
      l_.pop_front();
    }
    l_.push_back(id);
    return p;
  }
  bool Touch(uint64_t id) {
    auto it = std::find(l_.begin(), l_.end(), id);
    if (it == l_.end()) return false;
    l_.erase(it);
    l_.push_back(id);
    return true;
  }
  bool Evict(uint64_t id) {
    auto it = std::find(l_.begin(), l_.end(), id);
    if (it == l_.end()) return false;
    l_.erase(it);
    return true;
  }
  std::string String() const {
    std::ostringstream s;
    for (auto it = l_.rbegin(); it != l_.rend(); ++it) s << (it == l_.rbegin() ? "" : " ") << *it;
    return s.str();
  }
  size_t Len() const { return l_.size(); }

 private:
  size_t cap_;
  std::list<uint64_t> l_;
};

TEST(Lru, MatchesReferenceModelUnderRandomOperations) {
  for (uint32_t cap : {1u, 2u, 3u, 8u, 64u, 500u}) {
    SCOPED_TRACE(cap);
    std::mt19937_64 rng(cap * 7919);
    Lru lru = *Lru::New(cap);
    ModelLru model(cap);
    // Identifiers from a range a little larger than the capacity give hits, misses and
    // evictions; some collide in the hash table's low bits on purpose.
    const uint64_t range = cap * 2 + 3;
    for (int step = 0; step < 40000; ++step) {
      uint64_t id = (rng() % range) * ((step & 1) ? 1 : (uint64_t{1} << 40)) + 1;
      switch (rng() % 4) {
        case 0:
        case 1: {
          Lru::Pushed got = lru.Push(id);
          Lru::Pushed want = model.Push(id);
          ASSERT_EQ(got.status, want.status) << step;
          if (want.status == Lru::kAddedEvicted) {
            ASSERT_EQ(got.evicted, want.evicted) << step;
          }
          break;
        }
        case 2:
          ASSERT_EQ(lru.Evict(id), model.Evict(id)) << step;
          break;
        case 3:
          ASSERT_EQ(lru.Touch(id), model.Touch(id)) << step;
          break;
      }
      ASSERT_EQ(lru.Len(), model.Len()) << step;
      if (step % 97 == 0) {
        ASSERT_EQ(*lru.String(), model.String()) << step;
      }
    }
    ASSERT_EQ(*lru.String(), model.String());
  }
}

#ifdef KX_COUNT_ALLOCATIONS
TEST(Lru, NoAllocationAfterCreation) {
  Lru lru = *Lru::New(1000);
  std::mt19937_64 rng(1);
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100000; ++i) {
    uint64_t id = rng() % 3000 + 1;
    switch (i % 3) {
      case 0:
        lru.Push(id);
        break;
      case 1:
        lru.Touch(id);
        break;
      case 2:
        lru.Evict(id);
        break;
    }
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}
#endif

}  // namespace
}  // namespace kx::query
