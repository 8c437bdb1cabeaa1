// Media and the desktop: autoplay, the idle and suspend inhibition while audio plays, and the
// identity the desktop shows for the client (its name, desktop entry and window icon).
#pragma once

#include "gtk/gobject_ptr.h"
#include "gtk/gtk_inhibit.h"
#include "windowshell/start_record.h"
#include "gtk/engine_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace ws::gtk {

// Website policies for every view: media may start with sound and no gesture, as a player
// left running in a shop must start again by itself after a restart.
GPtr<WebKitWebsitePolicies> autoplay_policies();

// Names the client to the desktop before any window or web process exists: the program name
// (the application id, which windows take their class from), the application name and a
// default application that the web engine names its media entry after. Call before GTK starts.
void set_desktop_identity(const StartRecord& record);

// Gives every window the application icon: the installed one by its name, or the embedded copy
// where no icon theme has it. Call after GTK starts.
void set_default_window_icon(const std::string& identifier);

// Brings a shown window to the front and gives it the focus.
void present_window(GtkWindow* window);

// The window's name for the desktop's portals ("x11:" and its window id, or "wayland:" and an
// exported handle), or nothing where it has none. Each toolkit backend gives its own.
std::string portal_window_handle(GtkWindow* window);

// On an X display, keeps the X server's own screen saver and display power saving off while
// `suspended`; does nothing elsewhere. The server counts these per client, so it is called only
// when the wish changes (x_screen_saver.cpp, for both toolkits).
void suspend_x_screen_saver(bool suspended);

// Keeps the session from going idle or suspending while any view plays audio (see
// SessionInhibitor), and on X the display server's own screen saver off. The session bus is
// reached only once audio first plays. A view that plays audio also keeps its timers at their
// normal rate while it is hidden.
class AudioInhibitor {
public:
    explicit AudioInhibitor(std::string application_name);
    ~AudioInhibitor();
    AudioInhibitor(const AudioInhibitor&) = delete;
    AudioInhibitor& operator=(const AudioInhibitor&) = delete;

    // Follows the view's audio from now until the view is gone; `window` names the inhibition.
    void watch(WebKitWebView* view, GtkWindow* window);
    // Whether what the views play is heard: false while the sound server shows no audible
    // stream of the client's, true where nothing is known of them.
    void set_audible(bool audible);

private:
    // A view followed until it is disposed, with the handle of its window.
    struct Watched {
        Watched(WebKitWebView* view, std::string window_handle, std::function<void()> gone);
        WeakPointer<WebKitWebView> view;
        std::string window_handle;
    };
    static void on_playing_changed(WebKitWebView* view, GParamSpec*, gpointer self);
    void view_gone(WebKitWebView* view);
    void set_playing(WebKitWebView* view, bool playing);
    void update();

    std::map<WebKitWebView*, std::unique_ptr<Watched>> m_watched;
    std::set<WebKitWebView*> m_playing;
    bool m_wanted = false;        // some view plays audio, and it is heard
    bool m_audible = true;        // the sound server shows an audible stream, or says nothing
    SessionInhibitor m_session;
};

} // namespace ws::gtk
