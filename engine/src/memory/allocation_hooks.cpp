// The program's allocation functions. The linker sends every call of malloc, calloc,
// realloc, free and __cxa_allocate_exception here (-Wl,--wrap=...), including those inside
// the statically linked
// codec libraries; operator new and delete are replaced to use them, so C++ allocations
// take the same road on every platform. Outside an AllocationLimit each call costs one
// look at the thread's slot.
#include <cstdlib>
#include <new>

#include "memory/allocation_limit.h"
#include "memory/raw_allocation.h"
#include "platform/allocation_slot.h"

using lumaret::active_allocation_limit;
using lumaret::AllocationLimit;
using lumaret::set_active_allocation_limit;

extern "C" {

void* __wrap_malloc(std::size_t size) {
  if (AllocationLimit* limit = active_allocation_limit()) return limit->allocate(size);
  return __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (AllocationLimit* limit = active_allocation_limit()) return limit->allocate_zeroed(count, size);
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, std::size_t size) {
  if (AllocationLimit* limit = active_allocation_limit()) return limit->reallocate(block, size);
  return __real_realloc(block, size);
}

void __wrap_free(void* block) {
  if (AllocationLimit* limit = active_allocation_limit()) return limit->release(block);
  __real_free(block);
}

// Exception objects are taken outside any limit: throwing std::bad_alloc must not depend on
// the memory that has just run out. (MinGW's C++ runtime would otherwise fall back on its
// emergency pool, whose lock takes memory on its first use, and fail again, without end.)
void* __real___cxa_allocate_exception(std::size_t size) noexcept;

void* __wrap___cxa_allocate_exception(std::size_t size) noexcept {
  AllocationLimit* limit = active_allocation_limit();
  if (limit == nullptr) return __real___cxa_allocate_exception(size);
  set_active_allocation_limit(nullptr);
  void* exception = __real___cxa_allocate_exception(size);
  set_active_allocation_limit(limit);
  return exception;
}

}  // extern "C"

namespace {

void* new_block(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* new_block_or_throw(std::size_t size) {
  if (void* block = new_block(size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return new_block_or_throw(size); }
void* operator new[](std::size_t size) { return new_block_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
