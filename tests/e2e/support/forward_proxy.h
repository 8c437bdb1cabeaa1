// A stand-in for a company's web proxy: CONNECT tunnels for https and absolute-form requests
// for plain http, each passed on to the host it names, and a log of what went through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

struct ProxiedRequest {
    std::string method; // CONNECT, or the plain request's method
    std::string target; // host:port for CONNECT, the absolute address otherwise
};

class ForwardProxy {
public:
    // Listens on 127.0.0.1 at a port of its own.
    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    // The proxy as a desktop names it: http://127.0.0.1:PORT
    std::string address() const;
    std::vector<ProxiedRequest> requests() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace e2e
