// The process-wide table of HTTP clients and the requests sent through them.
#pragma once

#include "windowshell/result.h"
#include "windowshell/scopes.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ws::core {

inline constexpr const char* http_client_missing_message = "http client dropped or not initialized";

// The largest response body a request keeps in memory; a longer one fails the request.
inline constexpr std::size_t default_max_response_body = std::size_t{64} << 20;
// How many response bytes all requests together may hold while they are read: one that would go
// beyond it waits for others to let go of theirs (its server waits with it).
inline constexpr std::size_t default_bodies_in_flight = std::size_t{128} << 20;
// How many redirects a client follows when its options name no limit.
inline constexpr long default_max_redirections = 5;

namespace http {
class ClientSession;
class Transfer;
class TransferThread;
} // namespace http

// Every request runs on the table's one transfer thread, each client with a session of its own
// whose connections are kept for its next requests.
class HttpClientTable {
public:
    HttpClientTable(HttpScope scope, FileScope files,
                    std::size_t max_response_body = default_max_response_body,
                    std::size_t bodies_in_flight = default_bodies_in_flight);
    // Lets the requests under way finish.
    ~HttpClientTable();

    // Creates a client from the page's options and answers its number.
    Result<std::uint32_t> create(const nlohmann::json& options);
    // Removes a client; requests already under way finish.
    Status drop(std::uint32_t client);
    using Done = std::function<void(Result<nlohmann::json>)>;
    // Sends one request for the page of the window `window` (empty for none); `done` gets the
    // response object, or the refusal or failure text, on the transfer thread. Any thread.
    void send(std::uint32_t client, const nlohmann::json& options, Done done,
              std::string window = {});
    // Cancels every request the window's page has sent so far, whether it waits for its turn
    // or is under way: its connection is closed, what it has read is let go, and it fails with
    // http::cancelled_text. Any thread; requests sent after this call are not touched.
    void cancel_requests_of(std::string window);
    // Sends one request and waits for its response. Any thread but the transfer thread.
    Result<nlohmann::json> request(std::uint32_t client, const nlohmann::json& options);
    std::size_t size() const;

    // Runs `task` on the transfer thread.
    void post(std::function<void()> task);
    void post_all(std::vector<std::function<void()>> tasks);
    // Waits until every request under way has ended. Any thread but the transfer thread.
    void wait_for_transfers();

    struct Limits {
        std::optional<long> connect_timeout_ms;
        long max_redirections = default_max_redirections;
    };

private:
    struct ClientOptions {
        std::optional<long> connect_timeout_ms;
        std::optional<long> max_redirections;
        // Made on the transfer thread at the client's first request, and let go there.
        std::shared_ptr<http::ClientSession> session;
    };
    void start(std::uint32_t client, const nlohmann::json& options, Done& done,
               std::uint64_t request);
    // A request from its sending to its answer, on the transfer thread.
    struct Tracked {
        std::string window;
        bool cancelled = false;
        http::Transfer* transfer = nullptr; // while under way
    };
    void release_on_thread(std::shared_ptr<http::ClientSession> session);
    // After a burst, on the transfer thread: every session's idle connections go.
    void close_idle_connections();

    HttpScope m_scope;
    FileScope m_files;
    std::size_t m_max_response_body;
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, ClientOptions> m_clients;
    std::uint32_t m_next = 1;
    // On the transfer thread only.
    std::map<std::uint64_t, Tracked> m_tracked;
    std::uint64_t m_next_request = 0;
    // Last, so that it has let every request finish before the rest goes.
    std::unique_ptr<http::TransferThread> m_thread;
};

} // namespace ws::core
