// In a file of its own: inlined into their callers, the replaced functions
// would look to the compiler like a free() of memory from operator new.
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;

void* Allocate(size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace hexlink_test {
void FailAllocation(long n) {
  allocationsBeforeFailure = n;
  allocationFailed = false;
}
bool AllocationFailed() { return allocationFailed; }
}  // namespace hexlink_test

// Every form, so that no allocation comes from elsewhere than its release.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
