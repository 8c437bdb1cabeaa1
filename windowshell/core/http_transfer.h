// One request's exchanges with the network, through libsoup, the HTTP stack the web views use:
// the same proxy settings (GLib's proxy resolver, which follows the desktop's) and the same
// trusted certificates (the system's TLS database).
#pragma once

#include "core/http_request.h"

#include "windowshell/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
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

// The failure of a request cancelled because the page that sent it has gone.
inline constexpr const char* cancelled_text = "the request was cancelled: its page has gone";

class TransferThread;

// One client's connections: a session of its own, made and used on the transfer thread, that
// keeps its connections open from one request to the next and speaks HTTP/2 where the server
// offers it.
class ClientSession {
public:
    ClientSession();
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
    struct State;
    State& state() { return *m_state; }
    // Closes the connections kept for the next requests; only while none is under way.
    void close_idle_connections();

private:
    std::unique_ptr<State> m_state;
};

// Carries out the hops of one request on the transfer thread, through its client's session.
// Each hop is an asynchronous exchange; its end is handed to the hop's `done`, on the thread
// and never from inside perform().
class Transfer {
public:
    using Done = std::function<void(Result<Reply>)>;

    // Prepares the request body (reading the form's files); fails with the reason. `request`
    // outlives the transfer.
    static Result<std::unique_ptr<Transfer>> start(TransferThread& thread,
                                                   std::shared_ptr<ClientSession> session,
                                                   const RequestOptions& request,
                                                   TransferLimits limits);
    // Not while a hop is under way; a transfer is let go from its hop's `done` at the earliest.
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void perform(const Hop& hop, Done done);
    // Stops the hop under way, and any later one, with cancelled_text: its connection is
    // closed, and what it has read let go.
    void cancel();

    struct State;

private:
    explicit Transfer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace ws::core::http
