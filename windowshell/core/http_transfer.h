// One request's exchanges with the network, through libsoup, the HTTP stack the web views use:
// the same proxy settings (GLib's proxy resolver, which follows the desktop's) and the same
// trusted certificates (the system's TLS database).
#pragma once

#include "core/http_request.h"

#include "windowshell/result.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ws::core::http {

// Response headers beyond this size are a broken or hostile server, not a real answer.
inline constexpr std::size_t max_response_header_bytes = std::size_t{1} << 20;
// Interim (1xx) answers before the final one beyond this count are a broken or hostile
// server: a real one sends one or two (100 Continue, 103 Early Hints).
inline constexpr unsigned max_interim_responses = 100;

// One step of a request: a redirect makes a new one.
struct Hop {
    std::string url;
    std::string method;
    Headers headers;
    bool with_body = true;
};

struct Reply {
    long status = 0;
    std::string url;
    Headers headers;
    std::string body;
    std::optional<std::string> location; // a redirect's target, resolved against `url`
};

struct TransferLimits {
    std::optional<long> connect_timeout_ms;
    std::size_t max_body = 0;
    // The end of the whole request, redirects included, and the time-out the page gave.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    long timeout_ms = 0;
};

std::string size_text(std::size_t bytes);

// Carries out the hops of one request on the calling thread. It runs a main context of its own
// there, so the program's main loop never waits on the network and requests on other threads
// go on at the same time; connections are kept from one hop to the next.
class Transfer {
public:
    // Prepares the request body (reading the form's files); fails with the reason.
    static Result<std::unique_ptr<Transfer>> start(const RequestOptions& request,
                                                   TransferLimits limits);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Result<Reply> perform(const Hop& hop);

    struct State;

private:
    Transfer(const RequestOptions& request, TransferLimits limits);
    std::unique_ptr<State> m_state;
};

} // namespace ws::core::http
