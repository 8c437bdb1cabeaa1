// The process-wide table of HTTP clients and the requests sent through them.
#pragma once

#include "windowshell/result.h"
#include "windowshell/scopes.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace ws::core {

inline constexpr const char* http_client_missing_message = "http client dropped or not initialized";

// The largest response body a request keeps in memory; a longer one fails the request.
inline constexpr std::size_t default_max_response_body = std::size_t{64} << 20;
// How many redirects a client follows when its options name no limit.
inline constexpr long default_max_redirections = 5;

class HttpClientTable {
public:
    HttpClientTable(HttpScope scope, FileScope files,
                    std::size_t max_response_body = default_max_response_body);
    ~HttpClientTable();

    // Creates a client from the page's options and answers its number.
    Result<std::uint32_t> create(const nlohmann::json& options);
    // Removes a client; requests already under way finish.
    Status drop(std::uint32_t client);
    // Sends one request and waits for its response: call it on a worker thread. Answers the
    // response object, or the refusal or failure text.
    Result<nlohmann::json> request(std::uint32_t client, const nlohmann::json& options);
    std::size_t size() const;

private:
    struct ClientOptions {
        std::optional<long> connect_timeout_ms;
        std::optional<long> max_redirections;
    };
    HttpScope m_scope;
    FileScope m_files;
    std::size_t m_max_response_body;
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, ClientOptions> m_clients;
    std::uint32_t m_next = 1;
};

} // namespace ws::core
