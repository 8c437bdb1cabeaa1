#include "gtk/gtk_sound_server.h"

#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <algorithm>
#include <utility>

namespace ws::gtk {

namespace {

constexpr guint look_again_ms = 1000;
// While the socket's folder is watched, a server the watch cannot see (one named by the
// client's configuration, or system-wide) is still looked for, at this pace.
constexpr guint look_again_slowly_ms = 30000;
// Tries at `look_again_ms` after something changed in the folder: a server makes its socket's
// file before it listens on it.
constexpr int quick_tries_after_change = 5;
// A view whose sound stopped this shortly before the server went away lost it to the server.
constexpr std::int64_t stopped_with_server_us = 5 * G_USEC_PER_SEC;

// Whether `pid` is one of this process's children or their children: the engine's web
// processes, started directly or through a sandbox launcher.
bool is_ours(long pid) {
    const long self = static_cast<long>(getpid());
    for (int depth = 0; depth < 3 && pid > 1; ++depth) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The parent follows the command name, which is in parentheses and may hold anything.
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size())
            return false;
        pid = std::strtol(text.c_str() + close + 4, nullptr, 10);
        if (pid == self)
            return true;
    }
    return false;
}

// The folder of the socket a client of the server connects to when nothing names another,
// or empty where the server is named (there is then no file to wait for).
std::string default_socket_folder() {
    if (g_getenv("PULSE_SERVER"))
        return {};
    if (const char* runtime = g_getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
        return runtime;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    return std::string(runtime) + "/pulse";
}

} // namespace

SoundServerWatch::SoundServerWatch(
    std::string client_name, std::function<void(const std::vector<WebKitWebView*>&)> returned,
    std::function<void(bool)> audible)
    : m_client_name(std::move(client_name)), m_returned(std::move(returned)),
      m_audible_changed(std::move(audible)) {}

SoundServerWatch::~SoundServerWatch() {
    if (m_retry)
        g_source_remove(m_retry);
    stop_watching_folder();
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
    // The server is followed from the first view on, so that its streams are known before the
    // first sound: a muted element's must not count as heard while they are still being read.
    if (!m_loop) {
        m_loop = pa_glib_mainloop_new(nullptr);
        connect();
    }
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
    if (self->m_server == Server::absent && !self->m_warned) {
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
        pa_context_set_subscribe_callback(context, [](pa_context* c, pa_subscription_event_type_t event, uint32_t index, void* data) {
            on_stream_event(c, static_cast<int>(event), index, data);
        }, self);
        pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr,
                                                nullptr));
        self->read_streams();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->server_changed(Server::absent);
        break;
    default:
        break;
    }
}

void SoundServerWatch::on_stream_event(pa_context*, int, std::uint32_t, void* data) {
    static_cast<SoundServerWatch*>(data)->read_streams();
}

void SoundServerWatch::read_streams() {
    if (m_reading) {
        m_read_again = true;
        return;
    }
    m_reading = true;
    m_heard_so_far = false;
    pa_operation_unref(pa_context_get_sink_input_info_list(
        m_context,
        [](pa_context* c, const pa_sink_input_info* info, int last, void* data) {
            on_stream_info(c, info, last, data);
        },
        this));
}

void SoundServerWatch::on_stream_info(pa_context*, const void* data, int last, void* watch) {
    auto* self = static_cast<SoundServerWatch*>(watch);
    if (!last) {
        const auto* info = static_cast<const pa_sink_input_info*>(data);
        // A web process in the engine's sandbox names itself by a process id of its own
        // namespace, which is no child of ours here; it still names its program.
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        const char* program =
            pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        const bool ours = (pid && is_ours(std::strtol(pid, nullptr, 10))) ||
                          g_strcmp0(program, "WebKitWebProcess") == 0;
        if (ours && !info->mute && !info->corked &&
            pa_cvolume_max(&info->volume) > PA_VOLUME_MUTED)
            self->m_heard_so_far = true;
        return;
    }
    self->m_reading = false;
    if (last < 0)
        return; // the server went away meanwhile
    if (std::exchange(self->m_read_again, false)) {
        self->read_streams();
        return;
    }
    if (self->m_heard_so_far != self->m_audible) {
        self->m_audible = self->m_heard_so_far;
        self->m_audible_changed(self->m_audible);
    }
}

void SoundServerWatch::server_changed(Server now) {
    const Server before = m_server;
    m_server = now;
    if (now != Server::present) {
        m_reading = false;
        m_read_again = false;
        // Without a server nothing is known of the streams, and the engine's word stands.
        if (!m_audible) {
            m_audible = true;
            m_audible_changed(true);
        }
    }
    if (now == Server::present) {
        m_warned = false;
        stop_watching_folder();
        m_quick_tries = 0;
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
    look_again();
}

void SoundServerWatch::look_again() {
    if (!m_folder_watch)
        watch_folder();
    if (m_retry)
        return;
    // Waiting on the folder wakes nobody while no server comes; where it cannot be watched, a
    // server is looked for every second as before.
    guint wait_ms = look_again_ms;
    if (m_folder_watch && m_quick_tries == 0)
        wait_ms = look_again_slowly_ms;
    else if (m_quick_tries > 0)
        --m_quick_tries;
    m_retry = g_timeout_add(
        wait_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<SoundServerWatch*>(data);
            self->m_retry = 0;
            self->connect();
            return G_SOURCE_REMOVE;
        },
        this);
}

void SoundServerWatch::watch_folder() {
    std::string folder = default_socket_folder();
    if (folder.empty())
        return;
    // Before its first start the server's folder does not exist yet: its parent is watched then,
    // and the folder itself after the next try.
    if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        g_autofree char* parent = g_path_get_dirname(folder.c_str());
        folder = parent;
    }
    auto file = adopt(g_file_new_for_path(folder.c_str()));
    m_folder_watch =
        adopt(g_file_monitor_directory(file.get(), G_FILE_MONITOR_NONE, nullptr, nullptr));
    if (!m_folder_watch)
        return;
    g_signal_connect(m_folder_watch.get(), "changed", G_CALLBACK(on_folder_changed), this);
}

void SoundServerWatch::stop_watching_folder() {
    if (!m_folder_watch)
        return;
    g_signal_handlers_disconnect_by_data(m_folder_watch.get(), this);
    g_file_monitor_cancel(m_folder_watch.get());
    m_folder_watch.reset();
}

void SoundServerWatch::on_folder_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent,
                                         gpointer data) {
    auto* self = static_cast<SoundServerWatch*>(data);
    if (self->m_server == Server::present)
        return;
    // A server may be starting: it is tried now and a few times more in the next seconds, and
    // the folder is watched afresh in case the change was its creation.
    self->stop_watching_folder();
    self->m_quick_tries = quick_tries_after_change;
    if (self->m_retry) {
        g_source_remove(self->m_retry);
        self->m_retry = 0;
    }
    self->connect();
}

} // namespace ws::gtk
