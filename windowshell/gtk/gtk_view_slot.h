// The place of one window's web view: the view it shows and the shared one it keeps aside. Both
// backends' windows hold their views in one; the toolkit's own calls are toolkit_calls.h's.
#pragma once

#include "core/session.h"
#include "gtk/drop_guard.h"
#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_diagnostics.h"
#include "gtk/gtk_media.h"
#include "gtk/gtk_responsiveness.h"
#include "gtk/gtk_sound_server.h"
#include "gtk/gtk_transport.h"
#include "windowshell/window_description.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ws::gtk {

// What a window and its views need of their backend's shell.
class ViewShell {
public:
    virtual core::Session& session() = 0;
    // The window's toplevel was destroyed.
    virtual void window_destroyed(const std::string& label) = 0;
    virtual AudioInhibitor& audio() = 0;
    virtual SoundServerWatch& sound() = 0;
    // Whether the views are to paint without the engine's GL compositing.
    virtual bool paints_in_software() = 0;
    // The view whose web process a new window's view joins; null for a process of its own.
    virtual WebKitWebView* view_to_join() const = 0;
    // The developer extras of the views' settings: off, but in a development client.
    virtual void configure_developer_extras(WebKitSettings* settings) = 0;
    // A view with these parts in a web process of its own, of the shell's web context (and,
    // where the engine has one, its network session).
    virtual WebKitWebView* new_unrelated_view(WebKitUserContentManager* content,
                                              WebKitSettings* settings,
                                              WebKitWebsitePolicies* policies) = 0;

protected:
    ~ViewShell() = default;
};

// Makes the window's views with its settings, scripts and policies, connects them to the
// session through the engine signal adapter (gtk_view_reports.cpp), and swaps, keeps, restores
// and drops them as the session asks. What becomes of a view is the session's to decide.
class ViewSlot {
public:
    // Makes the window's first view beside the view the session names, in its web process, or
    // in a process of its own.
    ViewSlot(ViewShell& shell, const WindowDescription& description);
    ~ViewSlot();
    ViewSlot(const ViewSlot&) = delete;
    ViewSlot& operator=(const ViewSlot&) = delete;

    // The box the view sits in, in the toplevel `window`; set once the toplevel is made.
    void place_in(GtkBox* box, GtkWindow* window);

    const std::string& label() const { return m_label; }
    ViewShell& shell() const { return m_shell; }
    WebKitWebView* view() const { return m_view; }

    void load(const std::string& uri);
    void reload();
    void stop_loading();
    // Ends the view's web process, as a crash would.
    void end_web_process();
    // Runs the script in the view's committed document now.
    void evaluate_script(const std::string& script);
    // Hands an event to the page's document `document`; any other document drops it.
    void send_event(std::uint64_t document, const std::string& event_json);
    // The session's view verbs (see core::SessionBackend).
    void open_own_view(const std::string& uri);
    void return_to_kept_view(const std::string& uri);
    void drop_kept_view();
    // `peer` is the view whose web process the new one joins, or none for a process of its own.
    void open_fresh_view(const std::string& uri, WebKitWebView* peer);
    // The session moves the window out of its view: the view's load under way was refused and
    // ends as a failure of the engine's policy, which the watch does not follow.
    void leave();
    // The window is being destroyed: its views' loads that fail from now on are none of the
    // session's.
    void close() { m_closing = true; }
    bool closing() const { return m_closing; }

private:
    // A view beside `peer` in its web process or, without one, in a process of its own.
    WebKitWebView* make_view(WebKitWebView* peer);
    // Connects a view to the window: its loads, its page's messages, its drops, its signals.
    void connect_view(WebKitWebView* view);
    // Takes the window's handlers, messages and drops off the view it is about to leave.
    void detach(WebKitWebView* view);
    // Puts `view` in the box where the old one was, at its size and with its focus.
    void put(WebKitWebView* view, WebKitWebView* old);
    // Keeps the view the window leaves out of the window and of the session, emptied, with its
    // navigations still judged.
    void keep(WebKitWebView* view);

    ViewShell& m_shell;
    std::string m_label;
    GtkBox* m_box = nullptr;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr; // the box's
    GPtr<WebKitUserContentManager> m_content;
    GPtr<WebKitSettings> m_settings;
    GPtr<WebKitWebsitePolicies> m_policies;
    FileDropReport m_file_drops;
    // The view the window left, while the session's move waits; a load in the same view (its
    // kept view ended on the way) follows it again.
    bool m_left = false;
    // The shared view the window left for a view of its own, while it is kept.
    GPtr<WebKitWebView> m_kept;
    std::unique_ptr<PageTransport> m_transport;
    std::unique_ptr<LoadWatch> m_watch;
    std::unique_ptr<ResponsivenessWatch> m_responsiveness;
    std::unique_ptr<ViewDropGuard> m_drops;
    bool m_closing = false;
    // The view shown, until it is disposed: a view may outlive the slot (GTK 4 leaves it to its
    // last reference, which is not always the window's), and must then report nothing to it.
    std::unique_ptr<WeakPointer<WebKitWebView>> m_shown;
};

// The adapter from one window's engine signals to the session: loads, failures, policy
// decisions, permission requests, pop-ups and the ends of web processes become session reports
// and questions, and the session's verdicts are applied to the engine's decisions.
struct ViewReports {
    // Connects the window's view, after its load watch.
    static void connect(ViewSlot& slot, WebKitWebView* view);
    // Connects the window's kept view: its navigations and the end of its process.
    static void connect_kept(ViewSlot& slot, WebKitWebView* view);
};

} // namespace ws::gtk
