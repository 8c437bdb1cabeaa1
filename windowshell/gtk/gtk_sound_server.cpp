#include "gtk/gtk_sound_server.h"

#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <utility>

namespace ws::gtk {

namespace {

constexpr guint look_again_ms = 1000;
// A view whose sound stopped this shortly before the server went away lost it to the server.
constexpr std::int64_t stopped_with_server_us = 5 * G_USEC_PER_SEC;

} // namespace

SoundServerWatch::SoundServerWatch(
    std::string client_name, std::function<void(const std::vector<WebKitWebView*>&)> returned)
    : m_client_name(std::move(client_name)), m_returned(std::move(returned)) {}

SoundServerWatch::~SoundServerWatch() {
    if (m_retry)
        g_source_remove(m_retry);
    drop_context();
    if (m_loop)
        pa_glib_mainloop_free(m_loop);
    for (const auto& [view, followed] : m_followed) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_weak_unref(G_OBJECT(view), on_view_gone, this);
    }
}

void SoundServerWatch::follow(WebKitWebView* view) {
    if (m_followed.count(view))
        return;
    m_followed.emplace(view, Followed{});
    g_signal_connect(view, "notify::is-playing-audio", G_CALLBACK(on_playing_changed), this);
    g_object_weak_ref(G_OBJECT(view), on_view_gone, this);
}

void SoundServerWatch::on_view_gone(gpointer data, GObject* view) {
    auto* self = static_cast<SoundServerWatch*>(data);
    auto* gone = reinterpret_cast<WebKitWebView*>(view);
    self->m_followed.erase(gone);
    std::erase(self->m_lost, gone);
}

void SoundServerWatch::on_playing_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<SoundServerWatch*>(data);
    Followed& followed = self->m_followed[view];
    const bool playing = webkit_web_view_is_playing_audio(view);
    if (followed.playing && !playing)
        followed.stopped_at = g_get_monotonic_time();
    followed.playing = playing;
    if (!playing)
        return;
    // The server is looked for from the first sound on, and followed from then.
    if (!self->m_loop) {
        self->m_loop = pa_glib_mainloop_new(nullptr);
        self->connect();
    } else if (self->m_server == Server::absent && !self->m_warned) {
        self->server_changed(Server::absent);
    }
}

bool SoundServerWatch::anything_playing() const {
    return std::any_of(m_followed.begin(), m_followed.end(),
                       [](const auto& entry) { return entry.second.playing; });
}

void SoundServerWatch::connect() {
    drop_context();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, m_client_name.c_str());
    m_context = pa_context_new_with_proplist(pa_glib_mainloop_get_api(m_loop),
                                             m_client_name.c_str(), properties);
    pa_proplist_free(properties);
    if (!m_context) {
        server_changed(Server::absent);
        return;
    }
    pa_context_set_state_callback(m_context, on_state, this);
    // Starting a server is the desktop's business, not a player's.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        server_changed(Server::absent);
}

void SoundServerWatch::drop_context() {
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void SoundServerWatch::on_state(pa_context* context, void* data) {
    auto* self = static_cast<SoundServerWatch*>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        self->server_changed(Server::present);
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->server_changed(Server::absent);
        break;
    default:
        break;
    }
}

void SoundServerWatch::server_changed(Server now) {
    const Server before = m_server;
    m_server = now;
    if (now == Server::present) {
        m_warned = false;
        if (before != Server::absent)
            return;
        // A server is back after one went away (or after none listened at the first sound):
        // the views that lost their sound to it are told.
        std::vector<WebKitWebView*> lost = std::exchange(m_lost, {});
        if (!lost.empty())
            m_returned(lost);
        return;
    }
    if (before == Server::present) {
        const std::int64_t now_us = g_get_monotonic_time();
        for (const auto& [view, followed] : m_followed) {
            if (followed.playing ||
                (followed.stopped_at && now_us - followed.stopped_at < stopped_with_server_us))
                m_lost.push_back(view);
        }
    }
    // The engine reports no error when it has nowhere to send sound: the page plays on in
    // silence. The log says so, once each time the server is found missing while audio plays.
    if (!m_warned && (anything_playing() || !m_lost.empty())) {
        m_warned = true;
        g_warning("no sound server (PulseAudio or PipeWire) listens in this session: the audio "
                  "that pages play is not heard");
    }
    if (!m_retry)
        m_retry = g_timeout_add(
            look_again_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<SoundServerWatch*>(data);
                self->m_retry = 0;
                self->connect();
                return G_SOURCE_REMOVE;
            },
            this);
}

} // namespace ws::gtk
