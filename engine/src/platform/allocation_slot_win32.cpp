#ifdef _WIN32
#include <windows.h>

#include <atomic>

#include "platform/allocation_slot.h"

namespace lumaret {

namespace {

// MinGW's thread_local allocates on a thread's first use, which cannot happen inside
// malloc; a system slot never allocates. Taken on first use, by whichever thread gets
// there first.
DWORD slot() {
  static std::atomic<DWORD> index{TLS_OUT_OF_INDEXES};
  DWORD taken = index.load(std::memory_order_acquire);
  if (taken != TLS_OUT_OF_INDEXES) return taken;
  const DWORD mine = ::TlsAlloc();
  if (index.compare_exchange_strong(taken, mine, std::memory_order_acq_rel)) return mine;
  if (mine != TLS_OUT_OF_INDEXES) ::TlsFree(mine);
  return taken;
}

}  // namespace

AllocationLimit* active_allocation_limit() {
  const DWORD index = slot();
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue clears the last error, which the caller of an allocation may be about
  // to read.
  const DWORD error = ::GetLastError();
  void* value = ::TlsGetValue(index);
  ::SetLastError(error);
  return static_cast<AllocationLimit*>(value);
}

void set_active_allocation_limit(AllocationLimit* limit) {
  const DWORD index = slot();
  if (index == TLS_OUT_OF_INDEXES) return;
  const DWORD error = ::GetLastError();
  ::TlsSetValue(index, limit);
  ::SetLastError(error);
}

}  // namespace lumaret
#endif
