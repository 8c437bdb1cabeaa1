// One window of the WebKitGTK backend: a toplevel with the menu bar above one web view.
#pragma once

#include "core/platform.h"
#include "gtk/engine_guards.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_diagnostics.h"
#include "gtk/gtk_responsiveness.h"
#include "gtk/gtk_transport.h"
#include "windowshell/window_description.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ws::gtk {

class GtkShell;

// Carries out what the session asks of one window, and tells it what the window's view did.
class WindowHost {
public:
    // Makes the window and its view; nothing is loaded until load() is called.
    WindowHost(GtkShell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    void load(const std::string& uri);
    void reload();
    // The session's view verbs (see core::SessionBackend).
    void open_own_view(const std::string& uri);
    void return_to_kept_view(const std::string& uri);
    void drop_kept_view();
    void stop_loading();
    void end_web_process();
    // Runs the script in the view's committed document now.
    Status evaluate_script(const std::string& script);
    // Hands an event to the page's document `document`; any other document drops it.
    void send_event(std::uint64_t document, const std::string& event_json);
    Result<nlohmann::json> query(core::WindowQuery query);
    Status change(core::WindowChange change, const core::WindowChangeArgs& args);
    // Ends the window without asking its page.
    void destroy();

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static gboolean decide_response(WindowHost& self, WebKitResponsePolicyDecision* decision);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean on_kept_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                          WebKitPolicyDecisionType, gpointer self);
    static void on_kept_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer self);
    // Makes a view with the window's settings, scripts and policies, beside `peer` in its web
    // process or, without one, in a process of its own, and connects it to the window.
    WebKitWebView* make_view(WebKitWebView* peer);
    // Connects a view to the window: its loads, its page's messages, its drops.
    void connect_view(WebKitWebView* view);
    // Takes the window's handlers, messages and drops off the view it is about to leave.
    void detach(WebKitWebView* view);
    // Puts `view` in the window where the old one was, at its size and with its focus.
    void place(WebKitWebView* view, std::pair<int, int> size, bool focused);
    // Keeps the view the window leaves out of the window and of the session, emptied, with its
    // navigations still judged.
    void keep(WebKitWebView* view);
    void apply_functions();
    void apply_size_limits();
    void apply_theme();
    // A page size limit as the window's outer size, the menu bar included.
    std::optional<std::pair<int, int>> outer_size(const std::optional<SizeLimit>& limit) const;
    double menu_height() const;

    GtkShell& m_shell;
    std::string m_label;
    GtkWindow* m_window = nullptr; // owned by GTK's list of toplevels
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    GPtr<WebKitUserContentManager> m_content;
    GPtr<WebKitSettings> m_settings;
    GPtr<WebKitWebsitePolicies> m_policies;
    DropGuard::FileReport m_file_drops;
    // The session decided to move the window out of its view, whose loads the window stopped
    // following; a load in the same view follows them again.
    bool m_view_left = false;
    // The shared view the window left for a view of its own, while it is kept.
    GPtr<WebKitWebView> m_kept;
    std::unique_ptr<PageTransport> m_transport;
    std::unique_ptr<LoadWatch> m_watch;
    std::unique_ptr<ResponsivenessWatch> m_responsiveness;
    std::unique_ptr<DropGuard> m_drops;
    bool m_destroyed = false;
    std::optional<SizeLimit> m_min_size; // page sizes, without the menu bar
    std::optional<SizeLimit> m_max_size;
    // The outer size last asked for, until the window has it.
    std::optional<std::pair<int, int>> m_asked_size;
    Theme m_theme;
    bool m_maximizable;
    bool m_minimizable;
    bool m_resizable;
    bool m_closable;
};

} // namespace ws::gtk
