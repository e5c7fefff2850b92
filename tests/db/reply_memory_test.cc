// The large-block layer under libbson and libmongoc: which freed blocks it keeps, that it hands
// them out again with their contents intact where the driver grows a buffer, and that a second
// large cursor read through the real driver against fake-docdb needs no fresh large block.
#include "db/reply_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db/command_runner.h"
#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "db/mongo.h"

namespace kx::db {
namespace {

class ReplyMemory : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseReplyMemory(); }
  void TearDown() override { ReleaseReplyMemory(); }
};

TEST_F(ReplyMemory, IsLibbsonsAllocatorBeforeAnyTest) { EXPECT_TRUE(ReplyMemoryInstalled()); }

TEST_F(ReplyMemory, KeepsFreedBlocksOfTheLargeSizesOnly) {
  const struct {
    size_t size;
    bool kept;
  } cases[] = {
      {1024, false},   {kMinCachedBlock - 64, false},  {kMinCachedBlock, true},
      {1 << 20, true}, {kMaxCachedBlock - 4096, true}, {kMaxCachedBlock + 4096, false},
  };
  for (const auto& c : cases) {
    ReleaseReplyMemory();
    void* p = bson_malloc(c.size);
    bson_free(p);
    const ReplyMemoryStats st = GetReplyMemoryStats();
    EXPECT_EQ(st.cached_blocks, c.kept ? 1u : 0u) << c.size;
    if (c.kept) {
      EXPECT_GE(st.cached_bytes, c.size);
    }
  }
}

TEST_F(ReplyMemory, HandsAKeptBlockOutAgainAndTheSmallestThatFits) {
  void* small = bson_malloc(128 * 1024);
  void* large = bson_malloc(2 << 20);
  bson_free(small);
  bson_free(large);
  const ReplyMemoryStats before = GetReplyMemoryStats();
  void* a = bson_malloc(100 * 1024);  // fits both: takes the smaller
  void* b = bson_malloc(1 << 20);     // only the larger fits
  EXPECT_EQ(a, small);
  EXPECT_EQ(b, large);
  const ReplyMemoryStats after = GetReplyMemoryStats();
  EXPECT_EQ(after.reused - before.reused, 2u);
  EXPECT_EQ(after.cached_blocks, 0u);
  bson_free(a);
  bson_free(b);
}

TEST_F(ReplyMemory, KeepsAtMostItsCountOfBlocksAndTheLargestOnes) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < kCachedBlocks + 2; ++i) blocks.push_back(bson_malloc((i + 1) * 100000));
  for (void* p : blocks) bson_free(p);
  const ReplyMemoryStats st = GetReplyMemoryStats();
  EXPECT_EQ(st.cached_blocks, kCachedBlocks);
  // The two smallest went back to the C allocator.
  size_t want = 0;
  for (size_t i = 2; i < kCachedBlocks + 2; ++i) want += (i + 1) * 100000;
  EXPECT_GE(st.cached_bytes, want);
  EXPECT_LT(st.cached_bytes, want + 100000);
}

TEST_F(ReplyMemory, GrowingAndShrinkingKeepTheContents) {
  // As the driver grows its read buffer: from a few bytes to the message's power of two.
  const size_t steps[] = {16, 70000, 1 << 20, 3 << 20, 200000, 100};
  auto* p = static_cast<unsigned char*>(bson_malloc(steps[0]));
  size_t filled = 0;
  for (size_t size : steps) {
    p = static_cast<unsigned char*>(bson_realloc(p, size));
    for (size_t i = 0; i < std::min(filled, size); ++i) {
      ASSERT_EQ(p[i], static_cast<unsigned char>(i * 31)) << "at " << i << " after " << size;
    }
    for (size_t i = filled; i < size; ++i) p[i] = static_cast<unsigned char>(i * 31);
    filled = size;
  }
  bson_free(p);
  auto* z = static_cast<unsigned char*>(bson_malloc0(300000));
  for (size_t i = 0; i < 300000; ++i) ASSERT_EQ(z[i], 0) << i;
  bson_free(z);
}

TEST_F(ReplyMemory, ASecondLargeCursorReadTakesNoFreshLargeBlock) {
  testutil::FakeDocdb srv(R"({"users": [
      {"user": "mon", "pwd": "monpw", "roles": ["clusterMonitor", "readAnyDatabase"]}],
    "currentOp": {"active": 3000, "idle": 500}})");
  auto s = GetDB(testutil::DocdbRecord(srv, "mon", "monpw"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  MongoDBConnector conn(*s);
  Bson cmd = Bson::FromJson(
      R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true, "idleConnections": true}}],
          "cursor": {}})");
  Bson cursor_opts = Bson::FromJson(R"({"batchSize": 1000})");
  auto read = [&] {
    auto cur = conn.RunCursorCommandDefaultDB(cmd.get(), nullptr, cursor_opts.get());
    EXPECT_TRUE(cur.ok()) << cur.error().Message();
    size_t n = 0;
    if (cur.ok()) {
      while (cur->Next()) ++n;
    }
    return n;
  };
  ASSERT_EQ(read(), 3500u);
  const ReplyMemoryStats first = GetReplyMemoryStats();
  ASSERT_EQ(read(), 3500u);
  const ReplyMemoryStats second = GetReplyMemoryStats();
  // Several batches of about a megabyte: every large block of the second read was a kept one.
  EXPECT_GE(second.reused - first.reused, 4u);
  EXPECT_EQ(second.fresh, first.fresh);
  EXPECT_LE(second.cached_blocks, kCachedBlocks);
}

}  // namespace
}  // namespace kx::db
