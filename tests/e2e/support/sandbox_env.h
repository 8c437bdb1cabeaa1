// What the sandbox and the build tell the end-to-end tests: paths, hosts and certificate files.
#pragma once

#include "windowshell/result.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace e2e {

// A hang guard for every wait on the client. It is no speed assertion: a healthy run meets
// each condition in a few seconds, and only a stuck one ever reaches this.
inline constexpr std::chrono::seconds generous_deadline{60};

// Checks `done` every 50 ms until it holds; false at the deadline. For conditions that nothing
// signals, such as a figure in /proc, another server's log or the desktop's clipboard.
bool poll_until(const std::function<bool()>& done, std::chrono::steady_clock::duration deadline);

struct BuildPaths {
    std::string client;       // the ritmolenta binary under test
    std::string dev_client;   // the development client built beside it
    std::string asset_dir;    // the front-end files exactly as the build packed them
    std::string artifact_dir; // where failing tests leave screenshots and logs
    std::string service_host;
    std::string web_domain;
    std::string toolkit; // what the client under test was built on: "gtk3" or "gtk4"
};

const BuildPaths& build_paths();

// The host the player comes from, and its origin: "https://" and the host.
inline const std::string& service_host() {
    return build_paths().service_host;
}
inline std::string service_origin() {
    return "https://" + service_host();
}

// Whether the client under test is the GTK 4 one. Each build tree's tests drive the client of
// that tree, so the choice of client is the choice of tree.
inline bool client_on_gtk4() {
    return build_paths().toolkit == "gtk4";
}

// The first line of a test that cannot hold on the GTK 4 client: it is skipped there, and the
// one line says why.
#define RITMO_SKIP_ON_GTK4(why)                                                                    \
    if (::e2e::client_on_gtk4())                                                                   \
    GTEST_SKIP() << "on GTK 4: " << why

struct SandboxEnv {
    std::string cert_file; // the server certificate for every test host, signed by the test CA
    std::string key_file;
    std::string ca_file;
    std::map<std::string, std::string> session; // DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, ...
};

// Fails unless the process runs inside sandbox.sh, which alone makes the test hosts resolve to
// the stand-in and keeps the client's windows off the developer's own display.
ws::Result<SandboxEnv> sandbox_env();

// The environment a user's session would give the client, taken from the sandbox and nothing
// else: no variable of the test process leaks in unless named here. A sanitizer build's options
// for the client come from RITMO_CLIENT_ASAN_OPTIONS, _LSAN_ and _UBSAN_ when they are set.
std::map<std::string, std::string> client_environment(const SandboxEnv& env);

// Maps the service host written with a trailing dot to the stand-in as well. To the resolver it
// is a name of its own, and no certificate names it, so a load there fails on TLS. The hosts
// file belongs to this sandbox alone.
ws::Status map_trailing_dot_service_host();

// Reads a whole file as bytes; a failure names the path.
ws::Result<std::string> read_file(const std::string& path);

} // namespace e2e
