/*
 * Answers the desktop notification calls on the session bus and keeps each notification for the
 * test to inspect. start() launches a thread that connects, registers the object, takes the bus
 * name and then runs a GLib main loop; a promise carries the outcome back, so start() returns only
 * when the name is held or the attempt has failed. Calls arrive on that thread and pass through
 * on_method_call() into record(), while the test reads the same list from its own thread. m_mutex
 * guards the list, and m_changed wakes a waiting test.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

#include <future>
#include <sstream>

namespace e2e {

namespace {

// The part of the desktop notification interface that senders use.
constexpr const char* interface_xml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="protocol_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>
)XML";

constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

// Takes over the error and frees it, so the caller's pointer is stale afterwards. A null error
// gives "unknown error".
std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

ShownNotification read_notify(GVariant* parameters) {
    const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces_id = 0;
    gint32 expire_timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // &s borrows text from parameters, so the four strings need no g_free(); the two iterators are
    // allocated here and have to be freed below.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                  &body, &actions, &hints, &expire_timeout);
    // Copies the borrowed text while parameters is still alive. record() replaces the id 0.
    ShownNotification shown{app_name, app_icon, summary, body, {}, 0};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop() frees the previous value itself, so the body must neither unref value
    // nor leave the loop early.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // Printing would put quotes around a string, so its text is taken directly. A byte of 1
        // becomes "byte 0x01", type included because of TRUE.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            shown.hints[key] = g_variant_get_string(value, nullptr);
        } else {
            gchar* printed = g_variant_print(value, TRUE);
            shown.hints[key] = printed;
            g_free(printed);
        }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    return shown;
}

// Runs on the server thread. Each branch answers the invocation exactly once; without an answer
// the sender would wait until its call times out.
void on_method_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    const std::string name = method;
    if (name == "Notify") {
        // Recorded before the reply goes out, so once the sender has its id the test can already
        // find the notification.
        guint32 id = server->record(read_notify(parameters));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        // Any id is accepted, and the recorded notification stays in the list.
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        // Reason 3: closed by a call to CloseNotification.
        g_dbus_connection_emit_signal(connection, nullptr, object_path, bus_name,
                                      "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        // "actions" is left out, so a sender that asks learns that buttons are not offered.
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "stand-in", "ritmolenta e2e", "1.0", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method on the stand-in");
    }
}

// There are no property handlers because interface_xml declares no properties.
const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};

// Connects privately, registers the object and takes the name. Runs on the server thread, whose
// main context then dispatches the method calls.
ws::Result<GDBusConnection*> serve(NotificationServer* server, guint& registration) {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address)
        return ws::error("no session bus: " + take_message(err));
    // The message-bus flag makes GDBus send the Hello that a bus expects before any other call.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!connection)
        return ws::error("cannot connect to the session bus: " + take_message(err));

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, &err);
    if (!node) {
        g_object_unref(connection);
        return ws::error("bad interface description: " + take_message(err));
    }
    // Calls are delivered to the main context that is the thread's default at this moment, so
    // start() pushes its own before serve(). Registering comes before the name request: whoever
    // sees the name finds the object in place.
    registration = g_dbus_connection_register_object(connection, object_path, node->interfaces[0],
                                                     &vtable, server, nullptr, &err);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
    if (registration == 0) {
        g_object_unref(connection);
        return ws::error("cannot register the notification object: " + take_message(err));
    }

    // DO_NOT_QUEUE: owning the name now or failing is all a test can use.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
        g_dbus_connection_unregister_object(connection, registration);
        g_object_unref(connection);
        return ws::error("cannot request " + std::string(bus_name) + ": " + take_message(err));
    }
    // The call can succeed without granting the name; this number tells which it was.
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) { // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_dbus_connection_unregister_object(connection, registration);
        g_object_unref(connection);
        return ws::error(std::string(bus_name) + " is owned by another process");
    }
    // The caller now owns the connection and the registration and has to undo both.
    return connection;
}

} // namespace

struct NotificationServer::Loop {
    // Declared before loop, which is built from it. A context of its own keeps these calls apart
    // from the process's default context.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

NotificationServer::NotificationServer() : m_loop(std::make_unique<Loop>()) {}

ws::Result<std::unique_ptr<NotificationServer>> NotificationServer::start() {
    std::unique_ptr<NotificationServer> server(new NotificationServer());
    std::promise<ws::Status> serving;
    std::future<ws::Status> served = serving.get_future();
    NotificationServer* self = server.get();
    server->m_thread = std::thread([self, &serving] {
        Loop& loop = *self->m_loop;
        g_main_context_push_thread_default(loop.context);
        guint registration = 0;
        auto connection = serve(self, registration);
        bool ok = connection.ok();
        // Set on success and failure alike, because start() blocks until it is.
        serving.set_value(ok ? ws::Status{} : ws::Status(ws::error(connection.message())));
        if (ok) {
            g_main_loop_run(loop.loop);
            g_dbus_connection_unregister_object(connection.value(), registration);
            g_dbus_connection_close_sync(connection.value(), nullptr, nullptr);
            g_object_unref(connection.value());
        }
        // Runs what is still queued, without blocking, while the context exists; this happens
        // after a failed serve() too.
        while (g_main_context_iteration(loop.context, FALSE)) {
        }
        g_main_context_pop_thread_default(loop.context);
    });
    ws::Status status = served.get();
    if (!status) {
        // After a failure the thread skips the main loop and ends by itself, so no quit is needed
        // before the join.
        server->m_thread.join();
        server->m_thread = {};
        return ws::error(status.message());
    }
    return server;
}

NotificationServer::~NotificationServer() {
    // Not joinable after a failed start(), which has joined already. The join has to come before
    // the members are destroyed, as the thread uses m_loop and the list.
    if (m_thread.joinable()) {
        g_main_loop_quit(m_loop->loop);
        g_main_context_wakeup(m_loop->context);
        m_thread.join();
    }
}

std::uint32_t NotificationServer::record(ShownNotification notification) {
    std::lock_guard lock(m_mutex);
    // Ids start at 1 and follow the position, as nothing is ever removed: the third notification
    // gets 3.
    notification.id = static_cast<std::uint32_t>(m_notifications.size() + 1);
    m_notifications.push_back(std::move(notification));
    m_changed.notify_all();
    return m_notifications.back().id;
}

std::vector<ShownNotification> NotificationServer::notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::optional<ShownNotification>
NotificationServer::wait_for(const std::function<bool(const ShownNotification&)>& matches,
                             std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(m_mutex);
    std::optional<ShownNotification> found;
    // The list is searched before the first wait, so an earlier match returns at once; if time
    // runs out without one, the result is empty. matches runs with m_mutex held, so calling
    // notifications() or describe() from it would deadlock.
    m_changed.wait_for(lock, deadline, [&] {
        for (const ShownNotification& shown : m_notifications)
            if (matches(shown)) {
                found = shown;
                return true;
            }
        return false;
    });
    return found;
}

std::string NotificationServer::describe() const {
    std::lock_guard lock(m_mutex);
    std::ostringstream out;
    out << "stand-in notifications (" << m_notifications.size() << "):\n";
    for (const ShownNotification& n : m_notifications) {
        // Gives lines such as #1 app "a" summary "b" body "c" urgency=byte 0x01, with the hints in
        // name order.
        out << "  #" << n.id << " app \"" << n.app_name << "\" summary \"" << n.summary
            << "\" body \"" << n.body << "\"";
        for (const auto& [name, value] : n.hints)
            out << ' ' << name << '=' << value;
        out << '\n';
    }
    return out.str();
}

} // namespace e2e
