// The HTTP exchanges of one request through libsoup, on the transfer thread's main context.
#include "core/http_transfer.h"

#include "core/transfer_thread.h"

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
// Text that GLib allocates must go back through g_free, not delete, which a plain unique_ptr<char>
// would use.
struct TextFree {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// Addresses reach the transfer normalised, with their percent-escapes as the page wrote them.
constexpr GUriFlags uri_flags = G_URI_FLAGS_ENCODED;
constexpr std::size_t read_chunk = std::size_t{64} << 10;

// Takes ownership of the error and frees it, so a caller must not use or free it afterwards. A
// null error gives a fixed text.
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

// The content type carries the boundary that separates the parts in the body, so the two are valid
// only as a pair from the same build.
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
            // The bytes hold their own reference to the mapping, so the file handle can be
            // released right away while the mapped content lives on as long as the bytes do.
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
        // A text part never gets a guessed type, and a bytes part gets one only when it has a file
        // name to guess from. A path part has a name by now, so this must come after the fallback
        // above.
        if (!type && part.source != FormPart::Source::text && file_name)
            type = guessed_type(*file_name);
        soup_multipart_append_form_file(form.get(), part.name.c_str(),
                                        file_name ? file_name->c_str() : nullptr,
                                        type ? type->c_str() : nullptr, content.get());
    }
    // libsoup writes the multipart content type, boundary included, into a header set, so a
    // temporary one is made just to read it back.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART);
    GBytes* body = nullptr;
    soup_multipart_to_message(form.get(), headers, &body);
    Multipart out{Bytes(body), ""};
    if (const char* type = soup_message_headers_get_one(headers, "Content-Type"))
        out.content_type = type;
    soup_message_headers_unref(headers);
    return out;
}

// A client's session opens a connection for every request in flight over HTTP/1.1 that finds
// none free, up to as many as there may be transfers: a request to a server that never answers
// holds only its own, as it always did. The transfer thread's limit bounds them all together.
constexpr guint connections_in_all = max_transfers;

// The budget's ticket of one transfer: the response bytes it holds, given back when the last of
// the transfer and its exchanges has gone, and the transfer's place among those under way.
struct Account {
    TransferThread& thread;
    std::uint64_t transfer;
    std::size_t held = 0;

    explicit Account(TransferThread& t) : thread(t), transfer(t.transfer_began()) {}
    ~Account() {
        thread.give_back(held);
        thread.transfer_ended(transfer);
    }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
};

// One message's exchange, on the transfer thread. It is held by every operation of its own
// that may still call back (its timers go when it ends), and ends exactly once: from then on a late callback (a
// cancelled read coming back) only lets go of it.
struct Exchange {
    enum class Stop {
        none,
        timeout,
        connect_timeout,
        body_too_large,
        headers_too_large,
        too_many_interim,
        no_memory,
        cancelled
    };
    std::shared_ptr<Account> account;
    Object<SoupMessage> message;
    Uri uri;
    std::string url;
    std::string method;
    Transfer::Done done;
    // What the failure texts need of the limits.
    std::size_t max_body = 0;
    long timeout_ms = 0;
    long connect_timeout_ms = 0;

    Object<GCancellable> cancel{g_cancellable_new()};
    Stop stop = Stop::none;
    bool ended = false;
    bool waiting = false; // for the budget, with `chunk` not yet in the body
    GInputStream* stream = nullptr;
    Reply reply;
    std::string chunk;
    unsigned interim = 0; // the interim (1xx) answers so far
    GSource* timer = nullptr;
    GSource* connect_timer = nullptr;
    int refs = 1;

    Exchange* ref() {
        ++refs;
        return this;
    }
    void unref() {
        if (--refs == 0)
            delete this;
    }

    ~Exchange() {
        drop_timers();
        if (stream)
            g_object_unref(stream);
    }

    void drop_timers() {
        for (GSource** source : {&timer, &connect_timer}) {
            if (*source) {
                g_source_destroy(*source);
                g_source_unref(*source);
                *source = nullptr;
            }
        }
    }

    std::string stop_text() const {
        switch (stop) {
        case Stop::timeout:
            return timeout_text("Operation", timeout_ms);
        case Stop::connect_timeout:
            return timeout_text("Connection", connect_timeout_ms);
        case Stop::body_too_large:
            return "response body exceeds " + size_text(max_body);
        case Stop::headers_too_large:
            return "response headers exceed " + size_text(max_response_header_bytes);
        case Stop::too_many_interim:
            return "the server sent more than " + std::to_string(max_interim_responses) +
                   " interim (1xx) responses";
        case Stop::no_memory:
            return "out of memory while receiving the response";
        case Stop::cancelled:
            return cancelled_text;
        case Stop::none:
            break;
        }
        return {};
    }

    // Ends the exchange with its reply or its failure; a stop that came first wins over both.
    void end(Result<Reply> result) {
        if (ended)
            return;
        ended = true;
        drop_timers();
        if (message)
            g_signal_handlers_disconnect_by_data(message.get(), this);
        if (stop != Stop::none)
            result = error(stop_text());
        else if (!result.ok())
            g_cancellable_cancel(cancel.get());
        // Holds itself while the caller's code runs: it may start the next hop, or let the
        // transfer go.
        Exchange* self = ref();
        Transfer::Done finished = std::move(done);
        finished(std::move(result));
        self->unref();
    }

    void fail(GError* err) { end(error(take_error(err))); }

    void halt(Stop why) {
        if (stop == Stop::none)
            stop = why;
        g_cancellable_cancel(cancel.get());
        // A read waiting for the budget has no operation to come back cancelled.
        if (waiting) {
            waiting = false;
            account->thread.stop_waiting(account->transfer);
            end(error(stop_text()));
        }
    }
};

gboolean on_timeout(gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    g_source_unref(std::exchange(exchange->timer, nullptr));
    exchange->halt(Exchange::Stop::timeout);
    return G_SOURCE_REMOVE;
}

gboolean on_connect_timeout(gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    g_source_unref(std::exchange(exchange->connect_timer, nullptr));
    exchange->halt(Exchange::Stop::connect_timeout);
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
// the thread busy for as long as it goes on, and the time-out's timer would never run.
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

// The caller owns the returned reference, while the context keeps another until the source is
// destroyed. GLib takes the interval as an unsigned int, so a longer time is capped; with a 64-bit
// long, 4294967296 would otherwise wrap to 0 and fire at once.
GSource* add_timer(GMainContext* context, long ms, GSourceFunc callback, Exchange* exchange) {
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min<long>(ms, G_MAXUINT)));
    // The exchange destroys its timers when it ends, so a timer never outlives it.
    g_source_set_callback(source, callback, exchange, nullptr);
    g_source_attach(source, context);
    return source;
}

void read_next(Exchange* exchange);

// Appends the chunk read, once the budget lets the transfer hold it.
void keep_chunk(Exchange* exchange) {
    Exchange& e = *exchange;
    e.waiting = false;
    try {
        e.reply.body.append(e.chunk);
    } catch (const std::bad_alloc&) {
        e.halt(Exchange::Stop::no_memory);
        e.end(error(e.stop_text()));
        return;
    }
    e.account->held += e.chunk.size();
    read_next(exchange);
}

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    Exchange& e = *exchange;
    GError* err = nullptr;
    const gssize length = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &err);
    if (e.ended) {
        g_clear_error(&err);
        exchange->unref();
        return;
    }
    if (length < 0) {
        e.fail(err);
    } else if (length == 0) {
        e.end(std::move(e.reply));
    } else if (static_cast<std::size_t>(length) > e.max_body - e.reply.body.size()) {
        e.halt(Exchange::Stop::body_too_large);
        e.end(error(e.stop_text()));
    } else {
        e.chunk.resize(static_cast<std::size_t>(length));
        TransferThread& thread = e.account->thread;
        e.waiting = true;
        // The bytes are the budget's from here on, whether they are kept now or later. The
        // exchange is held while it waits, and let go with the waiting, however that ends.
        std::shared_ptr<Exchange> held(exchange->ref(), [](Exchange* x) { x->unref(); });
        if (thread.take(e.account->transfer, e.chunk.size(), [held] {
                if (held->ended)
                    held->account->thread.give_back(held->chunk.size());
                else
                    keep_chunk(held.get());
            }))
            keep_chunk(exchange);
    }
    exchange->unref();
}

void read_next(Exchange* exchange) {
    exchange->chunk.resize(read_chunk);
    g_input_stream_read_async(exchange->stream, exchange->chunk.data(), read_chunk,
                              G_PRIORITY_DEFAULT, exchange->cancel.get(), &on_read,
                              exchange->ref());
}

// The reply's head: its status and headers, and the body if it has one that fits.
void on_sent(GObject* session, GAsyncResult* result, gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    Exchange& e = *exchange;
    GError* err = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(session), result, &err);
    if (e.ended) {
        g_clear_error(&err);
        if (stream)
            g_object_unref(stream);
        exchange->unref();
        return;
    }
    if (!stream) {
        e.fail(err);
        exchange->unref();
        return;
    }
    e.stream = stream;
    // From here on the connect timer has nothing to time.
    on_wrote_headers(nullptr, exchange);

    Reply& reply = e.reply;
    reply.status = soup_message_get_status(e.message.get());
    reply.url = e.url;
    SoupMessageHeaders* response_headers = soup_message_get_response_headers(e.message.get());
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, response_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    std::size_t header_bytes = 0;
    bool headers_fit = true;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
        header_bytes += std::strlen(name) + std::strlen(value) + 4;
        if (header_bytes > max_response_header_bytes) {
            headers_fit = false;
            break;
        }
        reply.headers.emplace_back(name, value);
    }
    if (const char* location = soup_message_headers_get_one(response_headers, "Location");
        location && reply.status >= 300 && reply.status <= 399) {
        const std::string written = escape_bare_percent(location);
        Uri target(g_uri_parse_relative(e.uri.get(), written.c_str(), uri_flags, nullptr));
        if (target) {
            Text text(g_uri_to_string(target.get()));
            reply.location = text.get();
        }
    }
    const bool declared = e.method != "HEAD" && soup_message_headers_get_encoding(response_headers) ==
                                                    SOUP_ENCODING_CONTENT_LENGTH;
    const auto length =
        declared ? static_cast<std::uint64_t>(soup_message_headers_get_content_length(response_headers))
                 : 0;
    if (!headers_fit) {
        e.end(error("response headers exceed " + size_text(max_response_header_bytes)));
    } else if (length > e.max_body) {
        // A declared length beyond the limit fails before any of the body is read.
        e.end(error("response body exceeds " + size_text(e.max_body)));
    } else {
        // The declared length is only reserved, not touched: a server that declares much and
        // sends little costs address space, not memory.
        try {
            reply.body.reserve(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
        }
        read_next(exchange);
    }
    exchange->unref();
}

bool carries_empty_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

} // namespace

// Whole mebibytes are shown as such and the rest as bytes: 2097152 gives "2 MiB", 1572864 gives
// "1572864 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

struct ClientSession::State {
    Object<SoupSession> session;
};

ClientSession::ClientSession() : m_state(std::make_unique<State>()) {
    // Proxy resolver and TLS database are GLib's defaults, as in the web views' sessions. The
    // session belongs to the thread's default context, the transfer thread's.
    m_state->session.reset(soup_session_new_with_options(
        "max-conns", connections_in_all, "max-conns-per-host", connections_in_all, nullptr));
}

ClientSession::~ClientSession() = default;

void ClientSession::close_idle_connections() {
    // With no message under way, the abort only closes the idle connections; the session makes
    // new ones for its next requests.
    soup_session_abort(m_state->session.get());
}

struct Transfer::State {
    TransferThread& thread;
    std::shared_ptr<ClientSession> session;
    const RequestOptions& request;
    TransferLimits limits;
    std::optional<Multipart> multipart;
    std::shared_ptr<Account> account;
    // The body, copied once for every hop; a message may hold it a little beyond the transfer.
    Bytes body_bytes;
    // The hop under way (held until the next one, or the transfer's end), and whether the
    // request was cancelled.
    Exchange* current = nullptr;
    bool cancelled = false;

    ~State() {
        if (current)
            current->unref();
    }

    void set_body(SoupMessage* message, const Hop& hop) const {
        const auto& body = request.body;
        const bool has_body = hop.with_body && (body.has_value() || multipart.has_value());
        if (has_body && multipart) {
            soup_message_set_request_body_from_bytes(message, multipart->content_type.c_str(),
                                                     multipart->body.get());
        } else if (has_body) {
            // The page's own Content-Type, among its headers, wins over the body's kind.
            const bool named = has_header(hop.headers, "Content-Type") || request.body_type.empty();
            soup_message_set_request_body_from_bytes(
                message, named ? nullptr : request.body_type.c_str(), body_bytes.get());
        } else if (carries_empty_body(hop.method)) {
            // POST, PUT and PATCH without a body still say so with an empty one.
            Bytes nothing(g_bytes_new(nullptr, 0));
            soup_message_set_request_body_from_bytes(message, nullptr, nothing.get());
        }
    }
};

Transfer::Transfer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Transfer::~Transfer() = default;

Result<std::unique_ptr<Transfer>> Transfer::start(TransferThread& thread,
                                                  std::shared_ptr<ClientSession> session,
                                                  const RequestOptions& request,
                                                  TransferLimits limits) {
    std::optional<Multipart> multipart;
    if (!request.multipart.empty()) {
        WS_TRY(built, build_multipart(request.multipart));
        multipart = std::move(built).value();
    }
    auto state = std::unique_ptr<State>(new State{thread, std::move(session), request, limits,
                                                  std::move(multipart),
                                                  std::make_shared<Account>(thread), nullptr,
                                                  nullptr, false});
    if (request.body)
        state->body_bytes.reset(g_bytes_new(request.body->data(), request.body->size()));
    return std::unique_ptr<Transfer>(new Transfer(std::move(state)));
}

void Transfer::perform(const Hop& hop, Done done) {
    State& state = *m_state;
    // The end of every hop goes through the context, so that `done` never runs inside this call.
    auto fail_later = [&](std::string text) {
        state.thread.post([done = std::move(done), text = std::move(text)] { done(error(text)); });
    };
    if (state.cancelled)
        return fail_later(cancelled_text);
    std::optional<long> remaining;
    if (state.limits.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *state.limits.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail_later(timeout_text("Operation", state.limits.timeout_ms));
        remaining = static_cast<long>(left.count());
    }

    GError* err = nullptr;
    Uri uri(g_uri_parse(hop.url.c_str(), uri_flags, &err));
    if (!uri)
        return fail_later("invalid address: " + take_error(err));
    Object<SoupMessage> message(soup_message_new_from_uri(hop.method.c_str(), uri.get()));
    if (!message)
        return fail_later("cannot send a request to " + hop.url);
    // Redirects are the client's to follow, each target checked against the scope.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

    SoupMessageHeaders* request_headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : hop.headers)
        soup_message_headers_append(request_headers, name.c_str(), value.c_str());
    if (!has_header(hop.headers, "Accept"))
        soup_message_headers_append(request_headers, "Accept", "*/*");
    state.set_body(message.get(), hop);

    auto* exchange = new Exchange;
    exchange->account = state.account;
    exchange->message = std::move(message);
    exchange->uri = std::move(uri);
    exchange->url = hop.url;
    exchange->method = hop.method;
    exchange->done = std::move(done);
    exchange->max_body = state.limits.max_body;
    exchange->timeout_ms = state.limits.timeout_ms;
    exchange->connect_timeout_ms = state.limits.connect_timeout_ms.value_or(0);
    GMainContext* context = state.thread.context();
    SoupMessage* sent = exchange->message.get();
    if (remaining)
        exchange->timer = add_timer(context, *remaining, &on_timeout, exchange);
    if (exchange->connect_timeout_ms > 0) {
        exchange->connect_timer =
            add_timer(context, exchange->connect_timeout_ms, &on_connect_timeout, exchange);
        g_signal_connect(sent, "wrote-headers", G_CALLBACK(&on_wrote_headers), exchange);
    }
    g_signal_connect(sent, "network-event", G_CALLBACK(&on_network_event), exchange);
    g_signal_connect(sent, "got-informational", G_CALLBACK(&on_got_informational), exchange);
    if (state.current)
        state.current->unref();
    state.current = exchange->ref();
    // The send holds its own reference; the one made here is the exchange's, let go when it ends
    // or when the last of its operations has come back.
    soup_session_send_async(state.session->state().session.get(), sent, G_PRIORITY_DEFAULT,
                            exchange->cancel.get(), &on_sent, exchange->ref());
    exchange->unref();
}

void Transfer::cancel() {
    State& state = *m_state;
    state.cancelled = true;
    if (state.current && !state.current->ended)
        state.current->halt(Exchange::Stop::cancelled);
}

} // namespace ws::core::http
