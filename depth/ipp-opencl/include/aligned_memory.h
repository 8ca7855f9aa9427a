// Aligned frame memory shared by the processing library, the camera framework
// and the GUI. Every block from alignedAlloc goes back through alignedFree.
#pragma once

#include <cstdint>

namespace QX77R4IppOpencl {

// Rounds size up to a multiple of 64 bytes. Null when the rounding overflows,
// the alignment is not a power of two, or the allocation fails.
void* alignedAlloc(uint64_t size, uint64_t alignment);
void alignedFree(void* block);

}  // namespace QX77R4IppOpencl
