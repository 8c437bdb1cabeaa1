#include "gtk/gtk_shell.h"

#include "core/asset_serving.h"
#include "core/heap_trim.h"
#include "core/log.h"
#include "core/url.h"
#include "gtk/gtk_gl.h"
#include "gtk/gtk_website_data.h"
#include "gtk/web_process/bridge_messages.h"

#include <string>

namespace ws {

Error run(AppBuilder builder, StartRecord record) {
    core::fix_heap_thresholds();
    // The shell lives until the process ends: every way out of the loop ends the process, so
    // it is never destroyed while transfer threads or GTK callbacks may still use it.
    // Before the shell and its transfer threads exist, and long before the engine starts.
    gtk::developer_tools::prepare_process();
    auto* shell = new gtk::GtkShell(std::move(builder), std::move(record));
    Error failure = shell->run();
    delete shell;
    return failure;
}

namespace gtk {

GtkShell::GtkShell(AppBuilder builder, StartRecord record)
    : m_builder(std::move(builder)), m_record(std::move(record)),
      m_session(m_record, m_builder.commands(), *this), m_audio(m_record.identity.name),
      m_notifier(m_record.identity.name, m_record.config.packaging.identifier),
      m_sound(m_record.identity.name, [this](const std::vector<WebKitWebView*>& lost) {
          for (const std::string& label : m_windows.labels_showing(lost))
              m_session.sound_returned(label);
      },
              [this](bool audible) { m_audio.set_audible(audible); }) {}

GtkShell::~GtkShell() = default;

Error GtkShell::run() {
    m_instance = start_as_the_only_client(m_record);
    const std::string& identifier = m_record.config.packaging.identifier;
    // Arguments are not ours to read, and GTK is not given any either.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return error(std::string("cannot open a display (DISPLAY is ") +
                     (display && *display ? std::string("\"") + display + "\"" : "not set") + ")");
    }

    auto extensions = web_extensions_directory();
    if (!extensions)
        return error(extensions.message());

    set_default_window_icon(identifier);
    if (m_instance)
        m_instance->listen([this](const std::string& token) { m_windows.present_shown(token); });

    // Website data persists in the application's own folders, and only the service's: the
    // data of every other site is removed at each start.
    auto folders = website_data_folders(identifier);
    if (folders) {
        m_context = make_persistent_web_context(folders.value());
        remove_foreign_website_data(m_context.get(), m_session.kept_website_hosts());
    } else {
        g_warning("website data is not kept between runs: %s", folders.message().c_str());
        auto ephemeral = adopt(webkit_website_data_manager_new_ephemeral());
        m_context = make_web_context(ephemeral.get());
    }
    webkit_web_context_set_web_extensions_directory(m_context.get(), extensions.value().c_str());
    serve_client_pages(m_context.get(), on_asset_request, this);
    // Responses that would become downloads are refused by every window; this catches any
    // download that starts another way.
    g_signal_connect(m_context.get(), "download-started", G_CALLBACK(cancel_download), nullptr);

    // No GtkApplication: its registration on the session bus costs a start some 50 ms, where
    // the lock and socket above cost well under one.
    if (Status opened = m_session.open_configured_windows(); !opened)
        return error(opened.message());
    gtk_main();
    // The loop ended because the last window closed, or Quit was chosen.
    end_process(0);
    return error("unreachable");
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::optional<std::string_view> label;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        label = self->m_windows.label_showing(view);
    answer_asset_request(
        request, self->m_session.serve_asset(label, webkit_uri_scheme_request_get_uri(request)));
}

void GtkShell::window_destroyed(const std::string& label) {
    if (m_windows.remove(label, *this))
        m_session.window_destroyed(label);
}

WebKitWebView* GtkShell::new_unrelated_view(WebKitUserContentManager* content,
                                            WebKitSettings* settings,
                                            WebKitWebsitePolicies* policies) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                        "user-content-manager", content, "settings", settings,
                                        "website-policies", policies, nullptr));
}

bool GtkShell::paints_in_software() {
    if (!m_paints_in_software)
        m_paints_in_software = views_paint_in_software();
    return *m_paints_in_software;
}

Status GtkShell::create_window(const WindowDescription& description) {
    m_windows.add(description.label, std::make_unique<WindowHost>(*this, description));
    return {};
}

// The session asks about live windows only, and every window it knows of is here.
Result<nlohmann::json> GtkShell::query_window(std::string_view label, core::WindowQuery query) {
    return find(label)->query(query);
}

Status GtkShell::change_window(std::string_view label, core::WindowChange change,
                               const core::WindowChangeArgs& args) {
    return find(label)->change(change, args);
}

Status GtkShell::evaluate_script(std::string_view label, std::string script) {
    return find(label)->evaluate_script(script);
}

void GtkShell::deliver_event(std::string_view label, std::uint64_t document,
                             const std::string& event_json) {
    find(label)->views().send_event(document, event_json);
}

void GtkShell::load(std::string_view label, const std::string& address) {
    find(label)->views().load(address);
}

void GtkShell::reload(std::string_view label, const std::optional<std::string>& instead) {
    if (instead)
        find(label)->views().load(*instead);
    else
        find(label)->views().reload();
}

void GtkShell::stop_loading(std::string_view label) { find(label)->views().stop_loading(); }

void GtkShell::open_own_view(std::string_view label, const std::string& address) {
    find(label)->views().open_own_view(address);
}

void GtkShell::return_to_kept_view(std::string_view label, const std::string& address) {
    find(label)->views().return_to_kept_view(address);
}

void GtkShell::drop_kept_view(std::string_view label) { find(label)->views().drop_kept_view(); }

void GtkShell::end_web_process(std::string_view label) { find(label)->views().end_web_process(); }

void GtkShell::quit() { gtk_main_quit(); }

void GtkShell::exit_process(int code) { end_process(code); }

} // namespace gtk
} // namespace ws
