#pragma once

// Large buffers (downloaded images, decoded pictures) come and go all session
// long on short-lived threads. glibc's allocator raises its mmap threshold
// after the first such buffer is freed, and then serves the next ones from
// per-thread heaps that keep their freed pages: the process grows with every
// image. A fixed threshold keeps every large buffer in its own mapping, given
// back to the system when freed. Call once at start, before any thread.
namespace memory_tuning {

inline constexpr int kLargeBufferBytes = 128 * 1024;

void return_large_buffers();

}  // namespace memory_tuning
