#include "gtk/gtk_view_slot.h"

#include "gtk/engine_dialogs.h"
#include "gtk/toolkit_calls.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace ws::bridge {
extern const std::string_view page_script;
} // namespace ws::bridge

namespace ws::gtk {
namespace {

GPtr<WebKitUserContentManager> make_content_manager(const std::string& label) {
    auto content = adopt(webkit_user_content_manager_new());
    // Calls leave the page through the native object our web process extension gives each
    // top-level document; this script builds the page's API on it.
    std::string page = std::string(bridge::page_script) + "(" + nlohmann::json(label).dump() + ");";
    g_autoptr(WebKitUserScript) bridge_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), bridge_script);
    return content;
}

void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

ViewSlot::ViewSlot(ViewShell& shell, const WindowDescription& d) : m_shell(shell), m_label(d.label) {
    m_content = make_content_manager(m_label);
    m_settings = adopt(webkit_settings_new());
    webkit_settings_set_javascript_can_access_clipboard(m_settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings.get(), FALSE);
    shell.configure_developer_extras(m_settings.get());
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
}

ViewSlot::~ViewSlot() {
    // The views go with the window's widgets; only the kept one is the slot's own.
    drop_kept_view();
    if (m_shown && *m_shown)
        g_signal_handlers_disconnect_by_data(m_shown->get(), this);
}

void ViewSlot::place_in(GtkBox* box, GtkWindow* window) {
    m_box = box;
    m_window = window;
    add_view_to_box(box, m_view);
    m_drops = guard_drops(box, m_view, m_file_drops);
}

WebKitWebView* ViewSlot::make_view(WebKitWebView* peer) {
    auto* view = WEBKIT_WEB_VIEW(
        peer ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager",
                            m_content.get(), "settings", m_settings.get(), "website-policies",
                            m_policies.get(), nullptr)
             : m_shell.new_unrelated_view(m_content.get(), m_settings.get(), m_policies.get()));
    refuse_engine_dialogs(view);
    connect_view(view);
    return view;
}

void ViewSlot::connect_view(WebKitWebView* view) {
    // The load watch comes first on every view the window has (see LoadWatch).
    if (m_watch)
        m_watch->follow(view);
    else
        m_watch = std::make_unique<LoadWatch>(m_label, view);
    m_left = false;
    m_shown = std::make_unique<WeakPointer<WebKitWebView>>(view);
    m_transport = std::make_unique<PageTransport>(m_shell.session(), m_label, view);
    ViewReports::connect(*this, view);
    m_responsiveness = std::make_unique<ResponsivenessWatch>(view, [this](bool responsive) {
        m_shell.session().responsiveness_changed(m_label, responsive);
    });
    // The first view is guarded once it is in its box (place_in).
    if (m_box)
        m_drops = guard_drops(m_box, view, m_file_drops);
}

void ViewSlot::detach(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
    m_transport.reset();
    m_drops.reset();
    m_responsiveness.reset();
}

void ViewSlot::put(WebKitWebView* view, WebKitWebView* old) {
    int width = -1, height = -1;
    gtk_widget_get_size_request(GTK_WIDGET(old), &width, &height);
    const bool focused = view_has_focus(m_window, old);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    add_view_to_box(m_box, view);
    if (focused)
        gtk_widget_grab_focus(GTK_WIDGET(view));
}

void ViewSlot::load(const std::string& uri) {
    if (m_left) {
        detach(m_view);
        connect_view(m_view);
    }
    m_watch->load_requested(uri);
    webkit_web_view_load_uri(m_view, uri.c_str());
}

void ViewSlot::reload() {
    webkit_web_view_reload(m_view);
}

void ViewSlot::stop_loading() {
    webkit_web_view_stop_loading(m_view);
}

void ViewSlot::end_web_process() {
    webkit_web_view_terminate_web_process(m_view);
}

void ViewSlot::evaluate_script(const std::string& script) {
    run_script(m_view, script);
}

void ViewSlot::send_event(std::uint64_t document, const std::string& event_json) {
    m_transport->send_event(document, event_json);
}

void ViewSlot::leave() {
    m_watch->follow(nullptr);
    m_left = true;
}

void ViewSlot::open_own_view(const std::string& uri) {
    WebKitWebView* old = m_view;
    detach(old);
    m_view = make_view(nullptr);
    put(m_view, old);
    keep(old);
    // A kept view is followed still, from when it was made.
    m_shell.audio().watch(m_view, m_window);
    m_shell.sound().follow(m_view);
    load(uri);
}

void ViewSlot::return_to_kept_view(const std::string& uri) {
    WebKitWebView* old = m_view;
    detach(old);
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    m_view = m_kept.get();
    connect_view(m_view);
    put(m_view, old);
    // The box holds the kept view now. The view of its own goes, and its page with it.
    m_kept.reset();
    discard_view(m_box, old);
    // The page's way back replaces the empty document in the view's history, so that going back
    // from the service's page leads to the page before the trip and not to an empty window.
    m_watch->load_requested(uri);
    run_script(m_view, "location.replace(" + nlohmann::json(uri).dump() + ");");
}

void ViewSlot::open_fresh_view(const std::string& uri, WebKitWebView* peer) {
    WebKitWebView* old = m_view;
    detach(old);
    m_view = make_view(peer);
    put(m_view, old);
    // The old view goes with its page, and with it whatever that page kept doing to its loads.
    discard_view(m_box, old);
    m_shell.audio().watch(m_view, m_window);
    m_shell.sound().follow(m_view);
    load(uri);
}

void ViewSlot::keep(WebKitWebView* view) {
    // The page's session storage lives with the view, so a sign-in that goes through another
    // site finds its state again when the window comes back. Its document is replaced by an
    // empty one, so nothing of the page keeps running; with the window's other handlers gone,
    // nothing it does reaches the session. Its navigations are judged from before it is emptied
    // for as long as it is kept, since it may come back into the window.
    m_kept = retain(view);
    remove_view_from_box(m_box, view);
    ViewReports::connect_kept(*this, view);
    webkit_web_view_load_uri(view, "about:blank");
}

void ViewSlot::drop_kept_view() {
    if (!m_kept)
        return;
    g_signal_handlers_disconnect_by_data(m_kept.get(), this);
    discard_view(m_box, m_kept.get());
    m_kept.reset();
}

} // namespace ws::gtk
