// The HTTP client table, and the redirect and scope policy of the requests sent through it.
#include "core/http_client.h"

#include "core/http_request.h"
#include "core/http_transfer.h"
#include "core/transfer_thread.h"
#include "core/url.h"

#include "windowshell/json_reader.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace ws::core {
namespace {

using nlohmann::json;
using namespace http;

// Deeper JSON than this is refused: the writer that later serialises the answer recurses once
// per level, and a body of nothing but brackets must not exhaust the worker's stack.
constexpr int max_json_depth = 512;

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<json> response_json(Reply reply, ResponseType type) {
    json headers = json::object();
    json raw_headers = json::object();
    for (auto& [name, value] : reply.headers) {
        const std::string key = valid_utf8(ascii_lower(name));
        std::string text = valid_utf8(value);
        auto& joined = headers[key];
        joined = joined.is_null() ? json(text) : json(joined.get<std::string>() + ", " + text);
        raw_headers[key].push_back(std::move(text));
    }

    json data;
    switch (type) {
    case ResponseType::json:
        // An empty body (a HEAD request, 204 No Content) has no JSON to read and answers null.
        if (!trim(reply.body).empty()) {
            if (!ws::json_nesting_within(reply.body, max_json_depth))
                return error("response body is not usable JSON: nested deeper than " +
                             std::to_string(max_json_depth) + " levels");
            try {
                data = json::parse(reply.body);
            } catch (const json::parse_error& e) {
                return error(std::string("response body is not valid JSON: ") + e.what());
            }
        }
        break;
    case ResponseType::text:
        // Most bodies are valid already and are moved, not copied.
        if (g_utf8_validate_len(reply.body.data(), reply.body.size(), nullptr))
            data = std::move(reply.body);
        else
            data = valid_utf8(reply.body);
        break;
    case ResponseType::bytes:
        // As a binary value: a 64 MiB body as an array of numbers would take a gigabyte. The
        // body's own copy goes as soon as it has been taken.
        data = json::binary(json::binary_t::container_type(reply.body.begin(), reply.body.end()));
        std::string().swap(reply.body);
        break;
    }

    return json{{"url", valid_utf8(reply.url)},
                {"status", reply.status},
                {"ok", reply.status >= 200 && reply.status <= 299},
                {"headers", std::move(headers)},
                {"rawHeaders", std::move(raw_headers)},
                {"data", std::move(data)}};
}

using Limits = HttpClientTable::Limits;

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            return equals_ignoring_case(header.first, name);
        });
    });
}

// The answer of a request, whatever went wrong while it was being made.
template <typename Make> Result<json> guarded(Make make) {
    try {
        return make();
    } catch (const nlohmann::json::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    } catch (const std::bad_alloc&) {
        return error("out of memory while handling the HTTP request");
    } catch (const std::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    }
}

// One request from its first hop to its answer, on the transfer thread. It owns itself from
// its first hop on, and goes once its answer has been given.
struct Run {
    const HttpScope& scope;
    HttpClientTable::Done done;
    // Called on the answer, before `done`: the table stops tracking the request.
    std::function<void()> ended;
    RequestOptions request;
    Limits limits;
    Hop hop;
    long followed = 0;
    std::unique_ptr<Transfer> transfer;

    static void next(Run* run) {
        run->transfer->perform(run->hop, [run](Result<Reply> reply) {
            if (!run->replied(std::move(reply)))
                next(run);
        });
    }

    // Ends the run with its answer, or sets up the next hop and answers false.
    bool replied(Result<Reply> reply) {
        Result<json> answer = guarded([&]() -> Result<json> {
            WS_TRY(got, std::move(reply));
            // Zero redirections means the page wants to see the redirect itself.
            if (!is_followed_redirect(got->status) || !got->location ||
                limits.max_redirections == 0)
                return response_json(std::move(got).value(), request.response_type);
            if (followed == limits.max_redirections)
                return error("too many redirects: more than " +
                             std::to_string(limits.max_redirections));
            WS_TRY(target, check_http_address(scope, *got->location));

            // Like browsers: 303 turns every method but HEAD into a bodiless GET, and 301 and
            // 302 do so for POST; 307 and 308 repeat the request as it was.
            const long status = got->status;
            if ((status == 303 && hop.method != "HEAD") ||
                ((status == 301 || status == 302) && hop.method == "POST")) {
                hop.method = "GET";
                hop.with_body = false;
                remove_headers(hop.headers, {"Content-Type", "Content-Length", "Content-Encoding",
                                             "Content-Language", "Content-Location"});
            }
            // Credentials meant for one origin are not handed to another.
            if (origin_of(got->url) != origin_of(*target))
                remove_headers(hop.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
            hop.url = std::move(target).value();
            ++followed;
            return json(nullptr);
        });
        if (answer.ok() && answer.value().is_null())
            return false;
        // The transfer, and with it its share of the body budget, goes once the answer has
        // been made from its body.
        std::unique_ptr<Run> self(this);
        HttpClientTable::Done finished = std::move(done);
        ended();
        finished(std::move(answer));
        return true;
    }
};

} // namespace

HttpClientTable::HttpClientTable(HttpScope scope, FileScope files, std::size_t max_response_body,
                                 std::size_t bodies_in_flight)
    : m_scope(std::move(scope)), m_files(std::move(files)), m_max_response_body(max_response_body),
      m_thread(std::make_unique<TransferThread>(bodies_in_flight)) {
    m_thread->set_after_burst([this] { close_idle_connections(); });
}

void HttpClientTable::close_idle_connections() {
    std::vector<std::shared_ptr<ClientSession>> sessions;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [number, client] : m_clients)
            if (client.session)
                sessions.push_back(client.session);
    }
    for (const auto& session : sessions)
        session->close_idle_connections();
}

HttpClientTable::~HttpClientTable() {
    {
        std::lock_guard lock(m_mutex);
        for (auto& [number, client] : m_clients)
            release_on_thread(std::move(client.session));
        m_clients.clear();
    }
    m_thread.reset();
}

void HttpClientTable::release_on_thread(std::shared_ptr<ClientSession> session) {
    // A session is let go on the thread it belongs to, after the requests queued before.
    if (session)
        m_thread->post([session = std::move(session)]() mutable { session.reset(); });
}

Result<std::uint32_t> HttpClientTable::create(const nlohmann::json& options) {
    if (!options.is_null() && !options.is_object())
        return error("http client options must be an object");
    const json none = json::object();
    const json& given = options.is_null() ? none : options;
    WS_TRY(connect_timeout, read_whole_number(given, "connectTimeout", " of milliseconds"));
    WS_TRY(max_redirections, read_whole_number(given, "maxRedirections", ""));

    std::lock_guard lock(m_mutex);
    // Numbers are not reused while a client holds them, even after the counter wraps.
    while (m_next == 0 || m_clients.contains(m_next))
        ++m_next;
    const std::uint32_t client = m_next++;
    m_clients.emplace(client, ClientOptions{*connect_timeout, *max_redirections, nullptr});
    return client;
}

Status HttpClientTable::drop(std::uint32_t client) {
    std::shared_ptr<ClientSession> session;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_clients.find(client);
        if (it == m_clients.end())
            return error(http_client_missing_message);
        session = std::move(it->second.session);
        m_clients.erase(it);
    }
    // Requests under way hold the session too, and finish.
    release_on_thread(std::move(session));
    return {};
}

void HttpClientTable::send(std::uint32_t client, const nlohmann::json& options, Done done,
                           std::string window) {
    auto begin = [this, client, options, done = std::move(done),
                  window = std::move(window)]() mutable {
        const std::uint64_t request = ++m_next_request;
        m_tracked.emplace(request, Tracked{std::move(window)});
        m_thread->admit([this, client, options = std::move(options), done = std::move(done),
                         request]() mutable { start(client, options, done, request); });
    };
    if (m_thread->on_thread())
        begin();
    else
        m_thread->post(std::move(begin));
}

void HttpClientTable::cancel_requests_of(std::string window) {
    // After every request posted before it, so that each of those is tracked by then.
    m_thread->post([this, window = std::move(window)] {
        for (auto& [request, tracked] : m_tracked) {
            if (tracked.window != window || tracked.cancelled)
                continue;
            tracked.cancelled = true;
            if (tracked.transfer)
                tracked.transfer->cancel();
        }
    });
}

void HttpClientTable::start(std::uint32_t client, const nlohmann::json& options, Done& done,
                            std::uint64_t request) {
    const auto tracked = m_tracked.find(request);
    if (tracked->second.cancelled) {
        // Cancelled while it waited for its turn: it never goes out.
        m_tracked.erase(tracked);
        done(error(cancelled_text));
        return;
    }
    auto untrack = [this, request] { m_tracked.erase(request); };
    Limits limits;
    std::shared_ptr<ClientSession> session;
    {
        // The lock covers the lookup only.
        std::lock_guard lock(m_mutex);
        const auto it = m_clients.find(client);
        if (it == m_clients.end()) {
            m_tracked.erase(tracked);
            done(error(http_client_missing_message));
            return;
        }
        limits.connect_timeout_ms = it->second.connect_timeout_ms;
        limits.max_redirections = it->second.max_redirections.value_or(default_max_redirections);
        session = it->second.session;
    }
    auto run = std::make_unique<Run>(
        Run{m_scope, std::move(done), std::move(untrack), {}, limits, {}, 0, nullptr});
    Result<json> refused = guarded([&]() -> Result<json> {
        WS_TRY(options_read, read_request(options));
        run->request = std::move(options_read).value();
        const RequestOptions& request = run->request;

        // The address checked is the one that goes out, query included.
        WS_TRY(admitted, check_http_address(m_scope, outgoing_address(request.url, request.query)));
        // The first refused file in the page's order is the one reported.
        for (const auto& part : request.multipart) {
            if (part.source == FormPart::Source::path && !file_allowed(m_files, part.content))
                return error("path not allowed on the configured scope: " + part.content);
        }
        TransferLimits transfer_limits{limits.connect_timeout_ms, m_max_response_body, {}, 0};
        if (request.timeout_ms && *request.timeout_ms > 0) {
            // The time-out covers the whole chain of redirects, not each step of it.
            transfer_limits.deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(*request.timeout_ms);
            transfer_limits.timeout_ms = *request.timeout_ms;
        }
        if (!session) {
            session = std::make_shared<ClientSession>();
            std::lock_guard lock(m_mutex);
            // A client dropped meanwhile keeps no session; this request still goes.
            if (const auto it = m_clients.find(client); it != m_clients.end() && !it->second.session)
                it->second.session = session;
        }
        WS_TRY(transfer, Transfer::start(*m_thread, session, request, transfer_limits));
        run->transfer = std::move(transfer).value();
        run->hop = Hop{std::move(admitted).value(), request.method, request.headers, true};
        return json(nullptr);
    });
    if (!refused.ok()) {
        HttpClientTable::Done finished = std::move(run->done);
        run->ended();
        run.reset();
        finished(std::move(refused));
        return;
    }
    tracked->second.transfer = run->transfer.get();
    Run::next(run.release());
}

Result<nlohmann::json> HttpClientTable::request(std::uint32_t client,
                                                const nlohmann::json& options) {
    std::promise<Result<json>> answer;
    auto answered = answer.get_future();
    send(client, options, [&answer](Result<json> result) { answer.set_value(std::move(result)); });
    return answered.get();
}

void HttpClientTable::post(std::function<void()> task) { m_thread->post(std::move(task)); }

void HttpClientTable::post_all(std::vector<std::function<void()>> tasks) {
    m_thread->post_all(std::move(tasks));
}

void HttpClientTable::wait_for_transfers() { m_thread->wait_idle(); }

std::size_t HttpClientTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

} // namespace ws::core
