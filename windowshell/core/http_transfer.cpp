// The HTTP exchanges of one request through libsoup, on a main context of the calling thread.
#include "core/http_transfer.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <new>
#include <utility>

namespace ws::core::http {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using Object = std::unique_ptr<T, ObjectUnref>;
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;
struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriUnref>;
struct TextFree {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// Addresses reach the transfer normalised, with their percent-escapes as the page wrote them.
constexpr GUriFlags uri_flags = G_URI_FLAGS_ENCODED;
constexpr std::size_t read_chunk = std::size_t{64} << 10;

std::string take_error(GError* err) {
    std::string text = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return valid_utf8(trim(text));
}

std::string timeout_text(const char* what, long ms) {
    return std::string(what) + " timed out after " + std::to_string(ms) + " milliseconds";
}

// A file part's content type when the page names none, guessed from its file name as a
// browser's form does.
std::optional<std::string> guessed_type(const std::string& file_name) {
    gboolean uncertain = FALSE;
    Text type(g_content_type_guess(file_name.c_str(), nullptr, 0, &uncertain));
    Text mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    if (!mime || uncertain)
        return std::string("application/octet-stream");
    return std::string(mime.get());
}

struct Multipart {
    Bytes body;
    std::string content_type;
};

// Builds the multipart body of a form with files. Paths have passed the file scope already;
// a file is mapped, not copied, so a large one costs no memory of its own.
Result<Multipart> build_multipart(const std::vector<FormPart>& parts) {
    std::unique_ptr<SoupMultipart, decltype(&soup_multipart_free)> form(
        soup_multipart_new(SOUP_FORM_MIME_TYPE_MULTIPART), &soup_multipart_free);
    for (const auto& part : parts) {
        Bytes content;
        std::optional<std::string> file_name = part.file_name;
        if (part.source == FormPart::Source::path) {
            GError* err = nullptr;
            GMappedFile* file = g_mapped_file_new(part.content.c_str(), FALSE, &err);
            if (!file)
                return error("cannot read form file " + part.content + ": " + take_error(err));
            content.reset(g_mapped_file_get_bytes(file));
            g_mapped_file_unref(file);
            if (!file_name) {
                Text base(g_path_get_basename(part.content.c_str()));
                file_name = base.get();
            }
        } else {
            content.reset(g_bytes_new(part.content.data(), part.content.size()));
        }
        std::optional<std::string> type = part.mime;
        if (!type && part.source != FormPart::Source::text && file_name)
            type = guessed_type(*file_name);
        soup_multipart_append_form_file(form.get(), part.name.c_str(),
                                        file_name ? file_name->c_str() : nullptr,
                                        type ? type->c_str() : nullptr, content.get());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART);
    GBytes* body = nullptr;
    soup_multipart_to_message(form.get(), headers, &body);
    Multipart out{Bytes(body), ""};
    if (const char* type = soup_message_headers_get_one(headers, "Content-Type"))
        out.content_type = type;
    soup_message_headers_unref(headers);
    return out;
}

// One message's exchange: its callbacks run inside the transfer's own main context.
struct Exchange {
    enum class Stop {
        none,
        timeout,
        connect_timeout,
        body_too_large,
        headers_too_large,
        too_many_interim,
        no_memory
    };
    Object<GCancellable> cancel{g_cancellable_new()};
    Stop stop = Stop::none;
    bool sent = false;
    bool done = false;
    GInputStream* stream = nullptr;
    GError* failure = nullptr;
    std::string body;
    std::size_t max_body = 0;
    unsigned interim = 0; // the interim (1xx) answers so far
    GSource* timer = nullptr;
    GSource* connect_timer = nullptr;

    ~Exchange() {
        for (GSource* source : {timer, connect_timer}) {
            if (source) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        if (stream)
            g_object_unref(stream);
        g_clear_error(&failure);
    }

    void halt(Stop why) {
        if (stop == Stop::none)
            stop = why;
        g_cancellable_cancel(cancel.get());
    }
};

gboolean on_timeout(gpointer data) {
    static_cast<Exchange*>(data)->halt(Exchange::Stop::timeout);
    return G_SOURCE_REMOVE;
}

gboolean on_connect_timeout(gpointer data) {
    static_cast<Exchange*>(data)->halt(Exchange::Stop::connect_timeout);
    return G_SOURCE_REMOVE;
}

// The request's head is on its way, so the connection (proxy and TLS included) stands.
void on_wrote_headers(SoupMessage*, gpointer data) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (exchange.connect_timer) {
        g_source_destroy(exchange.connect_timer);
        g_source_unref(exchange.connect_timer);
        exchange.connect_timer = nullptr;
    }
}

// libsoup reads interim answers one after another without going back to the main context
// while the next one is already there, so a server that sends them back to back would keep
// this thread busy for as long as it goes on, and the time-out's timer would never run.
void on_got_informational(SoupMessage*, gpointer data) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (++exchange.interim > max_interim_responses)
        exchange.halt(Exchange::Stop::too_many_interim);
}

// Without this a request written in more than one piece after the TLS handshake waits for
// the server's delayed acknowledgement, some 40 ms on every new connection.
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer) {
    if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(connection))
        return;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
}

GSource* add_timer(GMainContext* context, long ms, GSourceFunc callback, Exchange* exchange) {
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min<long>(ms, G_MAXUINT)));
    g_source_set_callback(source, callback, exchange, nullptr);
    g_source_attach(source, context);
    return source;
}

void on_sent(GObject* session, GAsyncResult* result, gpointer data) {
    auto& exchange = *static_cast<Exchange*>(data);
    exchange.stream = soup_session_send_finish(SOUP_SESSION(session), result, &exchange.failure);
    exchange.sent = true;
}

void read_next(Exchange& exchange);

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto& exchange = *static_cast<Exchange*>(data);
    Bytes chunk(
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &exchange.failure));
    if (!chunk || g_bytes_get_size(chunk.get()) == 0) {
        exchange.done = true;
        return;
    }
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &length));
    if (length > exchange.max_body - exchange.body.size()) {
        exchange.halt(Exchange::Stop::body_too_large);
        exchange.done = true;
        return;
    }
    try {
        exchange.body.append(bytes, length);
    } catch (const std::bad_alloc&) {
        exchange.halt(Exchange::Stop::no_memory);
        exchange.done = true;
        return;
    }
    read_next(exchange);
}

void read_next(Exchange& exchange) {
    g_input_stream_read_bytes_async(exchange.stream, read_chunk, G_PRIORITY_DEFAULT,
                                    exchange.cancel.get(), &on_read, &exchange);
}

bool carries_empty_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

} // namespace

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

struct Transfer::State {
    const RequestOptions& request;
    TransferLimits limits;
    GMainContext* context = nullptr;
    Object<SoupSession> session;
    std::optional<Multipart> multipart;

    // Runs the context until `finished` holds. Only this thread ever runs it.
    template <typename Done> void run_until(Done finished) {
        while (!finished())
            g_main_context_iteration(context, TRUE);
    }

    Result<std::string> stop_text(Exchange::Stop stop) const {
        switch (stop) {
        case Exchange::Stop::timeout:
            return error(timeout_text("Operation", limits.timeout_ms));
        case Exchange::Stop::connect_timeout:
            return error(timeout_text("Connection", limits.connect_timeout_ms.value_or(0)));
        case Exchange::Stop::body_too_large:
            return error("response body exceeds " + size_text(limits.max_body));
        case Exchange::Stop::headers_too_large:
            return error("response headers exceed " + size_text(max_response_header_bytes));
        case Exchange::Stop::too_many_interim:
            return error("the server sent more than " + std::to_string(max_interim_responses) +
                         " interim (1xx) responses");
        case Exchange::Stop::no_memory:
            return error("out of memory while receiving the response");
        case Exchange::Stop::none:
            break;
        }
        return std::string();
    }

    void set_body(SoupMessage* message, const Hop& hop) const {
        const auto& body = request.body;
        const bool has_body = hop.with_body && (body.has_value() || multipart.has_value());
        if (has_body && multipart) {
            soup_message_set_request_body_from_bytes(message, multipart->content_type.c_str(),
                                                     multipart->body.get());
        } else if (has_body) {
            Bytes bytes(g_bytes_new(body->data(), body->size()));
            // The page's own Content-Type, among its headers, wins over the body's kind.
            const bool named = has_header(hop.headers, "Content-Type") || request.body_type.empty();
            soup_message_set_request_body_from_bytes(
                message, named ? nullptr : request.body_type.c_str(), bytes.get());
        } else if (carries_empty_body(hop.method)) {
            // POST, PUT and PATCH without a body still say so with an empty one.
            Bytes nothing(g_bytes_new(nullptr, 0));
            soup_message_set_request_body_from_bytes(message, nullptr, nothing.get());
        }
    }
};

Transfer::Transfer(const RequestOptions& request, TransferLimits limits)
    : m_state(std::make_unique<State>(State{request, limits})) {
    m_state->context = g_main_context_new();
    // The session belongs to the context that is the thread's default when it is made.
    g_main_context_push_thread_default(m_state->context);
    // Proxy resolver and TLS database are GLib's defaults, as in the web views' sessions.
    m_state->session.reset(soup_session_new());
}

Transfer::~Transfer() {
    m_state->session.reset();
    // Lets the session's last clean-ups, which it queues on the context, run.
    while (g_main_context_iteration(m_state->context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_state->context);
    g_main_context_unref(m_state->context);
}

Result<std::unique_ptr<Transfer>> Transfer::start(const RequestOptions& request,
                                                  TransferLimits limits) {
    std::optional<Multipart> multipart;
    if (!request.multipart.empty()) {
        WS_TRY(built, build_multipart(request.multipart));
        multipart = std::move(built).value();
    }
    std::unique_ptr<Transfer> transfer(new Transfer(request, limits));
    transfer->m_state->multipart = std::move(multipart);
    return transfer;
}

Result<Reply> Transfer::perform(const Hop& hop) {
    State& state = *m_state;
    std::optional<long> remaining;
    if (state.limits.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *state.limits.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return error(timeout_text("Operation", state.limits.timeout_ms));
        remaining = static_cast<long>(left.count());
    }

    GError* err = nullptr;
    Uri uri(g_uri_parse(hop.url.c_str(), uri_flags, &err));
    if (!uri)
        return error("invalid address: " + take_error(err));
    Object<SoupMessage> message(soup_message_new_from_uri(hop.method.c_str(), uri.get()));
    if (!message)
        return error("cannot send a request to " + hop.url);
    // Redirects are the client's to follow, each target checked against the scope.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

    SoupMessageHeaders* request_headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : hop.headers)
        soup_message_headers_append(request_headers, name.c_str(), value.c_str());
    if (!has_header(hop.headers, "Accept"))
        soup_message_headers_append(request_headers, "Accept", "*/*");
    state.set_body(message.get(), hop);

    Exchange exchange;
    exchange.max_body = state.limits.max_body;
    if (remaining)
        exchange.timer = add_timer(state.context, *remaining, &on_timeout, &exchange);
    if (state.limits.connect_timeout_ms && *state.limits.connect_timeout_ms > 0) {
        exchange.connect_timer = add_timer(state.context, *state.limits.connect_timeout_ms,
                                           &on_connect_timeout, &exchange);
        g_signal_connect(message.get(), "wrote-headers", G_CALLBACK(&on_wrote_headers), &exchange);
    }

    g_signal_connect(message.get(), "network-event", G_CALLBACK(&on_network_event), nullptr);
    g_signal_connect(message.get(), "got-informational", G_CALLBACK(&on_got_informational),
                     &exchange);
    soup_session_send_async(state.session.get(), message.get(), G_PRIORITY_DEFAULT,
                            exchange.cancel.get(), &on_sent, &exchange);
    state.run_until([&] { return exchange.sent; });
    // From here on nothing may call back into this exchange once it is gone.
    g_signal_handlers_disconnect_by_data(message.get(), &exchange);
    WS_CHECK(state.stop_text(exchange.stop));
    if (!exchange.stream)
        return error(take_error(std::exchange(exchange.failure, nullptr)));

    Reply reply;
    reply.status = soup_message_get_status(message.get());
    reply.url = hop.url;
    SoupMessageHeaders* response_headers = soup_message_get_response_headers(message.get());
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, response_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    std::size_t header_bytes = 0;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
        header_bytes += std::strlen(name) + std::strlen(value) + 4;
        if (header_bytes > max_response_header_bytes)
            return error("response headers exceed " + size_text(max_response_header_bytes));
        reply.headers.emplace_back(name, value);
    }
    // A declared length beyond the limit fails before any of the body is read.
    if (hop.method != "HEAD" &&
        soup_message_headers_get_encoding(response_headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(response_headers)) >
            state.limits.max_body)
        return error("response body exceeds " + size_text(state.limits.max_body));

    read_next(exchange);
    state.run_until([&] { return exchange.done; });
    WS_CHECK(state.stop_text(exchange.stop));
    if (exchange.failure)
        return error(take_error(std::exchange(exchange.failure, nullptr)));
    reply.body = std::move(exchange.body);

    if (const char* location = soup_message_headers_get_one(response_headers, "Location");
        location && reply.status >= 300 && reply.status <= 399) {
        const std::string written = escape_bare_percent(location);
        Uri target(g_uri_parse_relative(uri.get(), written.c_str(), uri_flags, nullptr));
        if (target) {
            Text text(g_uri_to_string(target.get()));
            reply.location = text.get();
        }
    }
    return reply;
}

} // namespace ws::core::http
