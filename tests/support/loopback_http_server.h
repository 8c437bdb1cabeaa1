// A small HTTP/1.1 server on 127.0.0.1 for tests: canned answers per path, requests recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ws::test {

// Lets a test run an HTTP client against answers it sets per path and then check what the client
// sent. The test constructs the server, registers answers with on(), points the client at url()
// and reads back requests(). An acceptor thread hands each connection to a thread running serve(),
// which parses one request, records it, finds the handler by path and passes its answer to
// respond(). Handlers, recorded requests and connection threads are shared under one mutex. The
// waits poll a wake pipe as well, so a single byte written by the destructor ends them.
struct RecordedRequest {
    std::string method;
    std::string target; // path and query as the request line gave them
    std::string path;   // the target without its query
    // In the order received, names spelled as the client sent them, repeated headers kept as
    // separate entries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            // The size check must come first: std::equal gets no end for `name` and would read
            // past a shorter one.
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return value;
        }
        return std::nullopt;
    }
};

struct CannedResponse {
    enum class Delivery {
        immediate,   // head and body at once
        after_delay, // the head at once, the body after `delay`
        never,       // nothing at all, until the client gives up or the server stops
        streamed,    // `streamed_bytes` bytes of 'x', sent in pieces
        interim,     // `100 Continue` heads for `interim_for`, then the answer as `immediate`
    };
    enum class Length { declared, undeclared }; // Content-Length, or the end of the connection

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Delivery delivery = Delivery::immediate;
    std::chrono::milliseconds delay{0};
    std::size_t streamed_bytes = 0;
    Length length = Length::declared;
    std::chrono::milliseconds interim_for{0};

    static CannedResponse text(int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
        CannedResponse response;
        response.status = status;
        response.body = std::move(body);
        response.headers = std::move(headers);
        return response;
    }
    static CannedResponse redirect(int status, std::string location) {
        return text(status, "", {{"Location", std::move(location)}});
    }
    static CannedResponse slow(std::chrono::milliseconds delay, std::string body) {
        CannedResponse response = text(200, std::move(body));
        response.delivery = Delivery::after_delay;
        response.delay = delay;
        return response;
    }
    static CannedResponse never() {
        CannedResponse response;
        response.delivery = Delivery::never;
        return response;
    }
    // Interim answers one `delay` apart, or back to back as fast as the client reads them
    // when `delay` is zero, then `body`. The end keeps a client that never gives up from
    // holding the test for ever, and shows as that client's answer.
    static CannedResponse interim_answers(std::chrono::milliseconds delay,
                                          std::chrono::milliseconds lasting, std::string body) {
        CannedResponse response = text(200, std::move(body));
        response.delivery = Delivery::interim;
        response.delay = delay;
        response.interim_for = lasting;
        return response;
    }
    static CannedResponse large(std::size_t bytes, Length length) {
        CannedResponse response;
        response.delivery = Delivery::streamed;
        response.streamed_bytes = bytes;
        response.length = length;
        return response;
    }
};

// Listens on an ephemeral port of 127.0.0.1 from construction to destruction. Each connection
// carries one request (or, once keep_connections_open() is called, as many as the client sends
// while answers have a declared length) and is served on a thread of its own; the destructor wakes every thread
// that waits (a never-answered request, a slow body, a client that stopped reading) and joins
// them all, so nothing outlives the test. Request bodies are read by Content-Length.
class LoopbackHttpServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    LoopbackHttpServer() {
        if (::pipe(m_wake) != 0)
            throw std::runtime_error("cannot create the server's wake pipe");
        // Stream socket on the loopback interface only; port 0 below lets the kernel pick a free
        // port, which getsockname then writes back into `address`.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // A constructor that throws gets no destructor call, so the pipe and the socket have
            // to be closed here.
            close_all();
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        m_port = ntohs(address.sin_port);
        // Started last: the thread uses the listener and the pipe, and `m_port` does not change
        // after this point, so port() and url() need no lock.
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() {
        const char byte = 0;
        // The pipe stays readable from here on, which is what every waiting thread polls for.
        [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
        // The acceptor is joined before the connections are collected, because until it ends it
        // may still add one.
        if (m_acceptor.joinable())
            m_acceptor.join();
        std::vector<std::thread> connections;
        {
            // The threads are moved out under the lock but joined without it: a connection still
            // in serve() may need the mutex to record its request, and joining while holding it
            // would deadlock.
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& connection : connections)
            connection.join();
        // Closed only after the joins, since the threads poll these descriptors until they end.
        close_all();
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    void on(std::string path, CannedResponse response) {
        // The lambda keeps its own copy of the response, so each request to the path gets the same
        // answer.
        on(std::move(path), [response](const RecordedRequest&) { return response; });
    }
    void on(std::string path, Handler handler) {
        std::lock_guard lock(m_mutex);
        // Replaces an earlier handler for the same path. The key has no query: a handler for "/a"
        // also answers "/a?b=1", but not "/a/".
        m_handlers[std::move(path)] = std::move(handler);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Answers with a declared length leave the connection open for the client's next request.
    void keep_connections_open() {
        std::lock_guard lock(m_mutex);
        m_keep_alive = true;
    }
    // The connections accepted so far.
    std::size_t connections() const {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    // The kept-open connections that their clients closed between requests.
    std::size_t idle_closes() const {
        std::lock_guard lock(m_mutex);
        return m_idle_closes;
    }
    // The clients that hung up while waiting for a response that never comes.
    std::size_t hang_ups() const {
        std::lock_guard lock(m_mutex);
        return m_hang_ups;
    }
    std::vector<RecordedRequest> requests_to(std::string_view path) const {
        std::vector<RecordedRequest> found;
        for (auto& request : requests())
            if (request.path == path)
                found.push_back(std::move(request));
        return found;
    }

private:
    void close_all() {
        for (int fd : {m_listener, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
        m_listener = m_wake[0] = m_wake[1] = -1;
    }

    // Waits until `fd` is ready for `events`; false when the server stops first.
    bool wait_for(int fd, short events) const {
        // The second entry is the wake pipe. Nobody reads its byte, so one write is seen by every
        // thread that polls, now or later.
        pollfd fds[2] = {{fd, events, 0}, {m_wake[0], POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // The stop is checked first and wins even if `fd` is ready too. An error or hang-up on
            // `fd` counts as ready, and the caller's next recv or send reports it.
            if (ready <= 0 || (fds[1].revents & POLLIN))
                return false;
            return true;
        }
    }

    // Sleeps for `delay`; false when the server stops first.
    bool pause(std::chrono::milliseconds delay) const {
        pollfd fd{m_wake[0], POLLIN, 0};
        // A fixed deadline, so a poll cut short by a signal goes round again and waits only for
        // what is left.
        const auto until = std::chrono::steady_clock::now() + delay;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return true;
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            // Only the wake pipe is polled, so any readiness means the server is stopping. A
            // client that hangs up during the delay is noticed only when the body is sent.
            if (ready > 0)
                return false;
        }
    }

    void accept_loop() {
        while (wait_for(m_listener, POLLIN)) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(m_mutex);
            ++m_accepted;
            m_connections.emplace_back([this, client] {
                try {
                    serve(client);
                } catch (...) {
                    // A test helper must not end the process over one broken connection.
                }
                ::close(client);
            });
        }
    }

    bool send_all(int fd, std::string_view data) const {
        while (!data.empty()) {
            // MSG_DONTWAIT keeps a full send buffer from blocking where the wake pipe could not
            // reach; the wait happens in wait_for() instead. MSG_NOSIGNAL turns a write to a
            // closed connection into an error rather than a SIGPIPE that would end the test
            // process.
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait_for(fd, POLLOUT))
                    return false;
            } else {
                return false; // the client has gone
            }
        }
        return true;
    }

    // Reads until `buffer` holds at least `size` bytes; false when the client or the server
    // stops first.
    bool read_until(int fd, std::string& buffer, std::size_t size) const {
        char chunk[16384];
        while (buffer.size() < size) {
            if (!wait_for(fd, POLLIN))
                return false;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            // A read may bring more than was asked for, so the buffer can already hold part of the
            // body when the head is complete.
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    static const char* reason(int status) {
        switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
        }
    }

    void serve(int fd) {
        std::string buffer;
        bool served = false;
        while (serve_one(fd, buffer))
            served = true;
        pollfd stopping{m_wake[0], POLLIN, 0};
        if (served && buffer.empty() && ::poll(&stopping, 1, 0) == 0) {
            std::lock_guard lock(m_mutex);
            ++m_idle_closes;
        }
    }

    // Serves the next request on the connection; true when the connection stays open for
    // another.
    bool serve_one(int fd, std::string& buffer) {
        std::size_t head_end = std::string::npos;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > 65536 || !read_until(fd, buffer, buffer.size() + 1))
                return false;
        }
        RecordedRequest request;
        const std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_blank = request_line.find(' ');
        const auto second_blank = request_line.find(' ', first_blank + 1);
        if (first_blank == std::string::npos || second_blank == std::string::npos)
            return false;
        request.method = request_line.substr(0, first_blank);
        request.target = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        const auto declared = request.header("Content-Length");
        const std::size_t body_size = declared ? std::strtoull(declared->c_str(), nullptr, 10) : 0;
        if (!read_until(fd, buffer, head_end + 4 + body_size))
            return false;
        request.body = buffer.substr(head_end + 4, body_size);

        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            if (const auto it = m_handlers.find(request.path); it != m_handlers.end())
                handler = it->second;
        }
        const CannedResponse response =
            handler ? handler(request)
                    : CannedResponse::text(404, "no handler for " + request.path);
        buffer.erase(0, head_end + 4 + body_size);
        return respond(fd, request, response);
    }

    // False when the client or the server stops first.
    bool send_interim(int fd, const CannedResponse& response) const {
        constexpr std::string_view head = "HTTP/1.1 100 Continue\r\n\r\n";
        // Back to back, in batches, so that the client always finds the next one waiting.
        std::string batch;
        for (int i = 0; i < 1000; ++i)
            batch += head;
        const auto until = std::chrono::steady_clock::now() + response.interim_for;
        while (std::chrono::steady_clock::now() < until) {
            if (response.delay.count() == 0) {
                if (!send_all(fd, batch))
                    return false;
            } else if (!send_all(fd, head) || !pause(response.delay)) {
                return false;
            }
        }
        return true;
    }

    bool respond(int fd, const RecordedRequest& request, const CannedResponse& response) {
        using Delivery = CannedResponse::Delivery;
        if (response.delivery == Delivery::never) {
            // Wait for the client to hang up (readable at end of stream) or for the end.
            if (wait_for(fd, POLLIN)) {
                std::lock_guard lock(m_mutex);
                ++m_hang_ups;
            }
            return false;
        }
        if (response.delivery == Delivery::interim && !send_interim(fd, response))
            return false;
        const bool streamed = response.delivery == Delivery::streamed;
        const std::size_t size = streamed ? response.streamed_bytes : response.body.size();
        bool keep_alive = false;
        {
            std::lock_guard lock(m_mutex);
            keep_alive = m_keep_alive && response.length == CannedResponse::Length::declared;
        }
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           reason(response.status) + "\r\n";
        if (!keep_alive)
            head += "Connection: close\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.length == CannedResponse::Length::declared)
            head += "Content-Length: " + std::to_string(size) + "\r\n";
        head += "\r\n";
        if (!send_all(fd, head))
            return false;
        if (request.method == "HEAD")
            return keep_alive;

        if (response.delivery == Delivery::after_delay) {
            if (!pause(response.delay))
                return false;
        }
        if (!streamed)
            return send_all(fd, response.body) && keep_alive;
        const std::string piece(65536, 'x');
        for (std::size_t left = size; left > 0;) {
            const std::size_t now = std::min(left, piece.size());
            if (!send_all(fd, std::string_view(piece).substr(0, now)))
                return false;
            left -= now;
        }
        return keep_alive;
    }

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::thread> m_connections;
    std::size_t m_accepted = 0;
    std::size_t m_hang_ups = 0;
    std::size_t m_idle_closes = 0;
    bool m_keep_alive = false;
};

} // namespace ws::test
