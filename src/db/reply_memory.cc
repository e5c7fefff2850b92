#include "db/reply_memory.h"

#include <bson/bson.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kx::db {

namespace {

struct Cache {
  std::mutex mu;
  void* blocks[kCachedBlocks] = {};
  size_t sizes[kCachedBlocks] = {};
  size_t count = 0;
  size_t bytes = 0;
  uint64_t reused = 0;
  uint64_t fresh = 0;
};

// Never destroyed: the driver may free blocks while the process exits.
Cache& TheCache() {
  static Cache* c = new Cache;
  return *c;
}

std::atomic<bool> installed{false};

size_t Usable(void* p) { return malloc_usable_size(p); }

void* Large(size_t n) {
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> g(c.mu);
    // The smallest kept block that fits, so that a large one stays for a large reply.
    size_t best = kCachedBlocks;
    for (size_t i = 0; i < c.count; ++i) {
      if (c.sizes[i] >= n && (best == kCachedBlocks || c.sizes[i] < c.sizes[best])) best = i;
    }
    if (best != kCachedBlocks) {
      void* p = c.blocks[best];
      c.bytes -= c.sizes[best];
      --c.count;
      c.blocks[best] = c.blocks[c.count];
      c.sizes[best] = c.sizes[c.count];
      ++c.reused;
      return p;
    }
    ++c.fresh;
  }
  return std::malloc(n);
}

void Free(void* p) {
  if (!p) return;
  const size_t size = Usable(p);
  if (size >= kMinCachedBlock && size <= kMaxCachedBlock) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.count < kCachedBlocks) {
      c.blocks[c.count] = p;
      c.sizes[c.count] = size;
      ++c.count;
      c.bytes += size;
      return;
    }
    // Full: keep the larger of this block and the smallest kept one.
    size_t smallest = 0;
    for (size_t i = 1; i < c.count; ++i) {
      if (c.sizes[i] < c.sizes[smallest]) smallest = i;
    }
    if (c.sizes[smallest] < size) {
      std::swap(c.blocks[smallest], p);
      c.bytes = c.bytes - c.sizes[smallest] + size;
      c.sizes[smallest] = size;
    }
  }
  std::free(p);
}

void* Malloc(size_t n) { return n >= kMinCachedBlock ? Large(n) : std::malloc(n); }

void* Calloc(size_t members, size_t size) {
  size_t n = 0;
  if (__builtin_mul_overflow(members, size, &n)) return nullptr;
  if (n < kMinCachedBlock) return std::calloc(members, size);
  void* p = Large(n);
  if (p) std::memset(p, 0, n);
  return p;
}

void* Realloc(void* p, size_t n) {
  if (!p) return Malloc(n);
  if (n == 0) {
    Free(p);
    return nullptr;
  }
  const size_t have = Usable(p);
  if (n < kMinCachedBlock && have < kMinCachedBlock) return std::realloc(p, n);
  // Growing into a large block: take a kept one when there is one.
  if (n > have) {
    void* q = Large(n);
    if (!q) return nullptr;
    std::memcpy(q, p, have);
    Free(p);
    return q;
  }
  // Shrinking: a kept block serves the smaller size as it is, unless most of it would sit idle.
  if (n >= have / 4) return p;
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, n);
  Free(p);
  return q;
}

void* AlignedAlloc(size_t alignment, size_t n) {
  // C requires the size to be a multiple of the alignment.
  const size_t rounded = (n + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

}  // namespace

void InstallReplyMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const bson_mem_vtable_t vtable = {Malloc, Calloc, Realloc, Free, AlignedAlloc, {}};
    bson_mem_set_vtable(&vtable);
    installed = true;
  });
}

bool ReplyMemoryInstalled() { return installed; }

ReplyMemoryStats GetReplyMemoryStats() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> g(c.mu);
  return {c.reused, c.fresh, c.count, c.bytes};
}

void ReleaseReplyMemory() {
  Cache& c = TheCache();
  void* blocks[kCachedBlocks];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(c.mu);
    n = c.count;
    for (size_t i = 0; i < n; ++i) blocks[i] = c.blocks[i];
    c.count = 0;
    c.bytes = 0;
  }
  for (size_t i = 0; i < n; ++i) std::free(blocks[i]);
}

}  // namespace kx::db
