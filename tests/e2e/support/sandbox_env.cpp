/*
 * Gathers what the build compiled in and what the sandbox put in the environment, and makes from
 * it the environment a client is started with. sandbox_env comes first: it checks the variables
 * the tests depend on, and client_environment works from the SandboxEnv it returns. The file
 * reader and the polling loop are general helpers that other test support code uses too.
 */
#include "support/sandbox_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

const BuildPaths& build_paths() {
    // The values fill BuildPaths by position and its members are all strings, so a changed order
    // would still compile and mix the paths up.
    static const BuildPaths paths{RITMO_CLIENT_PATH,      RITMO_DEV_CLIENT_PATH, RITMO_ASSET_DIR,
                                  RITMO_E2E_ARTIFACT_DIR, RITMO_SERVICE_HOST,    RITMO_WEB_DOMAIN,
                                  RITMO_CLIENT_TOOLKIT};
    return paths;
}

namespace {

// An unset variable and an empty one look the same to the callers, which treat both as missing.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

ws::Result<SandboxEnv> sandbox_env() {
    if (env_or_empty("RITMO_E2E_SANDBOX") != "1")
        return ws::error("not inside the test sandbox; run through tests/e2e/sandbox.sh or ctest");
    SandboxEnv env;
    env.cert_file = env_or_empty("RITMO_E2E_CERT");
    env.key_file = env_or_empty("RITMO_E2E_KEY");
    env.ca_file = env_or_empty("RITMO_E2E_CA");
    if (env.cert_file.empty() || env.key_file.empty() || env.ca_file.empty())
        return ws::error("the sandbox gave no certificate files");
    // These are required, so a gap in the sandbox's setup fails here with the variable's name and
    // not later in a client that cannot start.
    for (const char* name :
         {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "PATH", "XDG_RUNTIME_DIR"}) {
        std::string value = env_or_empty(name);
        if (value.empty())
            return ws::error(std::string("the sandbox left ") + name + " unset");
        env.session[name] = value;
    }
    // A Wayland run of the suite: the sandbox runs a compositor on its X display.
    if (const std::string wayland = env_or_empty("WAYLAND_DISPLAY"); !wayland.empty())
        env.session["WAYLAND_DISPLAY"] = wayland;
    return env;
}

std::map<std::string, std::string> client_environment(const SandboxEnv& env) {
    std::map<std::string, std::string> vars = env.session;
    vars["LANG"] = "C.UTF-8";
    // In a Wayland run the client has no X display to fall back to.
    if (vars.count("WAYLAND_DISPLAY")) {
        vars.erase("DISPLAY");
        vars["GDK_BACKEND"] = "wayland";
    }
    // A sanitizer run names the client's own options apart from the test binary's.
    for (const char* tool : {"ASAN", "LSAN", "UBSAN"}) {
        // For "ASAN" this reads RITMO_CLIENT_ASAN_OPTIONS and hands it to the client as
        // ASAN_OPTIONS. The test binary's own ASAN_OPTIONS is not passed on.
        const std::string value =
            env_or_empty(("RITMO_CLIENT_" + std::string(tool) + "_OPTIONS").c_str());
        if (!value.empty())
            vars[std::string(tool) + "_OPTIONS"] = value;
    }
    return vars;
}

ws::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ws::error("cannot read " + path);
    // Reads to the end of the stream and does not ask for the size first, because files in /proc
    // report a size of 0.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool poll_until(const std::function<bool()>& done, std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a deadline
        // of zero, and once more after the last sleep. The wait can overrun the deadline by one
        // sleep and the time `done` takes.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ws::Status map_trailing_dot_service_host() {
    // Append mode keeps the entries already in the file, which the other test hosts need.
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "127.0.0.1 " << service_host() << ".\n";
    if (!hosts.good())
        return ws::error("cannot extend the sandbox's /etc/hosts");
    return {};
}

} // namespace e2e
