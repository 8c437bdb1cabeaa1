/*
 * Runs LeakSanitizer on request, or from a GLib main loop source once SIGTERM arrives.
 */
#include "gtk/leak_check/leak_check.h"

#include <glib-unix.h>
#include <sanitizer/lsan_interface.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace ws::gtk {

void check_leaks_before_exit() { __lsan_do_leak_check(); }

void check_leaks_on_sigterm() {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            // _exit() flushes no stdio buffers, so pending output is written first.
            std::fflush(nullptr);
            check_leaks_before_exit();
            _exit(128 + SIGTERM);
        },
        nullptr);
}

} // namespace ws::gtk
