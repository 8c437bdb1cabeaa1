#include "core/heap_trim.h"

#include <glib.h>
#include <malloc.h>

#include <atomic>

namespace ws::core {
namespace {

// Long enough for a flood's last messages, and the answers the main loop sends for them, to
// have been let go.
constexpr guint trim_delay_ms = 1500;

std::atomic<bool> trim_queued{false};

// Buffers this large are mapped on their own and go back to the system when freed; the heap
// gives back its free top beyond the second.
constexpr int mmap_threshold = 1 << 20;
constexpr int trim_threshold = 2 << 20;

} // namespace

void fix_heap_thresholds() {
    mallopt(M_MMAP_THRESHOLD, mmap_threshold);
    mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

void trim_heap_soon() {
    if (trim_queued.exchange(true))
        return;
    // The default context is the main loop's.
    g_timeout_add(trim_delay_ms, [](gpointer) -> gboolean {
        trim_queued.store(false);
        malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr);
}

} // namespace ws::core
