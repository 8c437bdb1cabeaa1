// The floor the client is measured against: plain GTK and WebKitGTK doing what its start does.
//
//   ritmo_bench_baseline            the 300 x 300 loader window alone
//   ritmo_bench_baseline player     the loader window, plus a hidden player window on the player
//                                   address, probed and shown the way the loader controller does
//
// The loader page is the client's own (loader.html and main.js as the build packs them), served
// from memory under a custom scheme. Every page can post to a raw script message handler with a
// reply, directly in its own world and through a relay in an isolated world, so that a page can
// time the bare round trip beside the client's bridge. On stdout the program writes one line per
// mark, on the loader page's own clock in milliseconds since the epoch: `loader-origin <ms>`, the
// start of its navigation, and `loader-load <ms>`, its load event.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench {
extern const std::string_view loader_html;
extern const std::string_view main_js;
} // namespace bench

namespace {

constexpr const char* asset_scheme = "bench";
constexpr const char* loader_address = "bench://localhost/loader.html";
constexpr const char* relay_world = "benchrelay";
constexpr const char* raw_handler = "raw";
constexpr const char* relayed_handler = "relayed";

// The relay carries a page's call through DOM events into a world of its own and posts it from
// there, adding the document's address, which is what the client's bridge does on every call.
// Answers go back the same way.
constexpr const char* relay_script = R"JS((function () {
  const handler = window.webkit.messageHandlers.relayed;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const answer = (id, text) => doc.dispatchEvent(new CustomEvent('benchrelay:answer', { detail: id + ':' + text }));
  doc.addEventListener('benchrelay:call', (event) => {
    const detail = event.detail;
    const sep = detail.indexOf(':');
    const id = detail.slice(0, sep);
    post([location.href, detail.slice(sep + 1)]).then((reply) => answer(id, String(reply)),
                                                     (err) => answer(id, JSON.stringify({ ok: false, error: String(err) })));
  });
})();)JS";

// What the relayed handler answers every call with: the client's reply for a call without a
// result.
constexpr const char* relayed_answer = R"({"ok":true,"value":null})";

// The loader controller's player-window schedule: first check 100 ms after the window exists,
// then one every 3000 ms until the page reports ready.
constexpr guint first_check_ms = 100;
constexpr guint check_interval_ms = 3000;
constexpr const char* readiness_probe = "RitlenPlayer.isInitialized()";

// Two marks on the page's own clock: the start of its navigation and its load event.
constexpr const char* loader_marks =
    "'loader-origin ' + performance.timeOrigin.toFixed(3) + '\\nloader-load ' + "
    "(performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventStart)"
    ".toFixed(3)";

enum class Mode { loader_only, with_player };
enum class ScriptKind { plain, readiness_probe };

struct HeldScript {
    std::string text;
    ScriptKind kind;
};

struct Baseline;

// One window with its one web view.
struct Pane {
    Baseline* owner = nullptr;
    GtkWidget* window = nullptr; // owned by GTK's list of toplevels
    WebKitWebView* view = nullptr;
    bool committed = false;
    // Scripts handed over before the first load committed run once it has, in order.
    std::vector<HeldScript> held;
};

struct Baseline {
    Mode mode = Mode::loader_only;
    // The player's view is made as a related view of the loader's, to share its web process.
    bool related_player = false;
    // Every view paints without GL compositing, as the client's do where the GL is software.
    bool software_paint = false;
    std::string player_address;
    WebKitWebContext* context = nullptr;
    Pane loader;
    Pane player;
    bool player_requested = false;
    bool player_ready = false;
};

void on_probe_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* baseline = static_cast<Baseline*>(data);
    g_autoptr(GError) failure = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &failure);
    // A page that does not define the player object yet fails the probe; the next check repeats
    // it, as in the client.
    if (!value || !jsc_value_is_boolean(value))
        return;
    baseline->player_ready = jsc_value_to_boolean(value);
    if (baseline->player_ready) {
        gtk_widget_show(baseline->player.window);
        gtk_window_present(GTK_WINDOW(baseline->player.window));
        gtk_widget_hide(baseline->loader.window);
    }
}

void run_script(Pane& pane, std::string text, ScriptKind kind) {
    if (!pane.committed) {
        pane.held.push_back(HeldScript{std::move(text), kind});
        return;
    }
    GAsyncReadyCallback done = kind == ScriptKind::readiness_probe ? on_probe_result : nullptr;
    webkit_web_view_evaluate_javascript(pane.view, text.data(), static_cast<gssize>(text.size()),
                                        nullptr, nullptr, nullptr, done, pane.owner);
}

gboolean check_player(gpointer data) {
    auto* baseline = static_cast<Baseline*>(data);
    if (baseline->player_ready)
        return G_SOURCE_REMOVE;
    run_script(baseline->player, readiness_probe, ScriptKind::readiness_probe);
    run_script(baseline->player,
               "window.location.replace(\"" + baseline->player_address + "\");",
               ScriptKind::plain);
    g_timeout_add(check_interval_ms, check_player, baseline);
    return G_SOURCE_REMOVE;
}

void print_loader_marks(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) failure = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &failure);
    if (value && jsc_value_is_string(value)) {
        g_autofree char* marks = jsc_value_to_string(value);
        std::printf("%s\n", marks);
        std::fflush(stdout);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* pane = static_cast<Pane*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && !pane->committed) {
        pane->committed = true;
        auto held = std::move(pane->held);
        for (HeldScript& script : held)
            run_script(*pane, std::move(script.text), script.kind);
    }
    Baseline* baseline = pane->owner;
    if (event == WEBKIT_LOAD_FINISHED && pane == &baseline->loader) {
        // The client shows its loader window from the page's load event; this is the same
        // moment, seen from the UI process.
        if (!baseline->player_ready)
            gtk_widget_show(pane->window);
        webkit_web_view_evaluate_javascript(view, loader_marks, -1, nullptr, nullptr, nullptr,
                                            print_loader_marks, nullptr);
    }
}

Pane* pane_named(Baseline& baseline, const char* name) {
    if (std::strcmp(name, "loader") == 0)
        return baseline.loader.view ? &baseline.loader : nullptr;
    if (std::strcmp(name, "player") == 0)
        return baseline.player.view ? &baseline.player : nullptr;
    return nullptr;
}

std::string string_property(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) member = jsc_value_object_get_property(object, name);
    if (!member || !jsc_value_is_string(member))
        return {};
    g_autofree char* text = jsc_value_to_string(member);
    return text;
}

// A number or string is echoed at once: the bare round trip. An array is answered with a fixed
// text (below). Any other object asks for work in a view:
// {op: 'eval', to, script} runs the script there; {op: 'emit', to, payload} calls that page's
// window.__benchEvent with the payload, as an event delivery would.
gboolean on_raw_message(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
    if (!jsc_value_is_object(value)) {
        webkit_script_message_reply_return_value(reply, value);
        return TRUE;
    }
    if (jsc_value_is_array(value)) {
        // A message shaped like the client's, [address, text]: answered like a call without
        // a result, so that the page can tell the cost of the message itself from the relay's.
        g_autoptr(JSCValue) answer =
            jsc_value_new_string(jsc_value_get_context(value), relayed_answer);
        webkit_script_message_reply_return_value(reply, answer);
        return TRUE;
    }
    auto* baseline = static_cast<Baseline*>(data);
    std::string op = string_property(value, "op");
    std::string to = string_property(value, "to");
    Pane* target = pane_named(*baseline, to.c_str());
    if (!target) {
        webkit_script_message_reply_return_error_message(reply, "no such view");
        return TRUE;
    }
    std::string script;
    if (op == "eval") {
        script = string_property(value, "script");
    } else if (op == "emit") {
        g_autoptr(JSCValue) payload = jsc_value_object_get_property(value, "payload");
        g_autofree char* json = payload ? jsc_value_to_json(payload, 0) : nullptr;
        script = std::string("window.__benchEvent && window.__benchEvent(") +
                 (json ? json : "null") + ");";
    } else {
        webkit_script_message_reply_return_error_message(reply, "unknown op");
        return TRUE;
    }
    run_script(*target, std::move(script), ScriptKind::plain);
    g_autoptr(JSCValue) nothing = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, nothing);
    return TRUE;
}

gboolean on_relayed_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
    g_autoptr(JSCValue) answer = jsc_value_new_string(jsc_value_get_context(value), relayed_answer);
    webkit_script_message_reply_return_value(reply, answer);
    return TRUE;
}

gboolean create_player(gpointer data);

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* baseline = static_cast<Baseline*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view body;
    const char* type = nullptr;
    if (path && std::strcmp(path, "/loader.html") == 0) {
        body = bench::loader_html;
        type = "text/html";
    } else if (path && std::strcmp(path, "/main.js") == 0) {
        body = bench::main_js;
        type = "text/javascript";
        // The loader controller asks for the player window while its script runs, before the
        // loader page has loaded; the request for that script is the nearest moment here.
        if (baseline->mode == Mode::with_player && !baseline->player_requested) {
            baseline->player_requested = true;
            g_idle_add(create_player, baseline);
        }
    } else {
        g_autoptr(GError) missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, missing);
        return;
    }
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
}

void make_pane(Baseline& baseline, Pane& pane, int width, int height, const char* address,
               WebKitWebView* related = nullptr) {
    pane.owner = &baseline;
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
        relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, relay_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, raw_handler,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, relayed_handler, relay_world);
    g_signal_connect(content, "script-message-with-reply-received::raw",
                     G_CALLBACK(on_raw_message), &baseline);
    g_signal_connect(content, "script-message-with-reply-received::relayed",
                     G_CALLBACK(on_relayed_message), &baseline);

    // Pages may start sound on their own, as the client allows them to.
    g_autoptr(WebKitWebsitePolicies) policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    if (baseline.software_paint)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view takes its web context from the view it is related to.
    pane.view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                               content, "website-policies", policies, "settings", settings,
                               nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", baseline.context,
                               "user-content-manager", content, "website-policies", policies,
                               "settings", settings, nullptr));
    g_signal_connect(pane.view, "load-changed", G_CALLBACK(on_load_changed), &pane);

    pane.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(pane.window), width, height);
    gtk_window_set_position(GTK_WINDOW(pane.window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(pane.window), GTK_WIDGET(pane.view));
    gtk_widget_show(GTK_WIDGET(pane.view));
    g_signal_connect(pane.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(pane.view, address);
}

gboolean create_player(gpointer data) {
    auto* baseline = static_cast<Baseline*>(data);
    make_pane(*baseline, baseline->player, 800, 600, baseline->player_address.c_str(),
              baseline->related_player ? baseline->loader.view : nullptr);
    g_timeout_add(first_check_ms, check_player, baseline);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    Baseline baseline;
    baseline.player_address = "https://" RITMO_SERVICE_HOST "/webplayer/";
    if (argc == 2 && std::strcmp(argv[1], "player") == 0) {
        baseline.mode = Mode::with_player;
    } else if (argc == 2 && std::strcmp(argv[1], "player-related") == 0) {
        baseline.mode = Mode::with_player;
        baseline.related_player = true;
    } else if (argc == 2 && std::strcmp(argv[1], "player-related-software") == 0) {
        baseline.mode = Mode::with_player;
        baseline.related_player = true;
        baseline.software_paint = true;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [player | player-related | player-related-software]\n",
                     argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open a display\n");
        return 1;
    }

    // The client's web context: nothing kept between runs, a document viewer's cache, and its
    // own scheme treated as secure and open to CORS.
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, asset_scheme, on_asset_request, &baseline,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
    baseline.context = context;

    make_pane(baseline, baseline.loader, 300, 300, loader_address);
    // The loader window keeps its size: the web view asks for exactly 300 x 300.
    gtk_widget_set_size_request(GTK_WIDGET(baseline.loader.view), 300, 300);
    gtk_window_set_resizable(GTK_WINDOW(baseline.loader.window), FALSE);
    gtk_widget_realize(baseline.loader.window);

    gtk_main();
    return 0;
}
