// A network between the client and the stand-in that is as slow as a shop's uplink: a TCP relay
// with a round-trip time, jitter, a bandwidth limit and loss, which the test hosts resolve to
// while it runs.
#pragma once

#include "windowshell/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace e2e {

struct LinkSettings {
    std::chrono::milliseconds round_trip{0};
    // Each segment's one-way delay varies by up to this much either way; order is kept, as TCP
    // delivers it.
    std::chrono::milliseconds jitter{0};
    // Each way, shared by every connection as one uplink is; 0 for no limit.
    std::uint64_t bits_per_second = 0;
    // The share of segments lost on the way. TCP hides a loss from both ends and sends the
    // segment again once its retransmission timer runs out, so a lost segment (and everything
    // after it on its connection) arrives one timeout late: 200 ms, Linux's least, plus a round
    // trip.
    double loss = 0;
};

// Listens on 127.0.0.3, ports 443 and 80, and relays every connection to the stand-in on
// 127.0.0.1 through the link; the sandbox's hosts file names 127.0.0.3 for every test host
// while the lab runs and is put back when it ends. The relay's clock starts a connection one
// round trip late (its handshake) and moves every segment at the link's pace.
class NetworkLab {
public:
    static ws::Result<std::unique_ptr<NetworkLab>> start(const LinkSettings& link);
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    // Bytes the relay has passed on so far, each way, TLS included.
    std::uint64_t bytes_to_client() const { return m_to_client; }
    std::uint64_t bytes_to_server() const { return m_to_server; }
    std::uint64_t connections() const { return m_connections; }

    // The link in words, for test output: "300 ms RTT, 1 Mbit/s".
    static std::string describe(const LinkSettings& link);

    struct Relay; // the relay's own state, on its thread
private:
    NetworkLab() = default;

    LinkSettings m_link;
    std::string m_hosts; // the hosts file as it was
    int m_stop = -1;     // an eventfd that ends the relay's loop
    int m_listeners[2] = {-1, -1};
    std::atomic<std::uint64_t> m_to_client{0};
    std::atomic<std::uint64_t> m_to_server{0};
    std::atomic<std::uint64_t> m_connections{0};
    std::thread m_thread;
};

} // namespace e2e
