/*
 * Adapts GIO's asynchronous calls, which take a plain function pointer and one data pointer, to
 * std::function callbacks: each callback is moved to the heap, travels as the data pointer, and is
 * freed by the completion lambda.
 */
#include "gtk/bus_calls.h"

#include <memory>
#include <utility>

namespace ws::gtk {

void get_session_bus(GCancellable* cancellable, BusReady ready) {
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Owned again before the early return below, so a cancelled call frees the callback
            // too.
            std::unique_ptr<BusReady> ready(static_cast<BusReady*>(data));
            g_autoptr(GError) failure = nullptr;
            auto bus = adopt(g_bus_get_finish(result, &failure));
            // Destroying the callback unrun is fine here, but calling it could touch captured
            // state whose owner has already gone.
            if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                return;
            (*ready)(std::move(bus), failure);
        },
        new BusReady(std::move(ready)));
}

void call_on_bus(GDBusConnection* bus, const BusMethod& method, GVariant* parameters,
                 const GVariantType* reply_type, GDBusCallFlags flags, int timeout_ms,
                 GCancellable* cancellable, BusReply done) {
    g_dbus_connection_call(
        bus, method.service, method.path, method.interface, method.method, parameters, reply_type,
        flags, timeout_ms, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<BusReply> done(static_cast<BusReply*>(data));
            g_autoptr(GError) failure = nullptr;
            // A reply that doesn't match a non-null reply_type also ends as null with failure set.
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                return;
            (*done)(reply, failure);
        },
        new BusReply(std::move(done)));
}

} // namespace ws::gtk
