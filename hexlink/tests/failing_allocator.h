// Replaces the global allocation functions of the test program, so that one
// chosen allocation of the calling thread fails with std::bad_alloc.
#pragma once

namespace hexlink_test {

// The n-th allocation from now (0: the next one) fails; -1: none does.
// Clears the failed flag.
void FailAllocation(long n);
// True once the chosen allocation has failed.
bool AllocationFailed();

}  // namespace hexlink_test
