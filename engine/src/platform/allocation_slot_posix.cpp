#ifndef _WIN32
#include "platform/allocation_slot.h"

namespace lumaret {

namespace {
// The program's own thread-local storage: reserved when the thread starts, no allocation.
thread_local AllocationLimit* t_active = nullptr;
}  // namespace

AllocationLimit* active_allocation_limit() { return t_active; }
void set_active_allocation_limit(AllocationLimit* limit) { t_active = limit; }

}  // namespace lumaret
#endif
