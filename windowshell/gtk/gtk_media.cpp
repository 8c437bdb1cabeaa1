#include "gtk/gtk_media.h"

#include <string_view>

namespace ws::gtk {

namespace {

// Where a desktop service that can keep the session awake answers on the session bus.
struct BusService {
    const char* name;
    const char* path;
    const char* interface;
};

constexpr BusService inhibit_portal{"org.freedesktop.portal.Desktop",
                                    "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.Inhibit"};
// A held portal inhibition is a request object of the portal's, released by closing it.
constexpr const char* portal_request = "org.freedesktop.portal.Request";
constexpr BusService screen_saver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver"};
// The portal's flags for suspending and for going idle.
constexpr guint32 inhibit_suspend_and_idle = 4 | 8;
constexpr const char* inhibit_reason = "Playing music";
constexpr guint sound_check_seconds = 3;

// Whether a sound server listens in this session where the engine's sound output looks first:
// PulseAudio's socket, which PipeWire's pulse service also offers, or PipeWire's own.
bool sound_server_listens() {
    const std::string runtime = g_get_user_runtime_dir();
    for (const char* socket : {"/pulse/native", "/pipewire-0"})
        if (g_file_test((runtime + socket).c_str(), G_FILE_TEST_EXISTS))
            return true;
    return false;
}

// The engine's feature that slows the timers of a hidden page to one run a second.
WebKitFeature* hidden_page_timer_throttling() {
    static WebKitFeature* feature = [] {
        g_autoptr(WebKitFeatureList) all = webkit_settings_get_all_features();
        WebKitFeature* found = nullptr;
        for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
            WebKitFeature* candidate = webkit_feature_list_get(all, i);
            if (g_strcmp0(webkit_feature_get_identifier(candidate),
                          "HiddenPageDOMTimerThrottling") == 0)
                found = webkit_feature_ref(candidate);
        }
        if (!found)
            g_warning("this web engine has no hidden-page timer throttling to turn off while "
                      "audio plays");
        return found;
    }();
    return feature;
}

} // namespace

GPtr<WebKitWebsitePolicies> autoplay_policies() {
    return adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW,
                                                           nullptr));
}

void set_desktop_identity(const StartRecord& record) {
    const std::string& id = record.config.packaging.identifier;
    g_set_prgname(id.c_str());
    g_set_application_name(record.identity.name.c_str());
    // The web engine names its media entry on the session bus after the default application.
    // This one is never registered, so it costs no bus connection and claims no name.
    if (g_application_id_is_valid(id.c_str()) && !g_application_get_default()) {
        GApplication* application = g_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_application_set_default(application); // kept for the life of the process
    }
}

AudioInhibitor::AudioInhibitor(std::string application_name)
    : m_application_name(std::move(application_name)) {}

AudioInhibitor::Watched::Watched(WebKitWebView* view, std::string window_handle,
                                 std::function<void()> gone)
    : view(view, std::move(gone)), window_handle(std::move(window_handle)) {}

AudioInhibitor::~AudioInhibitor() {
    for (const auto& [view, watched] : m_watched)
        g_signal_handlers_disconnect_by_data(view, this);
}

void AudioInhibitor::watch(WebKitWebView* view, GtkWindow* window) {
    if (m_watched.count(view))
        return;
    m_watched.emplace(view, std::make_unique<Watched>(view, portal_window_handle(window),
                                                      [this, view] { view_gone(view); }));
    g_signal_connect(view, "notify::is-playing-audio", G_CALLBACK(on_playing_changed), this);
}

void AudioInhibitor::on_playing_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    const bool playing = webkit_web_view_is_playing_audio(view);
    // A player schedules its next track with timers, so a hidden or minimised one that plays
    // keeps them at their normal rate; a silent hidden page is slowed as usual and costs no
    // more at rest.
    if (WebKitFeature* throttling = hidden_page_timer_throttling())
        webkit_settings_set_feature_enabled(webkit_web_view_get_settings(view), throttling,
                                            !playing);
    static_cast<AudioInhibitor*>(self)->set_playing(view, playing);
}

void AudioInhibitor::view_gone(WebKitWebView* view) {
    // The view is being disposed: it plays nothing from now on, and the address it had may
    // belong to a new view soon.
    set_playing(view, false);
    m_watched.erase(view);
}

void AudioInhibitor::set_playing(WebKitWebView* view, bool playing) {
    if (playing) {
        if (m_playing.empty()) {
            auto watched = m_watched.find(view);
            m_window_handle = watched != m_watched.end() ? watched->second->window_handle : "";
        }
        m_playing.insert(view);
    } else {
        m_playing.erase(view);
    }
    m_wanted = !m_playing.empty();
    if (m_wanted)
        check_sound_server();
    // A sound server that goes away while music plays changes nothing the engine tells, so it
    // is looked for again every few seconds, and only while something plays.
    if (m_wanted && m_sound_check == 0)
        m_sound_check = g_timeout_add_seconds(
            sound_check_seconds,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<AudioInhibitor*>(data);
                if (!self->m_wanted) {
                    self->m_sound_check = 0;
                    return G_SOURCE_REMOVE;
                }
                self->check_sound_server();
                return G_SOURCE_CONTINUE;
            },
            this);
    update();
}

void AudioInhibitor::check_sound_server() {
    // The engine reports no error when it has nowhere to send sound: the page plays on in
    // silence. The log says so, once each time the sound server is found missing.
    const bool server = sound_server_listens();
    if (!server && !m_warned_silent)
        g_warning("no sound server (PulseAudio or PipeWire) listens in this session: the audio "
                  "that pages play is not heard");
    m_warned_silent = !server;
}

void AudioInhibitor::update() {
    if (m_busy)
        return;
    const bool take_now = m_wanted && m_held == Via::none;
    const bool give_now = !m_wanted && m_held != Via::none;
    if (!take_now && !give_now)
        return;
    m_busy = true;
    if (m_bus) {
        take_now ? take(m_bus.get(), Via::portal) : give_back(m_bus.get());
        return;
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<AudioInhibitor*>(data);
            g_autoptr(GError) failure = nullptr;
            self->m_bus = adopt(g_bus_get_finish(result, &failure));
            if (!self->m_bus) {
                self->cannot_inhibit(std::string("no session bus (") + failure->message + ")");
                self->m_busy = false;
                return;
            }
            self->take(self->m_bus.get(), Via::portal);
        },
        this);
}

void AudioInhibitor::take(GDBusConnection* bus, Via via) {
    const BusService& service = via == Via::portal ? inhibit_portal : screen_saver;
    GVariant* parameters = nullptr; // floating, and taken by the call
    const char* reply_type = nullptr;
    if (via == Via::portal) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(inhibit_reason));
        parameters = g_variant_new("(sua{sv})", m_window_handle.c_str(), inhibit_suspend_and_idle,
                                   &options);
        reply_type = "(o)";
    } else {
        parameters = g_variant_new("(ss)", m_application_name.c_str(), inhibit_reason);
        reply_type = "(u)";
    }
    m_asking = via;
    g_dbus_connection_call(
        bus, service.name, service.path, service.interface, "Inhibit", parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<AudioInhibitor*>(data);
            g_autoptr(GError) failure = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (reply) {
                self->took(self->m_asking, reply);
                return;
            }
            if (self->m_asking == Via::portal) {
                // No portal on this desktop: the older screen saver interface keeps it from
                // idling, and the desktops that offer it also hold off their own suspend while
                // it is held.
                self->take(G_DBUS_CONNECTION(source), Via::screen_saver);
                return;
            }
            self->cannot_inhibit(std::string("the desktop offers neither the inhibit portal nor "
                                             "the screen saver (") +
                                 failure->message + ")");
            self->m_busy = false;
        },
        this);
}

void AudioInhibitor::cannot_inhibit(const std::string& why) {
    // Each track that starts asks again, and a desktop that offers no way to inhibit answers the
    // same every time: the log says it once, and again only after an inhibition has been held.
    if (m_warned_no_inhibit) {
        g_debug("audio plays, but the session may go idle or suspend: %s", why.c_str());
        return;
    }
    m_warned_no_inhibit = true;
    g_warning("audio plays, but the session may go idle or suspend: %s", why.c_str());
}

void AudioInhibitor::took(Via via, GVariant* reply) {
    m_warned_no_inhibit = false;
    if (via == Via::portal) {
        const char* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        m_portal_request = handle;
    } else {
        g_variant_get(reply, "(u)", &m_cookie);
    }
    m_held = via;
    m_busy = false;
    update();
}

void AudioInhibitor::give_back(GDBusConnection* bus) {
    auto done = [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<AudioInhibitor*>(data);
        g_autoptr(GError) failure = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (!reply)
            g_warning("the idle and suspend inhibition could not be released: %s",
                      failure->message);
        // Either way it is no longer ours to hold: a desktop that lost it has dropped it.
        self->m_held = Via::none;
        self->m_busy = false;
        self->update();
    };
    if (m_held == Via::portal)
        g_dbus_connection_call(bus, inhibit_portal.name, m_portal_request.c_str(), portal_request,
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               done, this);
    else
        g_dbus_connection_call(bus, screen_saver.name, screen_saver.path, screen_saver.interface,
                               "UnInhibit", g_variant_new("(u)", m_cookie), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, this);
}

} // namespace ws::gtk
