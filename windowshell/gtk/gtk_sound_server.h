// The session's sound server as its own clients see it: a connection of ours that breaks when
// the server ends and is made again when a server listens once more.
#pragma once

#include "gtk/engine_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct pa_context;
struct pa_glib_mainloop;

namespace ws::gtk {

// Follows the views' audio and, from the first time any of them plays, the sound server
// (PulseAudio, or PipeWire's pulse service, which the engine's sound output uses). A server that
// restarts, however fast and whatever its socket, breaks our connection to it; and a new one is
// looked for every second while none answers. The log says when audio plays and no server listens.
class SoundServerWatch {
public:
    // `returned` hears, when a server answers again after one went away, the views that were
    // playing audio when it did (or within a few seconds before, as the engine tells of the end
    // of their sound late).
    SoundServerWatch(std::string client_name,
                     std::function<void(const std::vector<WebKitWebView*>&)> returned);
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
    void connect();
    void drop_context();
    void server_changed(Server now);
    bool anything_playing() const;

    std::string m_client_name;
    std::function<void(const std::vector<WebKitWebView*>&)> m_returned;
    std::map<WebKitWebView*, Followed> m_followed;
    pa_glib_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    guint m_retry = 0;
    Server m_server = Server::unknown;
    std::vector<WebKitWebView*> m_lost; // playing when the server went away
    bool m_warned = false;              // the log said no server listens, since one last did
};

} // namespace ws::gtk
