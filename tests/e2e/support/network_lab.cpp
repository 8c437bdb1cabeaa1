#include "support/network_lab.h"

#include "support/sandbox_env.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* lab_address = "127.0.0.3";
constexpr const char* stand_in_address = "127.0.0.1";
// In the order of m_listeners: the listener at index i serves ports[i].
constexpr unsigned ports[2] = {443, 80};
// About one Ethernet segment's payload, so that the bandwidth limit paces what a real line
// paces, and a connection's first bytes arrive before its last.
constexpr std::size_t segment_size = 1448;
// What one direction of a connection holds in flight before the relay stops reading from its
// sender, as a TCP window would stop it.
constexpr std::size_t window_size = 256 * 1024;
constexpr auto retransmission_timeout = 200ms;

// Reads errno, so it must be called before anything else can change it.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The listener does not block, which accept_from() relies on to find the end of the waiting
// clients. The caller owns the returned descriptor.
ws::Result<int> listen_at(const char* address, unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ws::error(errno_text("socket"));
    const int on = 1;
    // Lets a new lab bind while connections of an earlier one still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 64) != 0) {
        // The text is built before close(), which may overwrite errno.
        const std::string text = errno_text("cannot listen");
        close(fd);
        return ws::error(text + " on " + address + ":" + std::to_string(port));
    }
    return fd;
}

int connect_to(const char* address, unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &at.sin_addr);
    // On loopback the connection is made at once; the link's handshake is counted by the clock.
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    // Made non-blocking only after connecting, so that connect() gives a final answer. From here
    // on one stalled socket must not hold up the thread that serves all the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    // Nagle's algorithm would hold small writes back and add a delay of its own to the one
    // imitated.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

struct Segment {
    Clock::time_point due;
    std::string bytes;
};

// One way of one connection.
struct Direction {
    // The two directions of a connection use the same two sockets the other way round, so a
    // Direction does not own them.
    int from = -1;
    int to = -1;
    std::deque<Segment> queue;
    // The sum of the bytes in `queue`, kept in step by send() and deliver() and compared with
    // window_size.
    std::size_t queued = 0;
    // Arrival time of the newest segment; no later one may be due before it.
    Clock::time_point last_due{};
    bool ended = false; // the sender has closed its side
    bool shut = false;  // and that has been passed on
};

// Owns both sockets. They are closed through `up` alone, since `down` holds the same two.
struct Connection {
    Direction up;   // client to stand-in
    Direction down; // stand-in to client
    Clock::time_point opened;
    bool broken = false;
};

} // namespace

struct NetworkLab::Relay {
    NetworkLab& lab;
    // New connections go to the end, which keeps the earlier ones in step with their poll entries
    // in run().
    std::list<Connection> connections;
    // Shared by all connections, so that parallel downloads compete for the line instead of each
    // getting its full speed.
    Clock::time_point up_free{};   // when the uplink has sent all it was given
    Clock::time_point down_free{}; // and the downlink
    // The fixed seed repeats the same draws in every run, though which segment gets which draw
    // still depends on how the reads fall.
    std::mt19937 random{20270103};

    // Queues what was read for its segments' arrival.
    void send(Connection& c, Direction& d, const char* data, std::size_t size, bool upward) {
        const LinkSettings& link = lab.m_link;
        const Clock::time_point now = Clock::now();
        Clock::time_point& free = upward ? up_free : down_free;
        std::uniform_int_distribution<long> jitter(-link.jitter.count(), link.jitter.count());
        std::uniform_real_distribution<double> chance(0, 1);
        // With 1 Mbit/s, 100 ms round trip and no jitter or loss, a full segment takes 8 * 1448 /
        // 1000000 s, about 11.6 ms, on the wire. On an idle line the first is due after 61.6 ms
        // and the second after 73.2 ms.
        for (std::size_t at = 0; at < size; at += segment_size) {
            const std::size_t n = std::min(segment_size, size - at);
            const auto on_wire = link.bits_per_second == 0
                                     ? Clock::duration(0)
                                     : std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(
                                               8.0 * static_cast<double>(n) /
                                               static_cast<double>(link.bits_per_second)));
            // Taking the later of the two queues the segment behind earlier ones, while time the
            // line spent idle is not saved up for a later burst.
            free = std::max(free, now) + on_wire;
            auto delay = Clock::duration(link.round_trip) / 2 +
                         std::chrono::milliseconds(link.jitter.count() ? jitter(random) : 0);
            // Nothing is dropped; a lost segment only comes late. With an 80 ms round trip and no
            // jitter its delay is 40 + 200 + 80 = 320 ms.
            if (link.loss > 0 && chance(random) < link.loss)
                delay += retransmission_timeout + link.round_trip;
            // Negative jitter may exceed half the round trip; the floor keeps a segment from
            // arriving before it was sent.
            Clock::time_point due = free + std::max(delay, Clock::duration(0));
            if (upward)
                due = std::max(due, c.opened + link.round_trip);
            // TCP hands bytes over in order, so segments behind a late one wait for it. It also
            // means that the front of the queue is always the next one due.
            due = std::max(due, d.last_due);
            d.last_due = due;
            d.queue.push_back({due, std::string(data + at, n)});
            d.queued += n;
        }
    }

    // Reads what the sender has; false when the connection broke.
    bool read(Connection& c, Direction& d, bool upward) {
        // A read starts whenever less than a window is queued, so the queue can pass window_size
        // by up to one buffer less a byte.
        char buffer[64 * 1024];
        const ssize_t got = ::read(d.from, buffer, sizeof buffer);
        if (got > 0) {
            send(c, d, buffer, static_cast<std::size_t>(got), upward);
            return true;
        }
        // The end is only noted here; deliver() passes it on after the segments still under way.
        if (got == 0) {
            d.ended = true;
            return true;
        }
        // Neither error loses data: the next round polls the socket again.
        return errno == EAGAIN || errno == EINTR;
    }

    // Writes every segment that has arrived; false when the connection broke.
    bool deliver(Direction& d, bool upward) {
        const Clock::time_point now = Clock::now();
        while (!d.queue.empty() && d.queue.front().due <= now) {
            Segment& head = d.queue.front();
            // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test
            // process.
            const ssize_t put = ::send(d.to, head.bytes.data(), head.bytes.size(), MSG_NOSIGNAL);
            // On a full socket the segment stays at the front, already due, and run() then polls
            // for room to write.
            if (put < 0)
                return errno == EAGAIN || errno == EINTR;
            (upward ? lab.m_to_server : lab.m_to_client) += static_cast<std::uint64_t>(put);
            d.queued -= static_cast<std::size_t>(put);
            if (static_cast<std::size_t>(put) < head.bytes.size()) {
                head.bytes.erase(0, static_cast<std::size_t>(put));
                return true;
            }
            d.queue.pop_front();
        }
        // Closes only the writing side, so the opposite direction can still finish its transfer.
        if (d.ended && d.queue.empty() && !d.shut) {
            shutdown(d.to, SHUT_WR);
            d.shut = true;
        }
        return true;
    }

    void accept_from(int listener, unsigned port) {
        // Takes all waiting clients until accept4 fails, normally because none is left.
        for (;;) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                return;
            const int server = connect_to(stand_in_address, port);
            if (server < 0) {
                // Nothing listens behind the relay (a stand-in that is down): refused, as it was.
                linger off{1, 0};
                // Lingering for zero seconds makes close() send a reset instead of an orderly end.
                setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                close(client);
                continue;
            }
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Connection& c = connections.emplace_back();
            c.opened = Clock::now();
            c.up.from = c.down.to = client;
            c.up.to = c.down.from = server;
            ++lab.m_connections;
        }
    }

    void run() {
        for (;;) {
            // Rebuilt every round: three fixed entries, then two for each connection, the client's
            // at 3 + 2i and the server's at 4 + 2i.
            std::vector<pollfd> fds{{lab.m_stop, POLLIN, 0},
                                    {lab.m_listeners[0], POLLIN, 0},
                                    {lab.m_listeners[1], POLLIN, 0}};
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (Connection& c : connections) {
                short client_events = 0;
                short server_events = 0;
                for (Direction* d : {&c.up, &c.down}) {
                    const bool from_client = d == &c.up;
                    // A full window stops the reading; the kernel's buffers then fill up and TCP
                    // slows the sender down.
                    if (!d->ended && d->queued < window_size)
                        (from_client ? client_events : server_events) |= POLLIN;
                    if (!d->queue.empty()) {
                        // A segment already due was held up by a full socket, so room to write is
                        // awaited. One still under way only shortens the timeout.
                        if (d->queue.front().due <= now)
                            (from_client ? server_events : client_events) |= POLLOUT;
                        else
                            next = std::min(next, d->queue.front().due);
                    }
                }
                // A socket with nothing to wait for is left out: one whose peer has gone would
                // report its hang-up at every round while the last segments are on their way.
                fds.push_back({client_events ? c.up.from : -1, client_events, 0});
                // poll() skips a negative descriptor, but the entry keeps its place, so the index
                // arithmetic below holds.
                fds.push_back({server_events ? c.up.to : -1, server_events, 0});
            }
            const std::size_t polled = connections.size();
            int timeout = -1;
            // Rounded up: with 0.4 ms to go, rounding down would give a timeout of 0 and the loop
            // would spin until the segment is due. With nothing under way the timeout stays -1,
            // which waits for an event.
            if (next != Clock::time_point::max())
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return;
            // Checked before any other work. Segments still queued are dropped, and the relay's
            // destructor closes the sockets.
            if (fds[0].revents)
                return;
            for (int i = 0; i < 2; ++i)
                if (fds[1 + i].revents & POLLIN)
                    accept_from(lab.m_listeners[i], ports[i]);
            std::size_t at = 0;
            for (auto it = connections.begin(); it != connections.end(); ++at) {
                Connection& c = *it;
                // Connections accepted in this round were not polled yet.
                if (at < polled) {
                    const short client = fds[3 + 2 * at].revents;
                    const short server = fds[4 + 2 * at].revents;
                    // Hang-ups and errors are reported unasked; reading turns them into an end or
                    // a failure. After the end the side is not read again.
                    if ((client & (POLLIN | POLLHUP | POLLERR)) && !c.up.ended)
                        c.broken |= !read(c, c.up, true);
                    if ((server & (POLLIN | POLLHUP | POLLERR)) && !c.down.ended)
                        c.broken |= !read(c, c.down, false);
                }
                // Tried for every connection in every round, since a segment may have come due by
                // the clock without any socket event.
                c.broken |= !deliver(c.up, true);
                c.broken |= !deliver(c.down, false);
                // A finished connection has passed on the end of both directions; a broken one
                // goes at once, with whatever it still had queued.
                if (c.broken || (c.up.shut && c.down.shut)) {
                    close(c.up.from);
                    close(c.up.to);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    ~Relay() {
        for (Connection& c : connections) {
            close(c.up.from);
            close(c.up.to);
        }
    }
};

ws::Result<std::unique_ptr<NetworkLab>> NetworkLab::start(const LinkSettings& link) {
    // Each early return below destroys this half-built lab, and the destructor closes what was
    // opened so far.
    std::unique_ptr<NetworkLab> lab(new NetworkLab());
    lab->m_link = link;
    for (int i = 0; i < 2; ++i) {
        auto fd = listen_at(lab_address, ports[i]);
        if (!fd)
            return ws::error(fd.message());
        lab->m_listeners[i] = fd.value();
    }
    lab->m_stop = eventfd(0, EFD_CLOEXEC);
    if (lab->m_stop < 0)
        return ws::error(errno_text("eventfd"));

    auto hosts = read_file("/etc/hosts");
    if (!hosts)
        return ws::error(hosts.message());
    // Kept unchanged for the destructor to write back, and set only once the file has been read.
    lab->m_hosts = hosts.value();
    std::istringstream in(lab->m_hosts);
    std::ostringstream out;
    const std::string stand_in = std::string(stand_in_address) + " ";
    for (std::string line; std::getline(in, line);)
        out << (line.rfind(stand_in, 0) == 0 ? lab_address + (" " + line.substr(stand_in.size()))
                                             : line)
            << '\n';
    // The temporary stream is closed at the end of the statement, so the file is written before
    // anyone can use the lab.
    std::ofstream("/etc/hosts", std::ios::trunc) << out.str();

    // The lab's address stays the same when the unique_ptr is moved to the caller, and the
    // destructor joins the thread before the object goes. Clients that connect before the loop
    // runs wait in the listeners' backlog.
    NetworkLab* self = lab.get();
    lab->m_thread = std::thread([self] { Relay{*self, {}, {}, {}}.run(); });
    return lab;
}

NetworkLab::~NetworkLab() {
    if (m_thread.joinable()) {
        // An eventfd takes an eight-byte count; any count above zero makes it readable and wakes
        // the poll.
        const std::uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        // The thread uses the descriptors closed below, so it has to be gone first.
        m_thread.join();
    }
    if (!m_hosts.empty())
        std::ofstream("/etc/hosts", std::ios::trunc) << m_hosts;
    for (int fd : {m_stop, m_listeners[0], m_listeners[1]})
        if (fd >= 0)
            close(fd);
}

// Parts that are zero are left out, except the round trip. 80 ms, jitter 10, 20000000 bits per
// second and a loss of 0.01 give "80 ms RTT ±10 ms, 20 Mbit/s, 1% loss".
std::string NetworkLab::describe(const LinkSettings& link) {
    std::ostringstream out;
    out << link.round_trip.count() << " ms RTT";
    if (link.jitter.count())
        out << " ±" << link.jitter.count() << " ms";
    if (link.bits_per_second)
        out << ", " << static_cast<double>(link.bits_per_second) / 1e6 << " Mbit/s";
    if (link.loss > 0)
        out << ", " << link.loss * 100 << "% loss";
    return out.str();
}

} // namespace e2e
