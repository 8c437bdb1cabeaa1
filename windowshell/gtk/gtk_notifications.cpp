#include "gtk/gtk_notifications.h"

#include "core/log.h"
#include "gtk/bus_calls.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace ws::gtk {

extern const std::string_view app_icon_png;

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
// The action that a click on the notification itself invokes.
constexpr const char* default_action = "default";
constexpr const char* default_action_label = "Открыть";
// A notification service answers at once; one that has not within this is taken as failing.
constexpr int answer_timeout_ms = 5000;

std::string message_of(const GError* failure) {
    return failure && failure->message ? failure->message : "unknown error";
}

bool is_web_address(const std::string& text) {
    for (const char* scheme : {"http:", "https:", "data:", "blob:"})
        if (g_str_has_prefix(text.c_str(), scheme))
            return true;
    return false;
}

// The application icon as image data, for services where no icon theme has it (a client run
// from its build tree); null if the embedded copy does not load.
GVariant* embedded_icon_data() {
    auto stream = adopt(g_memory_input_stream_new_from_data(
        app_icon_png.data(), static_cast<gssize>(app_icon_png.size()), nullptr));
    auto icon = adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
    if (!icon)
        return nullptr;
    GBytes* pixels = gdk_pixbuf_read_pixel_bytes(icon.get());
    GVariant* data = g_variant_new(
        "(iiibii@ay)", gdk_pixbuf_get_width(icon.get()), gdk_pixbuf_get_height(icon.get()),
        gdk_pixbuf_get_rowstride(icon.get()), gdk_pixbuf_get_has_alpha(icon.get()),
        gdk_pixbuf_get_bits_per_sample(icon.get()), gdk_pixbuf_get_n_channels(icon.get()),
        g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, pixels, TRUE));
    g_bytes_unref(pixels);
    return g_variant_ref_sink(data);
}

} // namespace

DesktopNotifier::DesktopNotifier(std::string name, std::string identifier)
    : m_name(std::move(name)), m_identifier(std::move(identifier)),
      m_cancellable(adopt(g_cancellable_new())) {}

DesktopNotifier::~DesktopNotifier() {
    // Every callback still to come sees the cancellation first and leaves this alone.
    g_cancellable_cancel(m_cancellable.get());
    if (m_signals)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_signals);
}

void DesktopNotifier::notify(const core::Notification& notification,
                             std::function<void(Status)> done, std::function<void()> clicked) {
    Waiting waiting{notification, std::move(done), std::move(clicked)};
    if (m_body_markup) {
        post(std::move(waiting));
        return;
    }
    m_waiting.push_back(std::move(waiting));
    connect();
}

void DesktopNotifier::connect() {
    if (m_connecting)
        return;
    m_connecting = true;
    if (m_bus) {
        learn_capabilities();
        return;
    }
    get_session_bus(m_cancellable.get(), [this](GPtr<GDBusConnection> bus, const GError* failure) {
        if (!bus) {
            m_connecting = false;
            fail_waiting("no session bus (" + message_of(failure) + ")");
            return;
        }
        connected(std::move(bus));
    });
}

void DesktopNotifier::connected(GPtr<GDBusConnection> bus) {
    m_bus = std::move(bus);
    // Clicks and closings for every notification of the client come on one subscription.
    m_signals = g_dbus_connection_signal_subscribe(
        m_bus.get(), service_name, service_name, nullptr, service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GVariant* parameters, gpointer data) {
            static_cast<DesktopNotifier*>(data)->on_signal(name, parameters);
        },
        this, nullptr);
    learn_capabilities();
}

void DesktopNotifier::learn_capabilities() {
    // Whether the service reads the body as markup decides whether the page's text is escaped,
    // so that "Rock & Roll" shows as written and a page's text never becomes a link.
    call_on_bus(
        m_bus.get(), {service_name, service_path, service_name, "GetCapabilities"}, nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms, m_cancellable.get(),
        [this](GVariant* reply, const GError* failure) {
            m_connecting = false;
            if (!reply) {
                fail_waiting("the notification service is not available (" +
                             message_of(failure) + ")");
                return;
            }
            g_autofree const gchar** capabilities = nullptr;
            g_variant_get(reply, "(^a&s)", &capabilities);
            m_body_markup = capabilities && g_strv_contains(capabilities, "body-markup");
            while (!m_waiting.empty()) {
                Waiting waiting = std::move(m_waiting.front());
                m_waiting.pop_front();
                post(std::move(waiting));
            }
        });
}

void DesktopNotifier::fail_waiting(const std::string& why) {
    std::deque<Waiting> failed;
    failed.swap(m_waiting);
    for (Waiting& waiting : failed)
        waiting.done(error(why));
}

void DesktopNotifier::post(Waiting waiting) {
    const core::Notification& n = waiting.notification;
    std::string body = n.body.value_or("");
    if (*m_body_markup) {
        g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(m_identifier.c_str()));
    if (n.sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound->c_str()));
    // The page's icon where it names one the desktop can show (a theme name or a file); an
    // address on the web is not one, and the application's icon stands in for it.
    std::string icon;
    if (n.icon && !n.icon->empty() && !is_web_address(*n.icon))
        icon = *n.icon;
    else if (application_installed())
        icon = m_identifier;
    else if (static GVariant* embedded = embedded_icon_data(); embedded)
        g_variant_builder_add(&hints, "{sv}", "image-data", embedded);
    const char* actions[] = {default_action, default_action_label, nullptr};
    call_on_bus(
        m_bus.get(), {service_name, service_path, service_name, "Notify"},
        g_variant_new("(susss^asa{sv}i)", m_name.c_str(), 0u, icon.c_str(), n.title.c_str(),
                      body.c_str(), actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms, m_cancellable.get(),
        [this, done = std::move(waiting.done), clicked = std::move(waiting.clicked)](
            GVariant* reply, const GError* failure) mutable {
            if (!reply) {
                done(error("failed to show the notification: " + message_of(failure)));
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            m_clicks[id] = std::move(clicked);
            done({});
        });
}

bool DesktopNotifier::application_installed() {
    // The package installs the desktop entry and the icon of the same name together; the
    // desktop's notification service finds the icon where it finds the entry.
    if (!m_installed) {
        const std::string entry = m_identifier + ".desktop";
        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(entry.c_str());
        m_installed = info != nullptr;
    }
    return *m_installed;
}

void DesktopNotifier::on_signal(const gchar* name, GVariant* parameters) {
    guint32 id = 0;
    if (g_str_equal(name, "ActionInvoked") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = m_clicks.find(id);
        if (found == m_clicks.end() || !g_str_equal(action, default_action))
            return;
        auto clicked = std::move(found->second);
        m_clicks.erase(found);
        clicked();
    } else if (g_str_equal(name, "NotificationClosed") &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        g_variant_get(parameters, "(uu)", &id, nullptr);
        m_clicks.erase(id);
    }
}

} // namespace ws::gtk
