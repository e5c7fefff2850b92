// Large-block reuse for libbson and libmongoc.
//
// The driver reads every reply into a buffer sized to the next power of two of the message, copies
// the reply document out of it into a second block, and frees both once the reply is consumed. A
// $currentOp pass over thousands of operations is several such replies of a megabyte or more each
// second. The agent's allocator settings (fixed trim threshold, hence fixed mmap threshold) give
// every block of that size fresh pages from the system and return them on free, so the client
// spent most of its CPU on page faults and unmapping rather than on the replies.
//
// InstallReplyMemory routes libbson's allocations (which libmongoc shares) through a thin layer
// over the C allocator that keeps a few freed large blocks and hands them out again. Small
// allocations go straight to the C allocator; the layer keeps at most kCachedBlocks blocks of at
// most kMaxCachedBlock bytes each. Blocks are plain C-allocator blocks, so memory allocated before
// the layer was installed may be freed through it and vice versa.
//
// Thread-safety: the layer is safe from any thread; InstallReplyMemory runs once, at static
// initialisation of this library, before any task starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::db {

// Blocks from this size up are kept for reuse (the C allocator's mmap threshold is 128 KiB; a
// freed block of half that at the top of the heap is already trimmed by the agent's settings).
inline constexpr size_t kMinCachedBlock = 64 * 1024;
// Larger blocks are returned to the system at once, so that one huge reply is not kept.
inline constexpr size_t kMaxCachedBlock = 8 * 1024 * 1024;
// How many freed blocks are kept: a getMore holds its read buffer, the reply it copied out and,
// until it is replaced, the previous reply.
inline constexpr size_t kCachedBlocks = 4;

struct ReplyMemoryStats {
  uint64_t reused = 0;  // large allocations served from a kept block
  uint64_t fresh = 0;   // large allocations the C allocator served
  size_t cached_blocks = 0;
  size_t cached_bytes = 0;
};

// Installs the layer as libbson's allocator (idempotent).
void InstallReplyMemory();
// Whether the layer is libbson's allocator.
bool ReplyMemoryInstalled();
ReplyMemoryStats GetReplyMemoryStats();
// Frees every kept block.
void ReleaseReplyMemory();

}  // namespace kx::db
