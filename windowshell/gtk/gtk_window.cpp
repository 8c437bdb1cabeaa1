#include "gtk/gtk_menu.h"
#include "gtk/gtk_shell.h"
#include "gtk/gtk_window.h"
#include "gtk/gtk_x11.h"

#include "core/log.h"
#include "core/url.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <string_view>

namespace ws::bridge {
extern const std::string_view page_script;
} // namespace ws::bridge

namespace ws::gtk {
namespace {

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

json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }
json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }

json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    return json{{"name", model ? json(model) : json(nullptr)},
                {"size", size_json(area.width, area.height)},
                {"position", position_json(area.x, area.y)},
                {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

} // namespace

WindowHost::WindowHost(GtkShell& shell, const WindowDescription& d)
    : m_shell(shell), m_label(d.label), m_theme(d.theme), m_maximizable(d.maximizable),
      m_minimizable(d.minimizable), m_resizable(d.resizable), m_closable(d.closable) {
    m_content = make_content_manager(m_label);

    m_settings = adopt(webkit_settings_new());
    webkit_settings_set_javascript_can_access_clipboard(m_settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings.get(), FALSE);
    developer_tools::configure(m_settings.get());
    // A page brought back from the back-forward cache would come back without a new window
    // object, so without a document announcement: every document is loaded afresh instead.
    webkit_settings_set_enable_page_cache(m_settings.get(), FALSE);
    if (d.user_agent)
        webkit_settings_set_user_agent(m_settings.get(), d.user_agent->c_str());
    if (shell.paints_in_software())
        webkit_settings_set_hardware_acceleration_policy(m_settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    m_policies = autoplay_policies();
    if (d.file_drop_enabled) {
        m_file_drops = [this](std::vector<std::string> paths) {
            m_shell.session().files_dropped(m_label, paths);
        };
    }

    // Every window after the first joins an open window's web process, as the session says: a
    // second process would hold another copy of the engine's heaps and caches, most of what a
    // window costs. Each view keeps its own settings and scripts; a related view takes its web
    // context from its peer. The engine also gives a page that asks for an opener policy a
    // process of its own.
    m_view = make_view(shell.view_to_join());

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (const auto& menu = shell.builder().app_menu()) {
        m_menu_bar = build_menu_bar(*menu, m_window, shell.record().identity);
        gtk_box_pack_start(GTK_BOX(box), m_menu_bar, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(box);
    m_box = box;

    gtk_window_set_title(m_window, d.title.c_str());
    gtk_window_set_decorated(m_window, d.decorations);
    gtk_window_set_deletable(m_window, d.closable);
    gtk_window_set_keep_above(m_window, d.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window, d.skip_taskbar);
    gtk_window_set_accept_focus(m_window, TRUE);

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
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    else if (auto at = position_of(d))
        gtk_window_move(m_window, static_cast<int>(at->x), static_cast<int>(at->y));
    if (d.maximized)
        gtk_window_maximize(m_window);
    if (d.fullscreen)
        gtk_window_fullscreen(m_window);

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    developer_tools::attach(m_window);

    // The native window exists from the start, shown or not.
    gtk_widget_realize(GTK_WIDGET(m_window));
    apply_functions();
    apply_theme();
    shell.audio().watch(m_view, m_window);
    shell.sound().follow(m_view);
    if (d.visible)
        gtk_widget_show(GTK_WIDGET(m_window));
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
                            "user-content-manager", m_content.get(), "settings",
                            m_settings.get(), "website-policies", m_policies.get(), nullptr));
    refuse_engine_dialogs(view);
    connect_view(view);
    return view;
}

void WindowHost::connect_view(WebKitWebView* view) {
    // The load watch comes first on every view the window has (see LoadWatch).
    if (m_watch)
        m_watch->follow(view);
    else
        m_watch = std::make_unique<LoadWatch>(m_label, view);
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
    m_transport = std::make_unique<PageTransport>(m_shell.session(), m_label, view);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "print", G_CALLBACK(on_print), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    m_responsiveness = std::make_unique<ResponsivenessWatch>(view, [this](bool responsive) {
        m_shell.session().responsiveness_changed(m_label, responsive);
    });
    m_drops = std::make_unique<DropGuard>(view, m_file_drops);
}

void WindowHost::detach(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
    m_transport.reset();
    m_drops.reset();
    m_responsiveness.reset();
}

void WindowHost::place(WebKitWebView* view, std::pair<int, int> size, bool focused) {
    gtk_widget_set_size_request(GTK_WIDGET(view), size.first, size.second);
    gtk_box_pack_start(GTK_BOX(m_box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view));
    if (focused)
        gtk_widget_grab_focus(GTK_WIDGET(view));
}

void WindowHost::open_own_view(const std::string& uri) {
    WebKitWebView* old = m_view;
    detach(old);
    std::pair<int, int> size{-1, -1};
    gtk_widget_get_size_request(GTK_WIDGET(old), &size.first, &size.second);
    const bool focused = gtk_window_get_focus(m_window) == GTK_WIDGET(old);
    m_view = make_view(nullptr);
    keep(old);
    place(m_view, size, focused);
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
    const bool focused = gtk_window_get_focus(m_window) == GTK_WIDGET(old);
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    m_view = m_kept.release();
    connect_view(m_view);
    // The view of its own goes, and its page with it. The kept view's reference is the box's
    // once it is packed.
    gtk_widget_destroy(GTK_WIDGET(old));
    place(m_view, size, focused);
    g_object_unref(m_view);
    // The page's way back replaces the empty document in the view's history, so that going back
    // from the service's page leads to the page before the trip and not to an empty window.
    m_watch->load_requested(uri);
    const std::string script = "location.replace(" + json(uri).dump() + ");";
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowHost::keep(WebKitWebView* view) {
    // The page's session storage lives with the view, so a sign-in that goes through another
    // site finds its state again when the window comes back. Its document is replaced by an
    // empty one, so nothing of the page keeps running; with the window's other handlers gone,
    // nothing it does reaches the session. Its navigations are judged from before it is emptied
    // for as long as it is kept, since it may come back into the window.
    m_kept = retain(view);
    gtk_container_remove(GTK_CONTAINER(m_box), GTK_WIDGET(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_kept_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_kept_terminated), this);
    webkit_web_view_load_uri(view, "about:blank");
}

void WindowHost::drop_kept_view() {
    if (!m_kept)
        return;
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    gtk_widget_destroy(GTK_WIDGET(m_kept.get()));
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

double WindowHost::menu_height() const {
    if (!m_menu_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(m_menu_bar, &minimum, &natural);
    return natural;
}

std::optional<std::pair<int, int>> WindowHost::outer_size(
    const std::optional<SizeLimit>& limit) const {
    if (!limit)
        return std::nullopt;
    return std::pair{static_cast<int>(limit->width), static_cast<int>(limit->height + menu_height())};
}

void WindowHost::apply_size_limits() {
    // The toolkit takes both limits in one call, so every change sets both again.
    GdkGeometry hints{};
    int mask = 0;
    if (auto min = outer_size(m_min_size)) {
        std::tie(hints.min_width, hints.min_height) = *min;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (auto max = outer_size(m_max_size)) {
        std::tie(hints.max_width, hints.max_height) = *max;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void WindowHost::apply_theme() {
    // GTK 3 draws all of a program's windows in one variant of the desktop's theme, and WebKit
    // takes the pages' colour scheme from the same desktop setting; neither has a choice per
    // window. What a window can choose is the variant the window manager draws its frame and
    // title bar in, which it reads from the window's theme variant property. GTK writes that
    // property itself whenever it maps a window, so ours is written again after each map.
    if (m_theme == Theme::none)
        return;
    auto apply = +[](GtkWidget* widget, gpointer data) {
        const auto theme = static_cast<Theme>(GPOINTER_TO_INT(data));
        set_theme_variant(GTK_WINDOW(widget),
                          theme == Theme::dark ? ThemeVariant::dark : ThemeVariant::standard);
    };
    apply(GTK_WIDGET(m_window), GINT_TO_POINTER(static_cast<int>(m_theme)));
    g_signal_connect_after(m_window, "map", G_CALLBACK(apply),
                           GINT_TO_POINTER(static_cast<int>(m_theme)));
}

void WindowHost::apply_functions() {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!native)
        return;
    int functions = GDK_FUNC_MOVE;
    if (m_resizable)
        functions |= GDK_FUNC_RESIZE;
    if (m_minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (m_maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    if (m_closable)
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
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
    // The view's address at this moment is the address of the load that committed; at any other
    // moment it may be that of a load still under way, or of one that was refused or failed.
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
    // Every failed load of a window ends here (the load watch, connected first, has logged it),
    // and the engine's error page is never shown: it would be a document at the address that
    // could not be reached, with the bridge in it. A load that failed before it committed leaves
    // the window's document as it was; one that failed after has its document, at its own
    // address, as far as it got. A window whose first load failed has no document, and the next
    // script handed to it loads its address afresh.
    return TRUE;
}

gboolean WindowHost::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    if (self->m_asked_size && *self->m_asked_size == std::pair{event->width, event->height})
        self->m_asked_size.reset();
    return FALSE;
}

gboolean WindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    return self->m_shell.session().close_requested(self->m_label) ? TRUE : FALSE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_destroyed = true;
    self->drop_kept_view();
    self->m_shell.window_destroyed(self->m_label);
}

gboolean WindowHost::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Pages get native capabilities through the bridge only.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean WindowHost::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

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

GtkWidget* WindowHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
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
    gtk_widget_destroy(GTK_WIDGET(m_window));
}

Result<json> WindowHost::query(core::WindowQuery query) {
    using Q = core::WindowQuery;
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkWindow* native = gtk_widget_get_window(widget);
    GdkWindowState state = native ? gdk_window_get_state(native) : GdkWindowState(0);
    switch (query) {
    case Q::scale_factor:
        return json(gtk_widget_get_scale_factor(widget));
    case Q::inner_position: {
        int x = 0, y = 0;
        if (GdkWindow* view_native = gtk_widget_get_window(GTK_WIDGET(m_view))) {
            gdk_window_get_origin(view_native, &x, &y);
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(m_view), &a);
            if (view_native == native) {
                x += a.x;
                y += a.y;
            }
        }
        return position_json(x, y);
    }
    case Q::outer_position: {
        int x = 0, y = 0;
        if (native)
            gdk_window_get_root_origin(native, &x, &y);
        return position_json(x, y);
    }
    case Q::inner_size: {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(m_view), &a);
        return size_json(a.width, a.height);
    }
    case Q::outer_size: {
        if (native) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(native, &frame);
            return size_json(frame.width, frame.height);
        }
        int w = 0, h = 0;
        gtk_window_get_size(m_window, &w, &h);
        return size_json(w, h);
    }
    case Q::is_fullscreen:
        return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    case Q::is_minimized:
        return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    case Q::is_maximized:
        return json(gtk_window_is_maximized(m_window) != FALSE);
    case Q::is_focused:
        return json(gtk_window_is_active(m_window) != FALSE);
    case Q::is_decorated:
        return json(gtk_window_get_decorated(m_window) != FALSE);
    case Q::is_resizable:
        return json(gtk_window_get_resizable(m_window) != FALSE);
    case Q::is_maximizable:
        return json(m_maximizable);
    case Q::is_minimizable:
        return json(m_minimizable);
    case Q::is_closable:
        return json(gtk_window_get_deletable(m_window) != FALSE);
    case Q::is_visible:
        return json(gtk_widget_get_visible(widget) != FALSE);
    case Q::title: {
        const char* title = gtk_window_get_title(m_window);
        return json(title ? title : "");
    }
    case Q::current_monitor: {
        GdkDisplay* display = gtk_widget_get_display(widget);
        return native ? monitor_json(gdk_display_get_monitor_at_window(display, native))
                      : monitor_json(gdk_display_get_primary_monitor(display));
    }
    case Q::primary_monitor: {
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        if (!primary && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        return monitor_json(primary);
    }
    case Q::available_monitors: {
        GdkDisplay* display = gtk_widget_get_display(widget);
        json all = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return all;
    }
    case Q::theme: {
        if (m_theme != Theme::none)
            return json(m_theme == Theme::dark ? "dark" : "light");
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return json(dark ? "dark" : "light");
    }
    }
    return error("unknown window query");
}

Status WindowHost::change(core::WindowChange change, const core::WindowChangeArgs& args) {
    using C = core::WindowChange;
    GtkWidget* widget = GTK_WIDGET(m_window);
    const double bar = menu_height();
    switch (change) {
    case C::center: {
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* native = gtk_widget_get_window(widget);
        GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native)
                                     : gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return error("no monitor to centre the window on");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // A size asked for a moment ago may not have reached the window yet; the window is
        // centred at the size it is about to have.
        int w = 0, h = 0;
        gtk_window_get_size(m_window, &w, &h);
        if (m_asked_size)
            std::tie(w, h) = *m_asked_size;
        gtk_window_move(m_window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
        return {};
    }
    case C::request_user_attention:
        gtk_window_set_urgency_hint(m_window, args.attention_type.has_value());
        return {};
    case C::set_resizable:
        m_resizable = args.flag;
        gtk_window_set_resizable(m_window, args.flag);
        apply_functions();
        return {};
    case C::set_maximizable:
        m_maximizable = args.flag;
        apply_functions();
        return {};
    case C::set_minimizable:
        m_minimizable = args.flag;
        apply_functions();
        return {};
    case C::set_closable:
        m_closable = args.flag;
        gtk_window_set_deletable(m_window, args.flag);
        apply_functions();
        return {};
    case C::set_title:
        gtk_window_set_title(m_window, args.text.c_str());
        return {};
    case C::maximize:
        gtk_window_maximize(m_window);
        return {};
    case C::unmaximize:
        gtk_window_unmaximize(m_window);
        return {};
    case C::toggle_maximize:
    case C::internal_toggle_maximize:
        if (gtk_window_is_maximized(m_window))
            gtk_window_unmaximize(m_window);
        else
            gtk_window_maximize(m_window);
        return {};
    case C::minimize:
        gtk_window_iconify(m_window);
        return {};
    case C::unminimize:
        gtk_window_deiconify(m_window);
        return {};
    case C::show:
        gtk_widget_show(widget);
        gtk_window_present(m_window);
        return {};
    case C::hide:
        gtk_widget_hide(widget);
        return {};
    case C::close:
        destroy();
        return {};
    case C::set_decorations:
        gtk_window_set_decorated(m_window, args.flag);
        return {};
    case C::set_always_on_top:
        gtk_window_set_keep_above(m_window, args.flag);
        return {};
    case C::set_size:
        if (!args.width || !args.height)
            return error("a size needs a width and a height");
    {
        int w = static_cast<int>(*args.width);
        int h = static_cast<int>(*args.height + bar);
        // The toolkit holds a resize to the window's limits.
        if (auto min = outer_size(m_min_size)) {
            w = std::max(w, min->first);
            h = std::max(h, min->second);
        }
        if (auto max = outer_size(m_max_size)) {
            w = std::min(w, max->first);
            h = std::min(h, max->second);
        }
        gtk_window_resize(m_window, w, h);
        m_asked_size = std::pair{w, h};
        return {};
    }
    case C::set_min_size:
    case C::set_max_size: {
        std::optional<SizeLimit> limit;
        if (args.width && args.height)
            limit = SizeLimit{*args.width, *args.height};
        (change == C::set_min_size ? m_min_size : m_max_size) = limit;
        apply_size_limits();
        return {};
    }
    case C::set_position:
        if (!args.x || !args.y)
            return error("a position needs x and y");
        gtk_window_move(m_window, static_cast<int>(*args.x), static_cast<int>(*args.y));
        return {};
    case C::set_fullscreen:
        if (args.flag)
            gtk_window_fullscreen(m_window);
        else
            gtk_window_unfullscreen(m_window);
        return {};
    case C::set_focus:
        present_window(m_window);
        return {};
    case C::set_icon:
        // Windows take the application's icon from the desktop entry; a per-window icon from
        // a page is accepted and has no visible effect here.
        return {};
    case C::set_skip_taskbar:
        gtk_window_set_skip_taskbar_hint(m_window, args.flag);
        return {};
    }
    return error("unknown window change");
}

} // namespace ws::gtk
