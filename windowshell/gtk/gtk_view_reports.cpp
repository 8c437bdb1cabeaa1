#include "gtk/gtk_view_slot.h"

#include <libsoup/soup.h>

#include <optional>
#include <string_view>

namespace ws::gtk {
namespace {

core::Session& session_of(gpointer slot) {
    return static_cast<ViewSlot*>(slot)->shell().session();
}
const std::string& label_of(gpointer slot) {
    return static_cast<ViewSlot*>(slot)->label();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer slot) {
    if (event == WEBKIT_LOAD_FINISHED) {
        session_of(slot).load_finished(label_of(slot));
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    // The view's address at this moment is the address of the load that committed; at any other
    // moment it may be that of a load still under way, or of one that was refused or failed.
    const char* uri = webkit_web_view_get_uri(view);
    session_of(slot).committed(label_of(slot), uri ? uri : "");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer slot) {
    const bool replaced =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    // The loads a window's destruction cuts short are its own end, not the page's.
    if (!static_cast<ViewSlot*>(slot)->closing())
        session_of(slot).load_failed(label_of(slot),
                                     replaced ? core::LoadEnd::replaced : core::LoadEnd::failed);
    // Every failed load of a window ends here (the load watch, connected first, has logged it),
    // and the engine's error page is never shown: it would be a document at the address that
    // could not be reached, with the bridge in it. A load that failed before it committed leaves
    // the window's document as it was; one that failed after has its document, at its own
    // address, as far as it got. A window whose first load failed has no document, and the next
    // script handed to it loads its address afresh.
    return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Pages get native capabilities through the bridge only.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// What of the page has come so far: a first document still loading is given its time as long as
// it makes progress.
void on_load_progress(WebKitWebView*, GParamSpec*, gpointer slot) {
    session_of(slot).load_progressed(label_of(slot));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer slot) {
    session_of(slot).page_crashed(label_of(slot));
}

const char* navigation_target(WebKitPolicyDecision* decision, WebKitNavigationAction** action) {
    *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(*action));
}

gboolean decide_response(ViewSlot& slot, WebKitResponsePolicyDecision* decision) {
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
        .engine_shows_type =
            webkit_response_policy_decision_is_mime_type_supported(decision) != FALSE,
        .main_frame =
            webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE,
        .method = method ? method : "",
    };
    switch (slot.shell().session().judge_response(slot.label(), facts)) {
    case core::ResponseVerdict::show:
    case core::ResponseVerdict::stay_for_post:
        return FALSE;
    case core::ResponseVerdict::refuse_download:
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return TRUE;
    case core::ResponseVerdict::own_view:
    case core::ResponseVerdict::back_to_kept_view:
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        slot.leave();
        return TRUE;
    }
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& slot = *static_cast<ViewSlot*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return decide_response(slot, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = nullptr;
    const char* uri = navigation_target(decision, &action);
    const auto kind = webkit_navigation_action_is_redirect(action) ? core::NavigationKind::redirect
                                                                   : core::NavigationKind::direct;
    if (uri && !slot.shell().session().may_navigate(slot.label(), uri, kind)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_kept_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer slot) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    WebKitNavigationAction* action = nullptr;
    const char* uri = navigation_target(decision, &action);
    if (!uri || !session_of(slot).may_navigate_kept_view(label_of(slot), uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_kept_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer slot) {
    session_of(slot).kept_view_ended(label_of(slot));
}

} // namespace

void ViewReports::connect(ViewSlot& slot, WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &slot);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &slot);
    g_signal_connect(view, "notify::estimated-load-progress", G_CALLBACK(on_load_progress), &slot);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), &slot);
    g_signal_connect(view, "print", G_CALLBACK(on_print), &slot);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &slot);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &slot);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &slot);
}

void ViewReports::connect_kept(ViewSlot& slot, WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_kept_decide_policy), &slot);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_kept_terminated), &slot);
}

} // namespace ws::gtk
