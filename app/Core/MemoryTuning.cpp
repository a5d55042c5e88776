#include "Core/MemoryTuning.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memory_tuning {

void return_large_buffers() {
#if defined(__GLIBC__)
    // Setting the threshold also turns off glibc's moving of it.
    mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
#endif
}

}  // namespace memory_tuning
