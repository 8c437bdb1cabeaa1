// The HTTP client table, and the redirect and scope policy of the requests sent through it.
#include "core/http_client.h"

#include "core/http_request.h"
#include "core/http_transfer.h"
#include "core/url.h"

#include "windowshell/json_reader.h"

#include <algorithm>
#include <chrono>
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
        data = valid_utf8(reply.body);
        break;
    case ResponseType::bytes:
        // As a binary value: a 64 MiB body as an array of numbers would take a gigabyte.
        data = json::binary(json::binary_t::container_type(reply.body.begin(), reply.body.end()));
        break;
    }

    return json{{"url", valid_utf8(reply.url)},
                {"status", reply.status},
                {"ok", reply.status >= 200 && reply.status <= 299},
                {"headers", std::move(headers)},
                {"rawHeaders", std::move(raw_headers)},
                {"data", std::move(data)}};
}

struct Limits {
    std::optional<long> connect_timeout_ms;
    long max_redirections = default_max_redirections;
};

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            return equals_ignoring_case(header.first, name);
        });
    });
}

Result<json> send_request(const HttpScope& scope, const FileScope& files, std::size_t max_body,
                          const Limits& limits, const json& page_options) {
    WS_TRY(options, read_request(page_options));
    const RequestOptions& request = *options;

    // The address checked is the one that goes out, query included.
    WS_TRY(admitted, check_http_address(scope, outgoing_address(request.url, request.query)));
    // The first refused file in the page's order is the one reported.
    for (const auto& part : request.multipart) {
        if (part.source == FormPart::Source::path && !file_allowed(files, part.content))
            return error("path not allowed on the configured scope: " + part.content);
    }

    TransferLimits transfer_limits{limits.connect_timeout_ms, max_body, {}, 0};
    if (request.timeout_ms && *request.timeout_ms > 0) {
        // The time-out covers the whole chain of redirects, not each step of it.
        transfer_limits.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(*request.timeout_ms);
        transfer_limits.timeout_ms = *request.timeout_ms;
    }
    WS_TRY(transfer, Transfer::start(request, transfer_limits));

    Hop hop{std::move(admitted).value(), request.method, request.headers, true};
    for (long followed = 0;; ++followed) {
        WS_TRY(reply, (*transfer)->perform(hop));

        // Zero redirections means the page wants to see the redirect itself.
        if (!is_followed_redirect(reply->status) || !reply->location ||
            limits.max_redirections == 0)
            return response_json(std::move(reply).value(), request.response_type);
        if (followed == limits.max_redirections)
            return error("too many redirects: more than " +
                         std::to_string(limits.max_redirections));

        WS_TRY(target, check_http_address(scope, *reply->location));

        // Like browsers: 303 turns every method but HEAD into a bodiless GET, and 301 and 302
        // do so for POST; 307 and 308 repeat the request as it was.
        const long status = reply->status;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.with_body = false;
            remove_headers(hop.headers, {"Content-Type", "Content-Length", "Content-Encoding",
                                         "Content-Language", "Content-Location"});
        }
        // Credentials meant for one origin are not handed to another.
        if (origin_of(reply->url) != origin_of(*target))
            remove_headers(hop.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        hop.url = std::move(target).value();
    }
}

} // namespace

HttpClientTable::HttpClientTable(HttpScope scope, FileScope files, std::size_t max_response_body)
    : m_scope(std::move(scope)), m_files(std::move(files)), m_max_response_body(max_response_body) {
}

HttpClientTable::~HttpClientTable() = default;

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
    m_clients.emplace(client, ClientOptions{*connect_timeout, *max_redirections});
    return client;
}

Status HttpClientTable::drop(std::uint32_t client) {
    std::lock_guard lock(m_mutex);
    if (m_clients.erase(client) == 0)
        return error(http_client_missing_message);
    return {};
}

Result<nlohmann::json> HttpClientTable::request(std::uint32_t client,
                                                const nlohmann::json& options) {
    Limits limits;
    {
        // The lock covers the lookup only; the transfer runs without it, so a slow server
        // holds up no other page.
        std::lock_guard lock(m_mutex);
        const auto it = m_clients.find(client);
        if (it == m_clients.end())
            return error(http_client_missing_message);
        limits.connect_timeout_ms = it->second.connect_timeout_ms;
        limits.max_redirections = it->second.max_redirections.value_or(default_max_redirections);
    }
    try {
        return send_request(m_scope, m_files, m_max_response_body, limits, options);
    } catch (const nlohmann::json::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    } catch (const std::bad_alloc&) {
        return error("out of memory while handling the HTTP request");
    } catch (const std::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    }
}

std::size_t HttpClientTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

} // namespace ws::core
