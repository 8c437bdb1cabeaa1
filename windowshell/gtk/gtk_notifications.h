// Desktop notifications through the session's notification service, and the clicks on them.
#pragma once

#include "core/platform.h"
#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ws::gtk {

// Posts notifications under the application's name and icon, with a default action, so that
// a click on one reaches the client. Every bus call is asynchronous and has a deadline, so a
// notification service that is slow or gone never holds up the main loop. Main thread only.
class DesktopNotifier {
public:
    // `name` is what the desktop shows as the sender; `identifier` names the desktop entry and
    // the icon theme's icon.
    DesktopNotifier(std::string name, std::string identifier);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void notify(const core::Notification& notification, std::function<void(Status)> done,
                std::function<void()> clicked);

private:
    struct Waiting {
        core::Notification notification;
        std::function<void(Status)> done;
        std::function<void()> clicked;
    };

    void connect();
    void connected(GPtr<GDBusConnection> bus);
    void learn_capabilities();
    void post(Waiting waiting);
    void fail_waiting(const std::string& why);
    void on_signal(const gchar* name, GVariant* parameters);
    // Whether the application's desktop entry, and so its icon, is installed.
    bool application_installed();

    std::string m_name;
    std::string m_identifier;
    GPtr<GDBusConnection> m_bus;
    GPtr<GCancellable> m_cancellable; // cancelled when the notifier goes
    bool m_connecting = false;
    std::optional<bool> m_body_markup; // whether the service reads the body as markup
    std::optional<bool> m_installed;
    std::deque<Waiting> m_waiting;     // posted before the service's capabilities were known
    std::map<std::uint32_t, std::function<void()>> m_clicks; // by the service's id
    guint m_signals = 0;
};

} // namespace ws::gtk
