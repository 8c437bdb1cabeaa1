#include "gtk/gtk_media.h"

#include <string_view>

namespace ws::gtk {

namespace {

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

namespace {

// The last two elements of a reverse-DNS identifier ("ritmolenta.player" of
// "ru.ritmolenta.player"), or all of it when it has fewer.
std::string last_two_elements(const std::string& identifier) {
    const auto last = identifier.rfind('.');
    if (last == std::string::npos || last == 0)
        return identifier;
    const auto before = identifier.rfind('.', last - 1);
    return before == std::string::npos ? identifier : identifier.substr(before + 1);
}

// The name, where it is ASCII; otherwise the identifier's own name for the program, capitalised
// ("Ritmolenta" of "ru.ritmolenta.player").
std::string ascii_name(const std::string& name, const std::string& identifier) {
    if (g_str_is_ascii(name.c_str()))
        return name;
    std::string own = last_two_elements(identifier);
    own = own.substr(0, own.find('.'));
    if (!own.empty())
        own[0] = g_ascii_toupper(own[0]);
    return own.empty() ? name : own;
}

} // namespace

void set_desktop_identity(const StartRecord& record) {
    const std::string& id = record.config.packaging.identifier;
    g_set_prgname(id.c_str());
    // The web engine reads the application name as Latin-1 for its media entry's Identity, so
    // that one shows "??????????" for a Cyrillic name: the process's name is an ASCII one. GTK
    // and the windows show the product's own name, set where they show it (the window titles,
    // the menu, the accessible application).
    g_set_application_name(ascii_name(record.identity.name, id).c_str());
    // The web engine names its media entry on the session bus after the default application,
    // and a desktop's media controls name a player after the entry's first element: with the
    // identifier's last two elements, they say "ritmolenta" rather than "ru". This application
    // is never registered, so it costs no bus connection and claims no name.
    const std::string media_id = last_two_elements(id);
    if (g_application_id_is_valid(media_id.c_str()) && !g_application_get_default()) {
        GApplication* application =
            g_application_new(media_id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_application_set_default(application); // kept for the life of the process
    }
}

AudioInhibitor::AudioInhibitor(std::string application_name)
    : m_session(std::move(application_name)) {}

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
    if (playing)
        m_playing.insert(view);
    else
        m_playing.erase(view);
    update();
}

void AudioInhibitor::set_audible(bool audible) {
    m_audible = audible;
    update();
}

void AudioInhibitor::update() {
    // What counts as playing audio: a view the engine says plays audio, unless the sound server
    // shows that none of the client's streams is heard. The engine counts a muted element that
    // plays, whose stream no one hears; a shop's machine must still go idle for it.
    const bool was_wanted = m_wanted;
    m_wanted = !m_playing.empty() && m_audible;
    if (m_wanted == was_wanted)
        return;
    std::string window_handle;
    if (m_wanted) {
        auto watched = m_watched.find(*m_playing.begin());
        window_handle = watched != m_watched.end() ? watched->second->window_handle : "";
    }
    // The X server blanks the screen by itself where no desktop service watches the session.
    suspend_x_screen_saver(m_wanted);
    if (m_wanted)
        m_session.hold(window_handle);
    else
        m_session.release();
}

} // namespace ws::gtk
