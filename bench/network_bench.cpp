// The start on a shop's network: the time from the client's start to its player window on
// screen, and the bytes it fetched, on a first start (nothing cached) and on the start after it,
// over loopback and through the lab's slow lines. Runs inside tests/e2e/sandbox.sh with the
// end-to-end tests' stand-in and network lab; see bench/README.md.
//
//   tests/e2e/sandbox.sh BUILD/tests/e2e/ritmo_bench_network [--runs N] [--deadline S] [--small]
//                        [--only TEXT]   (the lines whose name holds TEXT)
#include "support/client_process.h"
#include "support/network_lab.h"
#include "support/sandbox_env.h"
#include "support/stand_in_server.h"
#include "support/x_input.h"
#include "support/x_session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Setting {
    const char* name;
    LinkSettings link;
    std::chrono::milliseconds late{0};
};

const Setting settings[] = {
    {"loopback", {}, 0ms},
    {"300 ms RTT ±30 ms, 1 Mbit/s, 1% loss", {300ms, 30ms, 1'000'000, 0.01}, 0ms},
    {"300 ms RTT, 1 Mbit/s", {300ms, 0ms, 1'000'000, 0}, 0ms},
    {"300 ms RTT, 10 Mbit/s", {300ms, 0ms, 10'000'000, 0}, 0ms},
    {"answers 1 s late", {}, 1000ms},
    {"answers 3 s late", {}, 3000ms},
    {"answers 8 s late", {}, 8000ms},
};

// Text that does not shrink much (the stand-in sends no compression, and TLS compresses nothing).
std::string filler(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    text.reserve(bytes + 80);
    while (text.size() < bytes) {
        text += "  '";
        for (int i = 0; i < 70; ++i)
            text += letters[random() % (sizeof letters - 1)];
        text += "',\n";
    }
    return text;
}

// A player of a realistic size: a document the service sends with no-store, and scripts,
// styles and images it lets the client keep for a year (their names change with each release).
// The main script makes the page ready once it has run, and says so itself, as the integration
// guide asks, so that the time shown is the network's and not that of the loader's next check.
void serve_player(StandInServer& server, bool small) {
    const std::size_t scale = small ? 16 : 1; // --small: some 200 KiB in all
    struct File {
        const char* path;
        const char* type;
        std::size_t bytes;
    };
    const File files[] = {
        {"/webplayer/vendor.3f2a.js", "text/javascript", 1200 * 1024 / scale},
        {"/webplayer/app.91c4.js", "text/javascript", 900 * 1024 / scale},
        {"/webplayer/app.77de.css", "text/css", 250 * 1024 / scale},
        {"/webplayer/icons.0b1e.svg", "image/svg+xml", 120 * 1024 / scale},
        {"/webplayer/font.5a0c.woff2", "font/woff2", 180 * 1024 / scale},
    };
    std::string head;
    unsigned seed = 1;
    for (const File& f : files) {
        std::string body;
        const std::string type = f.type;
        if (type == "text/javascript")
            body = "const data" + std::to_string(seed) + " = [\n" + filler(f.bytes, seed) + "];\n";
        else if (type == "text/css")
            body = "/*\n" + filler(f.bytes, seed) + "*/\nbody { color: #123; }\n";
        else
            body = filler(f.bytes, seed);
        if (std::string(f.path).find("app.") != std::string::npos && type == "text/javascript")
            body += "window.RitlenPlayer = {isInitialized: () => true};\n"
                    "nativeBridge.event.emit('RitlenPlayerInitialized', true);\n";
        server.set_page(service_host(), f.path,
                        {.content_type = f.type,
                         .body = body,
                         .headers = {{"Cache-Control", "public, max-age=31536000, immutable"}}});
        const std::string name = std::string(f.path).substr(std::string("/webplayer/").size());
        if (type == "text/javascript")
            head += "<script src=\"" + name + "\"></script>\n";
        else if (type == "text/css")
            head += "<link rel=\"stylesheet\" href=\"" + name + "\">\n";
        else
            head += "<link rel=\"preload\" as=\"" + std::string(type == "font/woff2" ? "font" : "image") +
                    "\" crossorigin href=\"" + name + "\">\n";
        ++seed;
    }
    server.set_page(service_host(), "/webplayer/",
                    {.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>player</title>\n" +
                             head + "</head><body><p>player</p>\n<!--\n" + filler(8 * 1024, 99) +
                             "-->\n</body></html>\n"});
}

struct Start {
    std::optional<double> shown_s; // nothing when not shown by the deadline
    std::uint64_t bytes = 0;       // to the client, through the lab
    std::size_t requests = 0;
};

bool player_shown(const XConnection& x, pid_t pid, const std::string& title) {
    for (XWindowId id : client_windows(x, pid))
        if (auto w = window_state(x, id); w && w->mapped && w->title == title)
            return true;
    return false;
}

// One start of the client with the given HOME, up to the player on screen; the client then runs
// on for `keep_running` (the engine writes its cache records a moment after each response, and a
// client in a shop runs for hours), its window is closed and the client waited for. The bytes
// are those of the whole run.
constexpr auto keep_running = 5s;

Start start_once(const SandboxEnv& env, const std::string& home, StandInServer& server,
                 NetworkLab& lab, std::chrono::seconds deadline) {
    auto x = XConnection::open();
    auto log = RootEventLog::start();
    if (!x || !log) {
        std::cerr << "no X display\n";
        std::exit(2);
    }
    auto environment = client_environment(env);
    environment["HOME"] = home;
    environment.erase("XDG_CACHE_HOME");
    environment.erase("XDG_DATA_HOME");
    const std::uint64_t bytes_before = lab.bytes_to_client();
    const std::size_t requests_before = server.requests().size();
    const std::string title = "Ритмолента | " + build_paths().web_domain;

    const auto started = Clock::now();
    auto client = ClientProcess::spawn(build_paths().client, {}, environment);
    if (!client) {
        std::cerr << client.message() << '\n';
        std::exit(2);
    }
    Start result;
    const pid_t pid = client.value()->pid();
    if (log.value().wait_for([&](const auto&) { return player_shown(x.value(), pid, title); },
                             deadline))
        result.shown_s = std::chrono::duration<double>(Clock::now() - started).count();
    (void)poll_until([] { return false; }, keep_running);
    result.bytes = lab.bytes_to_client() - bytes_before;
    result.requests = server.requests().size() - requests_before;
    for (XWindowId id : client_windows(x.value(), pid))
        (void)request_close(x.value(), id);
    if (!client.value()->wait_for_exit(20s))
        client.value()->terminate();
    return result;
}

std::string median_text(std::vector<double> values, const char* unit) {
    if (values.empty())
        return "—";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", values[values.size() / 2], unit);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::chrono::seconds deadline = 90s;
    bool small = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--deadline" && i + 1 < argc)
            deadline = std::chrono::seconds(std::max(5, std::atoi(argv[++i])));
        else if (arg == "--small")
            small = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::cerr << "usage: " << argv[0]
                      << " [--runs N] [--deadline S] [--small] [--only TEXT]\n";
            return 2;
        }
    }
    auto env = sandbox_env();
    if (!env) {
        std::cerr << env.message() << '\n';
        return 2;
    }
    std::cout << "| line | start | shown (median of " << runs << ") | not shown in " << deadline.count()
              << " s | MB to the client | requests |\n|---|---|---|---|---|---|\n";
    for (const Setting& setting : settings) {
        if (std::string(setting.name).find(only) == std::string::npos)
            continue;
        auto server = StandInServer::start({env.value().cert_file, env.value().key_file});
        if (!server) {
            std::cerr << server.message() << '\n';
            return 2;
        }
        serve_player(*server.value(), small);
        if (setting.late.count() > 0)
            server.value()->delay_answers(service_host(), setting.late);
        auto lab = NetworkLab::start(setting.link);
        if (!lab) {
            std::cerr << lab.message() << '\n';
            return 2;
        }
        std::vector<double> shown[2];
        int missed[2] = {0, 0};
        std::uint64_t bytes[2] = {0, 0};
        std::size_t requests[2] = {0, 0};
        for (int run = 0; run < runs; ++run) {
            const std::string home = "/tmp/bench-home-" + std::to_string(run);
            std::filesystem::remove_all(home);
            std::filesystem::create_directories(home);
            for (int second = 0; second < 2; ++second) {
                const Start s = start_once(env.value(), home, *server.value(), *lab.value(), deadline);
                if (s.shown_s)
                    shown[second].push_back(*s.shown_s);
                else
                    ++missed[second];
                bytes[second] += s.bytes;
                requests[second] += s.requests;
            }
        }
        for (int second = 0; second < 2; ++second) {
            char mb[32];
            std::snprintf(mb, sizeof mb, "%.3f",
                          static_cast<double>(bytes[second]) / runs / 1e6);
            std::cout << "| " << setting.name << " | " << (second ? "second" : "first") << " | "
                      << median_text(shown[second], "s") << " | " << missed[second] << " | " << mb
                      << " | " << requests[second] / static_cast<std::size_t>(runs) << " |\n"
                      << std::flush;
        }
    }
    return 0;
}
