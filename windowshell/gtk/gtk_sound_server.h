// The session's sound server as its own clients see it: a connection of ours that breaks when
// the server ends and is made again when a server listens once more.
#pragma once

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct pa_context;
struct pa_glib_mainloop;

namespace ws::gtk {

// Follows the views' audio and, from the first view on, the sound server (PulseAudio, or
// PipeWire's pulse service, which the engine's sound output uses) and its streams. A server that
// restarts, however fast and whatever its socket, breaks our connection to it. While none answers,
// the folder of the default socket is watched and a server is tried whenever something changes
// in it (and every 30 s besides); where the server is named instead, it is tried every second.
// The log says when audio plays and no server listens.
class SoundServerWatch {
public:
    // `returned` hears, when a server answers again after one went away, the views that were
    // playing audio when it did (or within a few seconds before, as the engine tells of the end
    // of their sound late).
    // `audible` hears whether any stream of the client's web processes is heard: playing, not
    // muted and not at zero volume. The engine counts a page's muted element that plays as
    // playing audio; the server shows its stream as not heard.
    SoundServerWatch(std::string client_name,
                     std::function<void(const std::vector<WebKitWebView*>&)> returned,
                     std::function<void(bool)> audible);
    ~SoundServerWatch();
    SoundServerWatch(const SoundServerWatch&) = delete;
    SoundServerWatch& operator=(const SoundServerWatch&) = delete;

    // Follows the view's audio until the view is gone.
    void follow(WebKitWebView* view);

private:
    enum class Server { unknown, present, absent };
    struct Followed {
        bool playing = false;
        std::int64_t stopped_at = 0; // monotonic µs of its last stop, 0 for never played
    };
    static void on_playing_changed(WebKitWebView* view, GParamSpec*, gpointer self);
    static void on_view_gone(gpointer self, GObject* view);
    static void on_state(pa_context* context, void* self);
    static void on_stream_event(pa_context* context, int event, std::uint32_t index, void* self);
    static void on_stream_info(pa_context* context, const void* info, int last, void* self);
    void read_streams();
    void connect();
    void drop_context();
    void server_changed(Server now);
    void look_again();
    void watch_folder();
    void stop_watching_folder();
    static void on_folder_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self);
    bool anything_playing() const;

    std::string m_client_name;
    std::function<void(const std::vector<WebKitWebView*>&)> m_returned;
    std::function<void(bool)> m_audible_changed;
    bool m_reading = false;      // a list of the streams is on its way
    bool m_read_again = false;   // streams changed while it was
    bool m_heard_so_far = false; // an audible stream of ours in the list on its way
    bool m_audible = true;       // what `audible` heard last; true while nothing is known
    std::map<WebKitWebView*, Followed> m_followed;
    pa_glib_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    guint m_retry = 0;
    GPtr<GFileMonitor> m_folder_watch; // while no server answers, where its socket would appear
    int m_quick_tries = 0;             // tries left at a second's pace after the folder changed
    Server m_server = Server::unknown;
    std::vector<WebKitWebView*> m_lost; // playing when the server went away
    bool m_warned = false;              // the log said no server listens, since one last did
};

} // namespace ws::gtk
