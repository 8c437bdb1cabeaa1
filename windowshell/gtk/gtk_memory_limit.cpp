#include "gtk/gtk_memory_limit.h"

#include "core/log.h"
#include "core/session.h"

#include <unistd.h>

#include <cstdint>
#include <string>

namespace ws::gtk {

WebKitMemoryPressureSettings* web_process_memory_settings() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uint64_t machine_mib =
        pages > 0 && page_size > 0
            ? (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)) >> 20
            : 0;
    const auto limit = static_cast<guint>(core::web_process_memory_limit_mib(machine_mib));
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, limit);
    // Without a kill threshold the engine ends no web process for its size, however large it
    // grows. It frees its caches and collects at its own thresholds below the limit, and ends
    // the process only at the limit itself. It looks every 10 s (every 30 by default): a page
    // that grows by 80 MiB a second passes the limit by less than 1 GiB before it is ended.
    webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(memory, 10);
    core::log(core::LogLevel::debug, "memory-limit",
              "web processes are ended above " + std::to_string(limit) + " MiB");
    return memory;
}

} // namespace ws::gtk
