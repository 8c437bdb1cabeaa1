// Handing the heap's free pages back to the system after a burst of large messages.
#pragma once

#include <cstddef>

namespace ws::core {

// A message or body this large leaves the allocator's arenas holding free pages it would keep
// for the life of the process, out of reach of anything but the next burst.
inline constexpr std::size_t trim_after_bytes = std::size_t{4} << 20;

// Trims the heap a moment after the last call, from the main loop, so that a burst costs one
// trim once it has passed. Any thread.
void trim_heap_soon();

} // namespace ws::core
