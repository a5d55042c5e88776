#include "Core/MemoryTuning.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memory_tuning {

void bound_heap() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
    // Setting the thresholds also turns off glibc's moving of them.
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

}  // namespace memory_tuning
