#include "gtk4/gtk4_window.h"

#include "gtk4/gtk4_menu.h"
#include "gtk4/gtk4_shell.h"
#include "gtk4/gtk4_toplevel.h"

#include <libsoup/soup.h>

#include <string_view>
#include <utility>

namespace ws::bridge {
extern const std::string_view page_script;
} // namespace ws::bridge

namespace ws::gtk4 {
namespace {

using gtk::adopt;
using gtk::GPtr;
using gtk::retain;
using nlohmann::json;

GPtr<WebKitUserContentManager> make_content_manager(const std::string& label) {
    auto content = adopt(webkit_user_content_manager_new());
    // Calls leave the page through the native object our web process extension gives each
    // top-level document; this script builds the page's API on it.
    std::string page = std::string(bridge::page_script) + "(" + json(label).dump() + ");";
    g_autoptr(WebKitUserScript) bridge_script = webkit_user_script_new(
        page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), bridge_script);
    return content;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Pages get native capabilities through the bridge only.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

} // namespace

WindowHost::WindowHost(Gtk4Shell& shell, const WindowDescription& d)
    : m_shell(shell), m_label(d.label), m_theme(d.theme), m_always_on_top(d.always_on_top),
      m_skip_taskbar(d.skip_taskbar), m_maximizable(d.maximizable), m_minimizable(d.minimizable),
      m_resizable(d.resizable), m_closable(d.closable) {
    m_content = make_content_manager(m_label);

    m_settings = adopt(webkit_settings_new());
    webkit_settings_set_javascript_can_access_clipboard(m_settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(m_settings.get(), FALSE);
    // A page brought back from the back-forward cache would come back without a new window
    // object, so without a document announcement: every document is loaded afresh instead.
    webkit_settings_set_enable_page_cache(m_settings.get(), FALSE);
    if (d.user_agent)
        webkit_settings_set_user_agent(m_settings.get(), d.user_agent->c_str());
    if (shell.paints_in_software())
        webkit_settings_set_hardware_acceleration_policy(m_settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    m_policies = gtk::autoplay_policies();
    if (d.file_drop_enabled) {
        m_file_drops = [this](std::vector<std::string> paths) {
            m_shell.session().files_dropped(m_label, paths);
        };
    }
    m_window = GTK_WINDOW(gtk_window_new());
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A new window's view joins the web process the session names, as on GTK 3.
    m_view = make_view(shell.view_to_join());
    if (const auto& menu = shell.builder().app_menu()) {
        m_menu_bar = build_menu_bar(*menu, m_window, shell.record().identity,
                                    [&shell] { shell.quit(); });
        gtk_box_append(GTK_BOX(m_box), m_menu_bar);
    }
    gtk_widget_set_hexpand(GTK_WIDGET(m_view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(m_view), TRUE);
    gtk_box_append(GTK_BOX(m_box), GTK_WIDGET(m_view));
    gtk_window_set_child(m_window, m_box);

    gtk_window_set_title(m_window, d.title.c_str());
    gtk_window_set_decorated(m_window, d.decorations);
    gtk_window_set_deletable(m_window, d.closable);

    // Sizes are the page's: the menu bar comes on top of them.
    const double bar = menu_height();
    gtk_window_set_default_size(m_window, static_cast<int>(d.width),
                                static_cast<int>(d.height + bar));
    m_min_size = min_size_of(d);
    m_max_size = max_size_of(d);
    apply_size_limits();
    gtk_window_set_resizable(m_window, d.resizable);
    if (!d.resizable) {
        // A fixed window keeps exactly the size it was given.
        gtk_widget_set_size_request(GTK_WIDGET(m_view), static_cast<int>(d.width),
                                    static_cast<int>(d.height));
    }
    if (d.center)
        m_center_on_map = true;
    else if (auto at = position_of(d))
        m_position = std::pair{static_cast<int>(at->x), static_cast<int>(at->y)};
    if (d.maximized)
        gtk_window_maximize(m_window);
    if (d.fullscreen)
        gtk_window_fullscreen(m_window);

    keep_toolkit_inspector_off(m_window);
    g_signal_connect(m_window, "close-request", G_CALLBACK(on_close_request), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "map", G_CALLBACK(on_mapped), this);

    // The native window exists from the start, shown or not.
    gtk_widget_realize(GTK_WIDGET(m_window));
    apply_window_manager_state();
    place();
    shell.audio().watch(m_view, m_window);
    shell.sound().follow(m_view);
    if (d.visible)
        gtk_window_present(m_window);
}

WindowHost::~WindowHost() {
    if (!m_destroyed)
        destroy();
}

WebKitWebView* WindowHost::make_view(WebKitWebView* peer) {
    auto* view = WEBKIT_WEB_VIEW(
        peer ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager",
                            m_content.get(), "settings", m_settings.get(), "website-policies",
                            m_policies.get(), nullptr)
             : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_shell.web_context(),
                            "network-session", m_shell.network_session(),
                            "user-content-manager", m_content.get(), "settings",
                            m_settings.get(), "website-policies", m_policies.get(), nullptr));
    gtk::refuse_engine_dialogs(view);
    connect_view(view);
    return view;
}

void WindowHost::connect_view(WebKitWebView* view) {
    // The load watch comes first on every view the window has (see LoadWatch).
    if (m_watch)
        m_watch->follow(view);
    else
        m_watch = std::make_unique<gtk::LoadWatch>(m_label, view);
    m_view_left = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    // What of the page has come so far: a first document still loading is given its time as long
    // as it makes progress.
    g_signal_connect(view, "notify::estimated-load-progress",
                     G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<WindowHost*>(data);
                         self->m_shell.session().load_progressed(self->m_label);
                     }),
                     this);
    m_transport = std::make_unique<gtk::PageTransport>(m_shell.session(), m_label, view);
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(refuse_print), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    m_responsiveness = std::make_unique<gtk::ResponsivenessWatch>(view, [this](bool responsive) {
        m_shell.session().responsiveness_changed(m_label, responsive);
    });
    m_drops = std::make_unique<DropGuard>(m_box, view, m_file_drops);
}

void WindowHost::detach(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
    m_transport.reset();
    m_responsiveness.reset();
    m_drops.reset();
}

void WindowHost::put(WebKitWebView* view, std::pair<int, int> size, bool focused) {
    gtk_widget_set_size_request(GTK_WIDGET(view), size.first, size.second);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_box_append(GTK_BOX(m_box), GTK_WIDGET(view));
    if (focused)
        gtk_widget_grab_focus(GTK_WIDGET(view));
}

void WindowHost::open_own_view(const std::string& uri) {
    WebKitWebView* old = m_view;
    detach(old);
    std::pair<int, int> size{-1, -1};
    gtk_widget_get_size_request(GTK_WIDGET(old), &size.first, &size.second);
    const bool focused = gtk_widget_has_focus(GTK_WIDGET(old));
    m_view = make_view(nullptr);
    keep(old);
    put(m_view, size, focused);
    // A kept view is followed still, from when it was made.
    m_shell.audio().watch(m_view, m_window);
    m_shell.sound().follow(m_view);
    load(uri);
}

void WindowHost::return_to_kept_view(const std::string& uri) {
    WebKitWebView* old = m_view;
    detach(old);
    std::pair<int, int> size{-1, -1};
    gtk_widget_get_size_request(GTK_WIDGET(old), &size.first, &size.second);
    const bool focused = gtk_widget_has_focus(GTK_WIDGET(old));
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    m_view = m_kept.get();
    connect_view(m_view);
    // The view of its own goes with its page: the box held its only reference. The kept view's
    // reference is the box's once it is in it.
    gtk_box_remove(GTK_BOX(m_box), GTK_WIDGET(old));
    put(m_view, size, focused);
    m_kept.reset();
    // The page's way back replaces the empty document in the view's history, so that going back
    // from the service's page leads to the page before the trip and not to an empty window.
    m_watch->load_requested(uri);
    const std::string script = "location.replace(" + json(uri).dump() + ");";
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowHost::keep(WebKitWebView* view) {
    // As on GTK 3: the page's session storage lives with the view; its document is replaced by
    // an empty one, and its navigations are judged for as long as it is kept.
    m_kept = retain(view);
    gtk_box_remove(GTK_BOX(m_box), GTK_WIDGET(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_kept_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_kept_terminated), this);
    webkit_web_view_load_uri(view, "about:blank");
}

void WindowHost::drop_kept_view() {
    if (!m_kept)
        return;
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    m_kept.reset();
}

gboolean WindowHost::on_kept_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* self = static_cast<WindowHost*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !self->m_shell.session().may_navigate_kept_view(self->m_label, uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void WindowHost::on_kept_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_shell.session().kept_view_ended(self->m_label);
}

void WindowHost::load(const std::string& uri) {
    if (m_view_left) {
        // The window stays in the view it was to leave (its kept view ended on the way).
        detach(m_view);
        connect_view(m_view);
    }
    m_watch->load_requested(uri);
    webkit_web_view_load_uri(m_view, uri.c_str());
}

void WindowHost::reload() { webkit_web_view_reload(m_view); }

void WindowHost::stop_loading() { webkit_web_view_stop_loading(m_view); }

void WindowHost::end_web_process() { webkit_web_view_terminate_web_process(m_view); }

Status WindowHost::evaluate_script(const std::string& script) {
    if (m_destroyed)
        return error("the window is closing");
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

void WindowHost::send_event(std::uint64_t document, const std::string& event_json) {
    m_transport->send_event(document, event_json);
}

void WindowHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    if (event == WEBKIT_LOAD_FINISHED) {
        self->m_shell.session().load_finished(self->m_label);
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    // The view's address at this moment is the address of the load that committed.
    const char* uri = webkit_web_view_get_uri(view);
    self->m_shell.session().committed(self->m_label, uri ? uri : "");
}

gboolean WindowHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                    gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    if (!self->m_destroyed) {
        const bool replaced =
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        self->m_shell.session().load_failed(self->m_label,
                                            replaced ? core::LoadEnd::replaced : core::LoadEnd::failed);
    }
    // The engine's error page is never shown (see the GTK 3 window).
    return TRUE;
}

gboolean WindowHost::on_close_request(GtkWindow*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    return self->m_shell.session().close_requested(self->m_label) ? TRUE : FALSE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_destroyed = true;
    self->drop_kept_view();
    self->m_shell.window_destroyed(self->m_label);
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return decide_response(*static_cast<WindowHost*>(data),
                               WEBKIT_RESPONSE_POLICY_DECISION(decision));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto* self = static_cast<WindowHost*>(data);
    const auto kind = webkit_navigation_action_is_redirect(action) ? core::NavigationKind::redirect
                                                                   : core::NavigationKind::direct;
    if (uri && !self->m_shell.session().may_navigate(self->m_label, uri, kind)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean WindowHost::decide_response(WindowHost& self, WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition =
        headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const char* uri = webkit_uri_response_get_uri(response);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    const core::ResponseFacts facts{
        .address = uri ? uri : "",
        .status = webkit_uri_response_get_status_code(response),
        .content_disposition =
            disposition ? std::optional<std::string_view>(disposition) : std::nullopt,
        .engine_shows_type = webkit_response_policy_decision_is_mime_type_supported(decision) != FALSE,
        .main_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE,
        .method = method ? method : "",
    };
    switch (self.m_shell.session().judge_response(self.m_label, facts)) {
    case core::ResponseVerdict::show:
    case core::ResponseVerdict::stay_for_post:
        return FALSE;
    case core::ResponseVerdict::refuse_download:
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return TRUE;
    case core::ResponseVerdict::own_view:
    case core::ResponseVerdict::back_to_kept_view:
        // The refused load ends in this view as a failure of the engine's policy, which is no
        // failure of the window's: the watch leaves the view now, as the session does.
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        self.m_watch->follow(nullptr);
        self.m_view_left = true;
        return TRUE;
    }
    return FALSE;
}

void WindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                           gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_shell.session().page_crashed(self->m_label);
}

void WindowHost::destroy() {
    if (m_destroyed)
        return;
    m_destroyed = true;
    gtk_window_destroy(m_window);
}

} // namespace ws::gtk4
