/*
 * Runs an HTTP and HTTPS server on its own thread for tests, answers from pages that the tests
 * set, and logs what arrives. libsoup calls on_request on the server thread, which turns the
 * message into a Request, asks handle() for a Reply, and then sends it at once, after a timer, or
 * as raw bytes on the stolen connection. The test's thread shares pages, delays and logs with the
 * server thread under m_mutex, and m_changed wakes the waiting calls when the logs grow. The
 * SoupServer itself is touched only on the server thread, so changes to its sockets or certificate
 * go through on_server_thread().
 */
#include "support/stand_in_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <future>
#include <optional>
#include <sstream>

namespace e2e {

namespace {

// Drops one reference rather than destroying the object, so a GObject that libsoup also holds
// outlives the pointer.
template <typename T> struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Binds one port on the loopback address. GLib sets `raw` only on failure, and the GErrorPtr then
// owns it until the message has been copied into the returned error.
ws::Status listen_on(SoupServer* server, unsigned port, SoupServerListenOptions options) {
    GObjectPtr<GSocketAddress> address(g_inet_socket_address_new_from_string("127.0.0.1", port));
    GError* raw = nullptr;
    if (!soup_server_listen(server, address.get(), options, &raw)) {
        GErrorPtr error(raw);
        return ws::error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                         error->message);
    }
    return {};
}

// Whole milliseconds, cut and not rounded: 1234.9 ms after the start reads "+1234ms".
std::string time_since(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
    return "+" + std::to_string(ms) + "ms";
}

} // namespace

// The server thread's GMainContext and loop. The SoupServer is made, listens and is dropped on
// that thread, so its sockets only ever run in that context.
struct StandInServer::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // The zero point for the times that describe_traffic() prints.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    SoupServer* server = nullptr; // owned by the server thread
    // Runs only after the server thread has been joined, because ~StandInServer joins before its
    // members are destroyed.
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

// HTTP header names are case-insensitive, so a page's "cache-control" counts as "Cache-Control".
bool names_header(const StandInServer::Reply& reply, const char* name) {
    for (const auto& [key, value] : reply.headers)
        if (g_ascii_strcasecmp(key.c_str(), name) == 0)
            return true;
    return false;
}

// Writes the bytes straight onto the connection, taken from the server, and closes it.
void send_raw(SoupServerMessage* message, const std::string& bytes) {
    // Stealing makes the stream ours: libsoup writes nothing more to it, and the reference has to
    // be dropped here.
    GIOStream* stream = soup_server_message_steal_connection(message);
    g_output_stream_write_all(g_io_stream_get_output_stream(stream), bytes.data(), bytes.size(),
                              nullptr, nullptr, nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
}

// The answer's head and as much of its body as it is to get: a response cut short in its body.
std::string cut_off(const StandInServer::Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       soup_status_get_phrase(reply.status) + "\r\n";
    if (!reply.content_type.empty())
        head += "Content-Type: " + reply.content_type + "\r\n";
    // The length is that of the whole body, whatever is really sent. With a body of 1000 bytes and
    // cut_after 10, the client is promised 1000, gets 10 and then sees the connection close.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // Dereferences cut_after, so the caller must have checked that it is set. A cut beyond the end
    // of the body sends all of it, as substr stops there.
    return head + "\r\n" + reply.body.substr(0, *reply.cut_after);
}

// True when the answer took the connection from the server.
bool took_connection(const StandInServer::Reply& reply) {
    return reply.raw || reply.cut_after;
}

// Raw bytes win over a cut, and both bypass libsoup's response altogether. Otherwise the reply is
// only filled into the message here, and libsoup sends it once the handler has returned or the
// message is unpaused.
void send_reply(SoupServerMessage* message, const StandInServer::Reply& reply) {
    if (reply.raw) {
        send_raw(message, *reply.raw);
        return;
    }
    if (reply.cut_after) {
        send_raw(message, cut_off(reply));
        return;
    }
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    // Replacing means that a name listed twice in the reply keeps only its last value.
    for (const auto& [name, value] : reply.headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    if (!names_header(reply, "Cache-Control"))
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_server_message_set_status(message, reply.status, nullptr);
    // A reply without type and body, such as the 304 or the 204 from handle(), skips this and goes
    // out as a bare status with headers.
    if (!reply.content_type.empty() || !reply.body.empty())
        soup_server_message_set_response(
            message, reply.content_type.empty() ? nullptr : reply.content_type.c_str(),
            SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
}

} // namespace

// Registered without a path, so it gets the requests for all hosts and paths; `self` is the
// StandInServer given to soup_server_add_handler.
static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                       gpointer self) {
    GUri* uri = soup_server_message_get_uri(message);
    Request request;
    request.method = soup_server_message_get_method(message);
    request.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    request.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    request.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    request.at = std::chrono::steady_clock::now();
    const char* etag = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), "If-None-Match");
    request.if_none_match = etag ? etag : "";

    GBytes* flat = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
    // GBytes may hand back a null pointer for an empty body, and std::string must not be built
    // from null.
    std::string body(data ? data : "", size);
    g_bytes_unref(flat);

    auto* server = static_cast<StandInServer*>(self);
    StandInServer::Reply reply;
    try {
        reply = server->handle(request, body);
    } catch (const std::exception& error) {
        // Nothing may escape into libsoup; a broken handler shows up as a 500 in the log.
        reply = {500, "text/plain", error.what(), {}};
    }
    if (reply.drop) {
        // Taken from the server, the connection is ours to close.
        GIOStream* stream = soup_server_message_steal_connection(message);
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
        return;
    }
    if (reply.hang.count() > 0) {
        // The message is kept by a weak reference only: libsoup lets it go when its client
        // closes the connection, and then there is nobody left to answer.
        struct Held {
            GWeakRef message;
            StandInServer::Reply reply;
        };
        // On the heap because it must outlive this call, and because a GWeakRef has to stay at the
        // address where it was initialised.
        auto* held = new Held{{}, reply};
        g_weak_ref_init(&held->message, message);
        held->reply.hang = std::chrono::milliseconds(0);
        // Without the pause libsoup would send the still empty response as soon as this handler
        // returns.
        soup_server_message_pause(message);
        GSource* later = g_timeout_source_new(static_cast<guint>(reply.hang.count()));
        g_source_set_callback(
            later,
            [](gpointer data) -> gboolean {
                auto* held = static_cast<Held*>(data);
                // Yields a strong reference, or null once the message is gone; the reference keeps
                // the message alive through the sending and is dropped below.
                auto* message = static_cast<SoupServerMessage*>(g_weak_ref_get(&held->message));
                if (!message)
                    return G_SOURCE_REMOVE;
                send_reply(message, held->reply);
                // A message whose connection was stolen has nothing left for libsoup to send, so
                // it is not resumed.
                if (!took_connection(held->reply))
                    soup_server_message_unpause(message);
                g_object_unref(message);
                return G_SOURCE_REMOVE;
            },
            held,
            [](gpointer data) {
                auto* held = static_cast<Held*>(data);
                g_weak_ref_clear(&held->message);
                delete held;
            });
        // The thread default is the Loop's context, pushed in start(), so the late answer is sent
        // on the server thread too. The context keeps its own reference to the source.
        g_source_attach(later, g_main_context_get_thread_default());
        g_source_unref(later);
        return;
    }
    send_reply(message, reply);
}

StandInServer::StandInServer() : m_loop(std::make_unique<Loop>()) {}

ws::Result<std::unique_ptr<StandInServer>> StandInServer::start(const TlsFiles& tls) {
    GError* raw = nullptr;
    GObjectPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_files(tls.cert_file.c_str(), tls.key_file.c_str(), &raw));
    if (!certificate) {
        GErrorPtr error(raw);
        return ws::error(std::string("cannot load the server certificate: ") + error->message);
    }

    std::unique_ptr<StandInServer> server(new StandInServer());
    // Carries the outcome of listening from the server thread to start(), which blocks on it. That
    // wait also keeps `certificate` alive while the thread uses the bare `cert` pointer.
    std::promise<ws::Status> listening;
    std::future<ws::Status> listened = listening.get_future();
    StandInServer* self = server.get();
    GTlsCertificate* cert = certificate.get();
    server->m_thread = std::thread([self, cert, &listening] {
        Loop& loop = *self->m_loop;
        // Makes this thread the owner of the context before the server is made, so that libsoup
        // attaches its sockets here and g_main_context_invoke from other threads queues its work
        // instead of running it there.
        g_main_context_push_thread_default(loop.context);
        GObjectPtr<SoupServer> soup(SOUP_SERVER(
            soup_server_new("tls-certificate", cert, "server-header", "stand-in", nullptr)));
        soup_server_add_handler(soup.get(), nullptr, on_request, self, nullptr);
        loop.server = soup.get();
        ws::Status status = listen_on(soup.get(), 443, SOUP_SERVER_LISTEN_HTTPS);
        if (status)
            status = listen_on(soup.get(), 80, SoupServerListenOptions(0));
        // Read before the status is moved into the promise.
        bool ok = status.ok();
        listening.set_value(std::move(status));
        // Blocks until the destructor quits the loop. If either port could not be bound, the
        // thread goes straight to the cleanup.
        if (ok)
            g_main_loop_run(loop.loop);
        soup_server_disconnect(soup.get());
        loop.server = nullptr;
        soup.reset();
        // Dispatches what the disconnect left ready, without blocking, while the context still
        // belongs to this thread.
        while (g_main_context_iteration(loop.context, FALSE)) {
        }
        g_main_context_pop_thread_default(loop.context);
    });
    ws::Status status = listened.get();
    if (!status) {
        // The thread has left its loop unentered and ends by itself. Joining it here lets the
        // destructor find nothing to stop.
        server->m_thread.join();
        server->m_thread = {};
        return ws::error(status.message());
    }
    return server;
}

StandInServer::~StandInServer() {
    if (m_thread.joinable()) {
        g_main_loop_quit(m_loop->loop);
        g_main_context_wakeup(m_loop->context);
        m_thread.join();
    }
}

void StandInServer::set_page(const std::string& host, const std::string& path, Page page) {
    std::lock_guard lock(m_mutex);
    m_pages[{host, path}] = std::move(page);
}

void StandInServer::hang_requests(const std::string& host, const std::string& path,
                                  unsigned count, std::chrono::milliseconds for_how_long) {
    std::lock_guard lock(m_mutex);
    m_hangs[{host, path}] = Hang{count, for_how_long};
}

void StandInServer::delay_answers(const std::string& host, std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delays[host] = delay;
}

// Must not be called with m_mutex held: the server thread may be waiting for that mutex in
// handle(), and would then never get to the job. `job` and `work` can live on the caller's stack
// because the caller waits until the work has run.
void StandInServer::on_server_thread(const std::function<void()>& work) {
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    std::future<void> finished = job.done.get_future();
    g_main_context_invoke(
        m_loop->context,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            (*job->work)();
            job->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
}

void StandInServer::set_down(bool down) {
    {
        std::lock_guard lock(m_mutex);
        m_down = down;
    }
    ws::Status status;
    on_server_thread([&] {
        SoupServer* server = m_loop->server;
        // Comes first in both directions: the ports have to be free before they can be bound
        // again, even if the server was already up.
        soup_server_disconnect(server);
        if (down)
            return;
        status = listen_on(server, 443, SOUP_SERVER_LISTEN_HTTPS);
        if (status)
            status = listen_on(server, 80, SoupServerListenOptions(0));
    });
    if (!status)
        throw std::runtime_error("the stand-in cannot listen again: " + status.message());
}

ws::Status StandInServer::use_certificate(const TlsFiles& tls) {
    GError* raw = nullptr;
    GObjectPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_files(tls.cert_file.c_str(), tls.key_file.c_str(), &raw));
    // A certificate that cannot be loaded leaves the running server as it was.
    if (!certificate) {
        GErrorPtr error(raw);
        return ws::error(std::string("cannot load the certificate: ") + error->message);
    }
    ws::Status status;
    on_server_thread([&] {
        SoupServer* server = m_loop->server;
        // Set before the ports are opened again, so that the new HTTPS listener starts with the
        // new certificate.
        g_object_set(server, "tls-certificate", certificate.get(), nullptr);
        soup_server_disconnect(server);
        status = listen_on(server, 443, SOUP_SERVER_LISTEN_HTTPS);
        if (status)
            status = listen_on(server, 80, SoupServerListenOptions(0));
    });
    return status;
}

std::vector<Request> StandInServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<Report> StandInServer::reports() const {
    std::lock_guard lock(m_mutex);
    return m_reports;
}

// Holds m_mutex from start to end. That is why m_requests.back() stays this request until its
// status is filled in, and why a waiter woken by the early notify sees a page request only with
// its final status.
StandInServer::Reply StandInServer::handle(Request request, const std::string& body) {
    // Reports come from the loader's own origin as well as from remote pages, so every answer
    // on /report allows any origin, and preflights are answered too.
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
    };
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    m_changed.notify_all();

    if (request.path == "/report") {
        if (request.method == "OPTIONS")
            return {204, "", "", cors};
        if (request.method != "POST")
            return {405, "text/plain", "POST only", cors};
        // Parsing without exceptions gives a discarded value for bad input, which is then replaced
        // by the text itself: a body of oops is kept as the JSON string "oops".
        nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_discarded())
            parsed = body;
        m_reports.push_back({request.host, std::move(parsed), request.at});
        m_changed.notify_all();
        return {204, "", "", cors};
    }

    // Looked up after the /report branch has returned, so reports are not delayed, while the 404
    // below is.
    const auto delay = m_delays.find(request.host);
    const std::chrono::milliseconds late =
        delay == m_delays.end() ? std::chrono::milliseconds(0) : delay->second;
    auto page = m_pages.find({request.host, request.path});
    if (page == m_pages.end()) {
        m_requests.back().status = 404;
        return {404, "text/plain", "no such page on the stand-in", {}, late};
    }
    Reply reply{page->second.status, page->second.content_type, page->second.body,
                page->second.headers, late};
    reply.cut_after = page->second.cut_after;
    reply.raw = page->second.raw;
    // The value must equal If-None-Match exactly; lists and "*" are not interpreted. The 304 also
    // drops cut_after and raw, so a revalidation gets a whole, well-formed answer.
    for (const auto& [name, value] : reply.headers)
        if (g_ascii_strcasecmp(name.c_str(), "ETag") == 0 && value == request.if_none_match) {
            reply.status = 304;
            reply.content_type.clear();
            reply.body.clear();
            reply.cut_after.reset();
            reply.raw.reset();
        }
    // Reached only for a page that is set. The hang replaces the host's delay and does not add to
    // it: with a delay of 200 ms and a hang of 5000 ms the answer comes after 5000 ms. At count 0
    // the entry stays but has no effect.
    if (auto hang = m_hangs.find({request.host, request.path});
        hang != m_hangs.end() && hang->second.count > 0) {
        --hang->second.count;
        reply.hang = hang->second.duration;
    }
    m_requests.back().status = reply.status;
    return reply;
}

std::optional<Report>
StandInServer::wait_for_report(const std::function<bool(const Report&)>& matches,
                               std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(m_mutex);
    std::optional<Report> found;
    // The predicate is tested before the first wait, so earlier reports count, and once more at
    // the deadline. `matches` runs with m_mutex held and must not call back into this object. The
    // result is a copy, as m_reports may grow and move afterwards.
    m_changed.wait_for(lock, deadline, [&] {
        for (const Report& report : m_reports)
            if (matches(report)) {
                found = report;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<Request>
StandInServer::wait_for_request(const std::function<bool(const Request&)>& matches,
                                std::chrono::steady_clock::duration deadline) {
    std::unique_lock lock(m_mutex);
    std::optional<Request> found;
    m_changed.wait_for(lock, deadline, [&] {
        for (const Request& request : m_requests)
            if (matches(request)) {
                found = request;
                return true;
            }
        return false;
    });
    return found;
}

std::string StandInServer::describe_traffic() const {
    std::lock_guard lock(m_mutex);
    std::ostringstream out;
    out << "stand-in requests (" << m_requests.size() << "):\n";
    for (const Request& r : m_requests)
        out << "  " << time_since(m_loop->started, r.at) << ' ' << r.method << ' ' << r.scheme
            << "://" << r.host << r.path << (r.if_none_match.empty() ? "" : " (conditional)")
            << " -> " << r.status << '\n';
    out << "stand-in reports (" << m_reports.size() << "):\n";
    for (const Report& r : m_reports) {
        std::string text = r.body.dump();
        // Keeps failure messages readable: a dump of 450 characters is shown as its first 400 and
        // "...".
        if (text.size() > 400)
            text = text.substr(0, 400) + "...";
        out << "  " << time_since(m_loop->started, r.at) << ' ' << r.host << ' ' << text << '\n';
    }
    return out.str();
}

std::string report_kind(const Report& report) {
    // The body may be any JSON, even a bare string, and find() by key is meaningful only on an
    // object. A `kind` that is not a string, such as 5, gives "" as well.
    if (!report.body.is_object())
        return "";
    auto kind = report.body.find("kind");
    return kind != report.body.end() && kind->is_string() ? kind->get<std::string>() : "";
}

// The helpers sit in a script element of their own ahead of the test's, so they still work when
// `script` does not even parse. `script` is inserted as it is and must not contain a closing
// script tag. It runs in the head, before the body element exists.
std::string player_page(const std::string& script) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>stand-in player</title>\n"
           "<script>\n"
           "function report(value) {\n"
           "  return fetch('/report', {method: 'POST', body: JSON.stringify(value)});\n"
           "}\n"
           // A page whose script breaks says so, instead of leaving the test to time out.
           "addEventListener('error', (e) => report({kind: 'page-error', message: e.message}));\n"
           "addEventListener('unhandledrejection',\n"
           "                 (e) => report({kind: 'page-error', message: String(e.reason)}));\n"
           "</script>\n<script>\n" +
           script + "\n</script></head><body><p>stand-in player</p></body></html>\n";
}

} // namespace e2e
