#include "gtk/gtk_shell.h"

#include "core/asset_serving.h"
#include "core/log.h"
#include "core/url.h"
#include "gtk/gtk_website_data.h"
#include "gtk/leak_check/leak_check.h"
#include "gtk/web_process/bridge_messages.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ws {

Error run(AppBuilder builder, StartRecord record) {
    // The shell lives until the process ends: every way out of the loop ends the process, so
    // it is never destroyed while worker threads or GTK callbacks may still use it.
    // Before the shell and its worker threads exist, and long before the engine starts.
    gtk::remove_inspector_switches();
    auto* shell = new gtk::GtkShell(std::move(builder), std::move(record));
    Error failure = shell->run();
    delete shell;
    return failure;
}

namespace gtk {
namespace {

void end_process(int code) {
    std::fflush(nullptr);
    check_leaks_before_exit();
    _exit(code);
}

// Where our web process extension lives: beside the program in the build tree it was built in,
// otherwise where an installation puts it relative to the program. The build tree's own place is
// taken only by the program built there, so a copied or installed program never loads modules
// from whatever directory happens to sit beside it.
Result<std::string> web_extensions_directory() {
    char* program = g_file_read_link("/proc/self/exe", nullptr);
    if (!program)
        return error("cannot find the program's own path");
    char* program_dir = g_path_get_dirname(program);
    g_free(program);
    std::string dir = std::strcmp(program_dir, WS_BUILD_TREE_PROGRAM_DIR) == 0
                          ? std::string(WS_BUILD_TREE_EXTENSIONS_DIR)
                          : std::string(program_dir) + "/" + WS_INSTALLED_EXTENSIONS_FROM_PROGRAM;
    g_free(program_dir);
    char* canonical = g_canonicalize_filename(dir.c_str(), nullptr);
    dir = canonical;
    g_free(canonical);
    const std::string module = dir + "/" + WS_BRIDGE_EXTENSION_FILE;
    if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR))
        return error("the bridge's web process extension is missing: " + module);
    return dir;
}

} // namespace

GtkShell::GtkShell(AppBuilder builder, StartRecord record)
    : m_builder(std::move(builder)), m_record(std::move(record)),
      m_gate(asset_origin, m_record.config.security.remote_domain_access), m_events(*this),
      m_workers(4), m_modules(m_record, *this, m_events, m_workers),
      m_router(m_gate, m_builder.commands(), *this, m_modules), m_audio(m_record.identity.name) {}

GtkShell::~GtkShell() = default;

Error GtkShell::run() {
    // The whole log goes to stderr, the debug lines that G_MESSAGES_DEBUG turns on included;
    // stdout is left to the program.
    g_log_writer_default_set_use_stderr(TRUE);
    set_desktop_identity(m_record);
    // One client per session: a later launch hands over to the running one before it opens the
    // display, and ends.
    const std::string& identifier = m_record.config.packaging.identifier;
    auto instance = SingleInstance::claim(identifier);
    if (!instance)
        g_warning("starting without the check for a running client: %s",
                  instance.message().c_str());
    else if (!instance.value())
        end_process(0);
    else
        m_instance = std::move(instance).value();
    check_leaks_on_sigterm();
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
        m_instance->listen([this] { present_shown_windows(); });

    // Website data persists in the application's own folders, and only the service's: the
    // data of every other site is removed at each start.
    auto folders = website_data_folders(identifier);
    if (folders) {
        m_context = make_persistent_web_context(folders.value());
        std::vector<std::string> kept_hosts{asset_host};
        for (const RemoteDomainRule& rule : m_record.config.security.remote_domain_access)
            kept_hosts.push_back(rule.domain);
        remove_foreign_website_data(m_context.get(), std::move(kept_hosts));
    } else {
        g_warning("website data is not kept between runs: %s", folders.message().c_str());
        m_context = adopt(webkit_web_context_new_ephemeral());
    }
    webkit_web_context_set_web_extensions_directory(m_context.get(), extensions.value().c_str());
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(m_context.get(), asset_scheme, on_asset_request, this,
                                           nullptr);
    // Responses that would become downloads are refused by every window; this catches any
    // download that starts another way.
    g_signal_connect(m_context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);

    // No GtkApplication: its registration on the session bus costs a start some 50 ms, where
    // the lock and socket above cost well under one.
    for (const WindowDescription& description : m_record.config.windows) {
        Status made = create_window(description);
        if (!made)
            return error("cannot create the window `" + description.label + "`: " + made.message());
    }
    gtk_main();
    // The loop ended because the last window closed, or Quit was chosen.
    end_process(0);
    return error("unreachable");
}

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    g_warning("cancelled a download, since the client stores no files for pages: %s",
              uri ? core::address_for_log(uri).c_str() : "(no address)");
    webkit_download_cancel(download);
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The requester is the document the window has committed, not whatever address its view
    // shows while another load is under way.
    std::string requester = "null";
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        for (const auto& [label, window] : self->m_windows) {
            if (window->view() != view)
                continue;
            if (auto address = self->m_documents.address_of(
                    label, self->m_documents.bound_token(label)))
                requester = core::origin_of(*address);
        }
    }
    core::AssetResponse answer = core::serve_asset(
        self->m_record.assets, asset_origin, webkit_uri_scheme_request_get_uri(request), requester);

    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(),
                                                         static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::present_shown_windows() {
    for (const auto& [label, window] : m_windows) {
        if (gtk_widget_get_visible(GTK_WIDGET(window->window())))
            present_window(window->window());
    }
}

WindowHost* GtkShell::find(std::string_view label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

AnswerOutbox::AnswerOutbox(WebKitWebView* view) { g_weak_ref_init(&m_view, view); }

AnswerOutbox::~AnswerOutbox() { g_weak_ref_clear(&m_view); }

void AnswerOutbox::add(std::uint64_t document, std::uint64_t call, const std::string& text) {
    g_variant_builder_add(m_pending.builder(), "(tts)", document, call, text.c_str());
    if (m_pending.counted(text.size())) {
        flush();
        return;
    }
    if (m_holds > 0 || m_flush_queued)
        return;
    m_flush_queued = true;
    // The queued flush holds the outbox, so it never outlives what it sends from.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<std::shared_ptr<AnswerOutbox>*>(data);
            self->m_flush_queued = false;
            self->flush();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<AnswerOutbox>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<AnswerOutbox>*>(data); });
}

void AnswerOutbox::release() {
    if (--m_holds == 0)
        flush();
}

void AnswerOutbox::flush() {
    GVariant* answers = m_pending.take();
    if (!answers)
        return;
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&m_view));
    if (!view) {
        // The window is gone, and its page with it.
        g_variant_unref(g_variant_ref_sink(answers));
        return;
    }
    // Floating, and taken by the send.
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(messages::answers_message, answers), nullptr, nullptr,
        nullptr);
    g_object_unref(view);
}

void GtkShell::handle_message(WindowHost& window, std::uint64_t document, const char* text,
                              AnswerRoute route) {
    AnswerChannel answer([this, route = std::move(route)](Answer result) {
        auto send = [route, text = answer_text(result)] { route(text); };
        // WebKit lives on the main loop: answers from worker threads go back there first.
        if (g_main_context_is_owner(g_main_context_default()))
            send();
        else
            post_to_main(std::move(send));
    });
    // The call is judged by the address its document was committed at, and only while that
    // document is the one committed in its window; the document that is being replaced, a load
    // that never committed and a document the view never saw commit get no say in anything.
    const auto address = m_documents.address_of(window.label(), document);
    if (!address) {
        answer.reject("the calling document is no longer shown in its window");
        return;
    }
    m_router.handle(window.label(), *address, text, std::move(answer), document);
}

void GtkShell::window_destroyed(const std::string& label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    // The host is deleted after this signal emission has finished with it.
    WindowHost* host = it->second.release();
    m_windows.erase(it);
    post_to_main([host] { delete host; });
    m_events.forget_window(label);
    m_documents.forget(label);
    m_events.emit(core::window_destroyed_event, nullptr, label);
    if (m_windows.empty())
        gtk_main_quit();
}

void GtkShell::post_to_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShell::window_exists(std::string_view label) const { return find(label) != nullptr; }

WebKitWebView* GtkShell::process_peer() const {
    for (const auto& [label, window] : m_windows) {
        if (window->view())
            return window->view();
    }
    return nullptr;
}

Status GtkShell::create_window(const WindowDescription& description) {
    if (find(description.label))
        return error("a window with label `" + description.label + "` already exists");
    if (description.address.kind == WindowAddress::Kind::absolute &&
        is_local_file(description.address.text.c_str()))
        return error("local files cannot be loaded into a window");
    auto host = std::make_unique<WindowHost>(*this, description);
    WindowHost& window = *host;
    m_windows.emplace(description.label, std::move(host));
    std::string uri = description.address.kind == WindowAddress::Kind::absolute
                          ? description.address.text
                          : std::string(asset_origin) + "/" + description.address.text;
    window.load(uri);
    return {};
}

Result<nlohmann::json> GtkShell::query_window(std::string_view label, core::WindowQuery query) {
    WindowHost* window = find(label);
    if (!window)
        return error("webview not found: invalid label or it was closed");
    return window->query(query);
}

Status GtkShell::change_window(std::string_view label, core::WindowChange change,
                               const core::WindowChangeArgs& args) {
    WindowHost* window = find(label);
    if (!window)
        return error("webview not found: invalid label or it was closed");
    return window->change(change, args);
}

Status GtkShell::evaluate_script(std::string_view label, std::string script) {
    WindowHost* window = find(label);
    if (!window)
        return error("no window labeled \"" + std::string(label) + "\" found");
    return window->evaluate_script(std::move(script));
}

void GtkShell::deliver_event(std::string_view label, std::uint64_t document,
                             const std::string& event_json) {
    // A listener of a document no longer bound in its window hears nothing more.
    if (WindowHost* window = find(label); window && m_documents.bound_token(label) == document)
        window->send_event(document, event_json);
}

void GtkShell::exit_process(int code) { end_process(code); }

} // namespace gtk
} // namespace ws
