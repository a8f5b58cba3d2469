#pragma once
// Which AllocationLimit counts the calling thread's allocations. Read inside every
// allocation, so neither function allocates, and neither changes the thread's last
// system error.
namespace lumaret {

class AllocationLimit;

AllocationLimit* active_allocation_limit();
void set_active_allocation_limit(AllocationLimit* limit);

}  // namespace lumaret
