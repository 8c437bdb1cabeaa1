// Handing the heap's free pages back to the system after a burst of large messages.
#pragma once

#include <cstddef>

namespace ws::core {

// A message or body this large leaves the allocator's arenas holding free pages it would keep
// for the life of the process, out of reach of anything but the next burst.
inline constexpr std::size_t trim_after_bytes = std::size_t{4} << 20;

// Fixes the allocator's thresholds for the life of the process, before any thread starts. By
// default glibc raises them after each large buffer it frees, up to 32 MiB below which buffers
// come from the heap and 64 MiB of free top it keeps: after one burst of large bodies, every
// later one would stay in the heap, and most of it would be kept.
void fix_heap_thresholds();

// Trims the heap a moment after the last call, from the main loop, so that a burst costs one
// trim once it has passed. Any thread.
void trim_heap_soon();

} // namespace ws::core
