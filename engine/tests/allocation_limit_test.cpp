// The allocation counter, in process: what it counts, where it refuses, and what it leaves
// alone. Pointers go through volatile variables so the compiler keeps every call.
#include "memory/allocation_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

using lumaret::AllocationLimit;

void* take(size_t size) {
  void* volatile block = std::malloc(size);
  return block;
}

TEST(AllocationLimit, CountsLiveBlocksNetOfWhatIsFreed) {
  AllocationLimit limit(1 << 20);
  const uint64_t base = limit.in_use();
  void* a = take(1000);
  void* volatile b = std::calloc(10, 30);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(limit.in_use() - base, AllocationLimit::charge(1000) + AllocationLimit::charge(300));
  void* volatile grown = std::realloc(a, 5000);
  ASSERT_TRUE(grown);
  EXPECT_EQ(limit.in_use() - base, AllocationLimit::charge(5000) + AllocationLimit::charge(300));
  std::free(b);
  EXPECT_EQ(limit.in_use() - base, AllocationLimit::charge(5000));
  char* volatile array = new char[700];
  EXPECT_EQ(limit.in_use() - base, AllocationLimit::charge(5000) + AllocationLimit::charge(700));
  delete[] array;
  std::free(grown);
  EXPECT_EQ(limit.in_use(), base);
  EXPECT_FALSE(limit.exceeded());
}

TEST(AllocationLimit, RefusesTheRequestThatWouldPassTheLimitAndOnlyThatOne) {
  // The counter's own table counts too; the limit leaves room for exactly two blocks.
  const uint64_t table = AllocationLimit(1).in_use();
  AllocationLimit limit(table + AllocationLimit::charge(1000) + AllocationLimit::charge(500));
  void* first = take(1000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(take(501), nullptr);
  EXPECT_TRUE(limit.exceeded());
  void* second = take(500);  // fills it to the byte
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(limit.in_use(), table + AllocationLimit::charge(1000) + AllocationLimit::charge(500));
  // By hand: gtest's own EXPECT_THROW takes memory, which is all gone.
  bool threw = false;
  try {
    char* volatile c = new char[1];
    delete[] c;
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(new (std::nothrow) char[1], nullptr);
  // A refused realloc leaves the block as it was, still counted.
  char* volatile kept = static_cast<char*>(second);
  kept[0] = 42;
  EXPECT_EQ(std::realloc(second, 501), nullptr);
  EXPECT_EQ(kept[0], 42);
  EXPECT_EQ(limit.in_use(), table + AllocationLimit::charge(1000) + AllocationLimit::charge(500));
  std::free(first);
  void* again = take(1000);  // freed memory is room again
  EXPECT_NE(again, nullptr);
  std::free(again);
  std::free(kept);
}

TEST(AllocationLimit, LeavesOtherThreadsAndBlocksFromBeforeAlone) {
  void* before = take(4096);
  ASSERT_NE(before, nullptr);
  // Started before the scope: starting a thread allocates its state on the starting thread.
  std::atomic<int> step{0};
  bool other_thread_got_it = false;
  std::thread other([&] {
    while (step.load() == 0) std::this_thread::yield();
    void* big = take(8 << 20);
    other_thread_got_it = big != nullptr;
    std::free(big);
    step.store(2);
  });
  {
    AllocationLimit limit(64 * 1024);
    const uint64_t base = limit.in_use();
    std::free(before);  // never counted, so nothing to take back
    EXPECT_EQ(limit.in_use(), base);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_TRUE(other_thread_got_it);
    EXPECT_EQ(limit.in_use(), base);
    EXPECT_FALSE(limit.exceeded());
    EXPECT_EQ(take(1 << 20), nullptr);
  }
  other.join();
  void* after = take(8 << 20);
  EXPECT_NE(after, nullptr);
  std::free(after);
}

TEST(AllocationLimit, KeepsCountThroughManyBlocksFreedInAnyOrder) {
  AllocationLimit limit(256 << 20);
  std::vector<void*> blocks;
  uint64_t expected = 0;
  uint32_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // Enough blocks to grow the table several times, then freed in a scrambled order.
  blocks.reserve(50000);
  const uint64_t before_blocks = limit.in_use();
  for (int i = 0; i < 50000; ++i) {
    const size_t size = next() % 200;
    blocks.push_back(take(size));
    ASSERT_NE(blocks.back(), nullptr);
    expected += AllocationLimit::charge(size);
  }
  const uint64_t table_growth = limit.in_use() - before_blocks - expected;
  for (size_t i = blocks.size(); i > 1; --i) std::swap(blocks[i - 1], blocks[next() % i]);
  for (void* block : blocks) std::free(block);
  EXPECT_EQ(limit.in_use(), before_blocks + table_growth);
}

}  // namespace
