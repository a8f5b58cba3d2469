#pragma once
// A byte limit on what one thread allocates while a scope lasts. While an AllocationLimit
// lives, every malloc, calloc, realloc and operator new made on the thread that created it
// counts toward the limit, in our code and in every library linked into the program (the
// program's allocation functions are routed through allocation_hooks.cpp); a block freed
// meanwhile no longer counts. The request that would pass the limit fails as an allocation
// fails: malloc returns null, operator new throws std::bad_alloc. Other threads, and this
// thread before and after the scope, allocate as if it did not exist.
#include <cstddef>
#include <cstdint>

namespace lumaret {

class AllocationLimit {
 public:
  // What one live block counts: its size and a share for the allocator's own header and
  // this counter's record of it, so that a flood of tiny blocks cannot pass unnoticed.
  static constexpr uint64_t kBlockOverhead = 32;
  static constexpr uint64_t charge(size_t size) { return uint64_t(size) + kBlockOverhead; }

  explicit AllocationLimit(uint64_t limit);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // Bytes counted now: the live blocks taken during the scope and the counter's own table.
  // Out of line, like the counting itself: a compiler that knows malloc touches none of
  // the caller's memory would otherwise keep an inlined read from before the call.
  uint64_t in_use() const;
  // Whether a request was refused for passing the limit.
  bool exceeded() const;

  // The allocation functions while the scope is active on this thread; for the hooks only.
  void* allocate(size_t size);
  void* allocate_zeroed(size_t count, size_t size);
  void* reallocate(void* block, size_t size);
  void release(void* block);

 private:
  struct Record {
    void* block;
    size_t size;
  };

  bool admit(uint64_t bytes, bool new_record);
  bool grow();
  size_t slot_of(const void* block) const;
  Record* find(const void* block);
  void insert(void* block, size_t size);
  void erase(Record* record);

  uint64_t limit_;
  uint64_t in_use_ = 0;
  bool exceeded_ = false;
  Record* table_ = nullptr;  // open addressing; an empty slot has a null block
  size_t capacity_ = 0;      // a power of two, or 0
  size_t count_ = 0;
  AllocationLimit* outer_;   // the limit this one stands in for until it ends
};

}  // namespace lumaret
