#include "gtk/shell_services.h"

#include "core/log.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_media.h"
#include "gtk/leak_check/leak_check.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#include <unistd.h>

namespace ws::gtk {

void end_process(int code) {
    std::fflush(nullptr);
    check_leaks_before_exit();
    _exit(code);
}

std::unique_ptr<SingleInstance> start_as_the_only_client(const StartRecord& record) {
    // The whole log goes to stderr, the debug lines that G_MESSAGES_DEBUG turns on included;
    // stdout is left to the program.
    g_log_writer_default_set_use_stderr(TRUE);
    set_desktop_identity(record);
    // One client per session: a later launch hands over to the running one before it opens the
    // display, and ends.
    std::unique_ptr<SingleInstance> claimed;
    auto instance = SingleInstance::claim(record.config.packaging.identifier);
    if (!instance)
        g_warning("starting without the check for a running client: %s",
                  instance.message().c_str());
    else if (!instance.value())
        end_process(0);
    else
        claimed = std::move(instance).value();
    check_leaks_on_sigterm();
    return claimed;
}

void serve_client_pages(WebKitWebContext* context, WebKitURISchemeRequestCallback on_asset_request,
                        gpointer shell) {
    // The player is a web application loaded again at every start, every check of the loader and
    // every reload after a crash, often over a slow uplink: its scripts, styles and images are
    // kept in the engine's disk cache (WebKitCache in the cache folder, as the service's cache
    // headers allow) instead of being fetched each time. The document-viewer model keeps none.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    webkit_web_context_register_uri_scheme(context, core::asset_scheme, on_asset_request, shell,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, core::asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, core::asset_scheme);
}

// The build tree's own place is taken only by the program built there, so a copied or installed
// program never loads modules from whatever directory happens to sit beside it.
Result<std::string> web_extensions_directory() {
    g_autofree char* program = g_file_read_link("/proc/self/exe", nullptr);
    if (!program)
        return error("cannot find the program's own path");
    g_autofree char* program_dir = g_path_get_dirname(program);
    std::string dir = std::strcmp(program_dir, WS_BUILD_TREE_PROGRAM_DIR) == 0
                          ? std::string(WS_BUILD_TREE_EXTENSIONS_DIR)
                          : std::string(program_dir) + "/" + WS_INSTALLED_EXTENSIONS_FROM_PROGRAM;
    g_autofree char* canonical = g_canonicalize_filename(dir.c_str(), nullptr);
    dir = canonical;
    const std::string module = dir + "/" + WS_BRIDGE_EXTENSION_FILE;
    if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR))
        return error("the bridge's web process extension is missing: " + module);
    return dir;
}

void answer_asset_request(WebKitURISchemeRequest* request, core::AssetResponse answer) {
    // The stream reads the answer's own bytes, which the bytes object owns from here on.
    const auto size = static_cast<gint64>(answer.body.size());
    auto* body = new std::string(std::move(answer.body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); },
        body);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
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

void cancel_download(GObject*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    g_warning("cancelled a download, since the client stores no files for pages: %s",
              uri ? core::address_for_log(uri).c_str() : "(no address)");
    webkit_download_cancel(download);
}

namespace {

// While the main loop runs a posted task: the work that is to follow it.
thread_local std::vector<std::function<void()>>* t_after_task = nullptr;

} // namespace

void MainLoopClock::post(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // A task may run a loop of its own (a dialog), and the tasks posted meanwhile theirs.
            std::vector<std::function<void()>> after;
            auto* outer = std::exchange(t_after_task, &after);
            (*static_cast<std::function<void()>*>(data))();
            t_after_task = outer;
            for (auto& work : after)
                work();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool MainLoopClock::after_posted_task(std::function<void()> work) {
    if (!t_after_task)
        return false;
    t_after_task->push_back(std::move(work));
    return true;
}

std::chrono::milliseconds MainLoopClock::now() {
    return std::chrono::milliseconds(g_get_monotonic_time() / 1000);
}

MainLoopClock::TimerId MainLoopClock::start(std::chrono::milliseconds delay,
                                            std::function<void()> fire) {
    struct Pending {
        MainLoopClock* clock;
        TimerId id;
        std::function<void()> fire;
    };
    auto* pending = new Pending{this, 0, std::move(fire)};
    auto on_fire = [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        pending->clock->m_timers.erase(pending->id);
        pending->fire();
        return G_SOURCE_REMOVE;
    };
    auto on_free = [](gpointer data) { delete static_cast<Pending*>(data); };
    // Whole seconds go to the coarse timers, which GLib wakes up for together.
    const auto ms = static_cast<guint>(delay.count());
    const guint source =
        ms % 1000 == 0
            ? g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, ms / 1000, on_fire, pending, on_free)
            : g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_fire, pending, on_free);
    pending->id = source;
    m_timers.insert(source);
    return source;
}

void MainLoopClock::cancel(TimerId timer) {
    if (m_timers.erase(timer))
        g_source_remove(static_cast<guint>(timer));
}

} // namespace ws::gtk
