// The session bus steps the desktop services take, asynchronously: getting the bus and calling
// a method on it. Each answer reaches its callback on the main loop, unless the step's
// cancellable was cancelled first: then the callback is dropped unrun, so that an owner that
// cancels as it goes is never called after it has gone.
#pragma once

#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <functional>

namespace ws::gtk {

// Gets the session bus: `ready` has the bus, or null and the failure.
using BusReady = std::function<void(GPtr<GDBusConnection> bus, const GError* failure)>;
void get_session_bus(GCancellable* cancellable, BusReady ready);

// One method of one object of a service on the bus.
struct BusMethod {
    const char* service;
    const char* path;
    const char* interface;
    const char* method;
};

// Calls the method with `parameters` (floating, taken; may be null): `done` has the reply, or
// null and the failure (the deadline `timeout_ms` passed among them). The reply lives for the
// callback only.
using BusReply = std::function<void(GVariant* reply, const GError* failure)>;
void call_on_bus(GDBusConnection* bus, const BusMethod& method, GVariant* parameters,
                 const GVariantType* reply_type, GDBusCallFlags flags, int timeout_ms,
                 GCancellable* cancellable, BusReply done);

} // namespace ws::gtk
