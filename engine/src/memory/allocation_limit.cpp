#include "memory/allocation_limit.h"

#include <cxxabi.h>

#include "memory/raw_allocation.h"
#include "platform/allocation_slot.h"

namespace lumaret {

namespace {

// Records kept from the start: enough for a whole decode of most files, so the table
// rarely grows.
constexpr size_t kInitialCapacity = 1024;

}  // namespace

AllocationLimit::AllocationLimit(uint64_t limit) : limit_(limit), outer_(active_allocation_limit()) {
  // The thread's exception state exists before the limit starts: a throw inside the scope
  // must not need memory (MinGW's runtime makes it on the thread's first throw, and a
  // failure there ends the program).
  abi::__cxa_eh_globals* volatile made = abi::__cxa_get_globals();  // a const function: kept by the volatile
  static_cast<void>(made);
  table_ = static_cast<Record*>(__real_calloc(kInitialCapacity, sizeof(Record)));
  if (table_) {
    capacity_ = kInitialCapacity;
    in_use_ = uint64_t(capacity_) * sizeof(Record);
  }
  set_active_allocation_limit(this);
}

AllocationLimit::~AllocationLimit() {
  set_active_allocation_limit(outer_);
  __real_free(table_);
}

uint64_t AllocationLimit::in_use() const { return in_use_; }
bool AllocationLimit::exceeded() const { return exceeded_; }

size_t AllocationLimit::slot_of(const void* block) const {
  // Blocks are at least 16-byte aligned: the low bits carry nothing.
  const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(block)) >> 4;
  return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity_ - 1);
}

AllocationLimit::Record* AllocationLimit::find(const void* block) {
  if (capacity_ == 0) return nullptr;
  for (size_t i = slot_of(block);; i = (i + 1) & (capacity_ - 1)) {
    if (table_[i].block == block) return &table_[i];
    if (table_[i].block == nullptr) return nullptr;
  }
}

void AllocationLimit::insert(void* block, size_t size) {
  size_t i = slot_of(block);
  while (table_[i].block != nullptr) i = (i + 1) & (capacity_ - 1);
  table_[i] = {block, size};
  ++count_;
}

void AllocationLimit::erase(Record* record) {
  // Backward shift: every record after the hole that could live in it moves up, so no
  // search ever stops early at the hole.
  size_t hole = size_t(record - table_);
  for (size_t i = (hole + 1) & (capacity_ - 1); table_[i].block != nullptr; i = (i + 1) & (capacity_ - 1)) {
    const size_t home = slot_of(table_[i].block);
    // Whether home lies cyclically outside (hole, i]: then the record may fill the hole.
    const bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
    if (movable) {
      table_[hole] = table_[i];
      hole = i;
    }
  }
  table_[hole] = {nullptr, 0};
  --count_;
}

bool AllocationLimit::grow() {
  const size_t capacity = capacity_ ? capacity_ * 2 : kInitialCapacity;
  const uint64_t added = uint64_t(capacity - capacity_) * sizeof(Record);
  if (in_use_ + added > limit_) return false;
  auto* table = static_cast<Record*>(__real_calloc(capacity, sizeof(Record)));
  if (table == nullptr) return false;
  Record* old = table_;
  const size_t old_capacity = capacity_;
  table_ = table;
  capacity_ = capacity;
  count_ = 0;
  for (size_t i = 0; i < old_capacity; ++i)
    if (old[i].block != nullptr) insert(old[i].block, old[i].size);
  __real_free(old);
  in_use_ += added;
  return true;
}

bool AllocationLimit::admit(uint64_t bytes, bool new_record) {
  // Room for one more record first, kept at most half full; its growth counts as well.
  if (new_record && (count_ + 1) * 2 > capacity_ && !grow()) {
    exceeded_ = true;
    return false;
  }
  if (in_use_ > limit_ || bytes > limit_ - in_use_) {
    exceeded_ = true;
    return false;
  }
  return true;
}

void* AllocationLimit::allocate(size_t size) {
  if (!admit(charge(size), true)) return nullptr;
  void* block = __real_malloc(size);
  if (block == nullptr) return nullptr;
  insert(block, size);
  in_use_ += charge(size);
  return block;
}

void* AllocationLimit::allocate_zeroed(size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return __real_calloc(count, size);  // fails as calloc does
  if (!admit(charge(bytes), true)) return nullptr;
  void* block = __real_calloc(count, size);
  if (block == nullptr) return nullptr;
  insert(block, bytes);
  in_use_ += charge(bytes);
  return block;
}

void* AllocationLimit::reallocate(void* block, size_t size) {
  if (block == nullptr) return allocate(size);
  Record* record = find(block);
  // A block from before the scope counts in full once it moves into it.
  const uint64_t before = record ? charge(record->size) : 0;
  const uint64_t after = charge(size);
  if (after > before && !admit(after - before, record == nullptr)) return nullptr;
  record = find(block);  // the table may have grown
  void* moved = __real_realloc(block, size);
  if (moved == nullptr && size != 0) return nullptr;  // the old block stays as it was
  if (record) erase(record);
  in_use_ -= before;
  if (moved != nullptr) {
    insert(moved, size);
    in_use_ += after;
  }
  return moved;
}

void AllocationLimit::release(void* block) {
  if (block == nullptr) return;
  if (Record* record = find(block)) {
    in_use_ -= charge(record->size);
    erase(record);
  }
  __real_free(block);
}

}  // namespace lumaret
