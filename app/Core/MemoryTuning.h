#pragma once

// Images of a megabyte or two come and go all session long, on short-lived
// download threads and on workers. Left to itself, glibc's allocator gives
// threads arenas of their own (up to eight per core) and raises its mmap
// threshold once a large buffer is freed, so each arena keeps megabytes of
// freed pages and the process grows with every image. Giving every large
// buffer its own mapping stops the growth, but each image then pays for
// hundreds of page faults (twice the CPU per image on a paravirtualised
// machine). Two arenas with fixed thresholds bound both: image buffers reuse
// the arenas' pages, and an arena gives back a free top above the trim
// threshold. Call once at start, before any thread.
namespace memory_tuning {

inline constexpr int kArenas = 2;
// Above a 1024x720 picture's pixels (2.9 MB): those are reused, not mapped anew.
inline constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
inline constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;

void bound_heap();

}  // namespace memory_tuning
