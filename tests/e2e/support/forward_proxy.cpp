/*
 * Runs a small HTTP proxy on loopback with blocking sockets. One thread accepts; each client
 * connection gets a worker that reads the request head, logs it, connects to the named host and
 * copies bytes until one side closes. The threads and the ForwardProxy share one State, whose
 * mutex guards the log, the open sockets and the list of workers. Shutting those sockets down is
 * how the destructor gets blocked workers to return, so that it can join them.
 */
#include "support/forward_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace e2e {

struct ForwardProxy::State {
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<ProxiedRequest> log;
    std::vector<int> open_fds;
    std::thread acceptor;
    // Finished workers stay here too, until the destructor joins them.
    std::vector<std::thread> threads;

    void track(int fd) {
        std::lock_guard lock(mutex);
        open_fds.push_back(fd);
    }
    void untrack_and_close(int fd) {
        {
            // Taken off the list before it is closed: a closed number may be given to a new
            // socket, which the destructor would then shut down by mistake.
            std::lock_guard lock(mutex);
            std::erase(open_fds, fd);
        }
        ::close(fd);
    }
};

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error, where SIGPIPE would end the
        // test process. send() may take only part of the data, hence the loop.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return -1;
    // Only the first address found is tried.
    const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // 1 - i is the other socket of the pair. A recv() of 0 means that the peer has closed.
            if (got <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, got)))
                return;
        }
    }
}

void serve(ForwardProxy::State& state, int client) {
    std::string head;
    char c = 0;
    // Read one byte at a time so that nothing beyond the blank line is taken: a body or the first
    // tunnel bytes stay in the socket for relay().
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (::recv(client, &c, 1, 0) != 1)
            return;
        head += c;
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return;
    ProxiedRequest request{line.substr(0, first), line.substr(first + 1, second - first - 1)};
    {
        // Logged before connecting, so a request whose host cannot be reached shows up as well.
        std::lock_guard lock(state.mutex);
        state.log.push_back(request);
    }

    std::string host, port, rest_of_head;
    if (request.method == "CONNECT") {
        const auto colon = request.target.rfind(':');
        host = request.target.substr(0, colon);
        port = request.target.substr(colon + 1);
    } else {
        // http://host[:port]/path → host, port and the origin-form request for the server.
        constexpr std::string_view scheme = "http://";
        if (request.target.rfind(scheme, 0) != 0)
            return;
        const auto path_at = request.target.find('/', scheme.size());
        const std::string authority = request.target.substr(scheme.size(), path_at - scheme.size());
        const auto colon = authority.rfind(':');
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
        port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
        const std::string path =
            path_at == std::string::npos ? "/" : request.target.substr(path_at);
        // One request per connection, so that each one passes through here and is logged.
        std::string headers = head.substr(line_end + 2);
        rest_of_head =
            request.method + " " + path + line.substr(second) + "\r\nConnection: close\r\n";
        for (std::size_t at = 0; at < headers.size();) {
            const auto end = headers.find("\r\n", at);
            const std::string header = headers.substr(at, end - at);
            at = end + 2;
            const bool hop_header = header.rfind("Connection:", 0) == 0 ||
                                    header.rfind("Proxy-Connection:", 0) == 0 ||
                                    header.rfind("Keep-Alive:", 0) == 0;
            // The empty line that ends the head is dropped here and added back after the loop.
            if (!header.empty() && !hop_header)
                rest_of_head += header + "\r\n";
        }
        rest_of_head += "\r\n";
    }
    const int server = connect_to(host, port);
    if (server < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    state.track(server);
    // A CONNECT client waits for the 200 before it uses the tunnel; a plain request goes on in its
    // rewritten form, and the server's answer is the first thing its client gets.
    const bool ready = request.method == "CONNECT"
                           ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                           : send_all(server, rest_of_head);
    if (ready)
        relay(client, server);
    state.untrack_and_close(server);
}

} // namespace

ForwardProxy::ForwardProxy() : m_state(std::make_shared<State>()) {
    State& state = *m_state;
    state.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose one; getsockname() then reports the choice.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (state.listener < 0 ||
        ::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state.listener, 64) != 0 ||
        ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the proxy stand-in cannot listen");
    state.port = ntohs(address.sin_port);
    state.acceptor = std::thread([shared = m_state] {
        for (;;) {
            const int client = ::accept(shared->listener, nullptr, nullptr);
            if (client < 0 || shared->stopping)
                return;
            // The socket is listed before its worker starts, so the worker's untrack_and_close()
            // finds it there.
            std::lock_guard lock(shared->mutex);
            shared->open_fds.push_back(client);
            shared->threads.emplace_back([shared, client] {
                serve(*shared, client);
                shared->untrack_and_close(client);
            });
        }
    });
}

ForwardProxy::~ForwardProxy() {
    State& state = *m_state;
    state.stopping = true;
    ::shutdown(state.listener, SHUT_RDWR);
    // Once the acceptor is joined no new worker can appear, so the list taken below is complete.
    state.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state.mutex);
        for (int fd : state.open_fds)
            ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins run without the lock: a finishing worker needs the mutex in
        // untrack_and_close().
        workers = std::move(state.threads);
    }
    for (auto& thread : workers)
        thread.join();
    ::close(state.listener);
}

std::string ForwardProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(m_state->port);
}

std::vector<ProxiedRequest> ForwardProxy::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

} // namespace e2e
