// The start on a real network: a service that hangs, goes away and comes back, or fails in one
// of the ways networks fail, and what the client's log then tells a support person.
#include "support/client_test.h"
#include "support/settled_player.h"
#include "support/x_input.h"

#include <glib.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A player page that is ready as soon as its script has run, and notes each probe it answers
// with the number of its document (counted in sessionStorage, which survives reloads).
const char* ready_player = R"JS(
const load = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(load));
window.RitlenPlayer = {isInitialized() {
  navigator.sendBeacon('/report', JSON.stringify({kind: 'probe', load}));
  return true;
}};
)JS";

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Every file below the directory, with its size, for "nothing was written" checks.
std::set<std::string> files_under(const std::string& dir) {
    std::set<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_regular_file(ignored))
            found.insert(it->path().string() + " " + std::to_string(it->file_size(ignored)));
    }
    return found;
}

class NetworkStart : public ClientTest {
protected:
    std::vector<Request> player_requests() const {
        std::vector<Request> found;
        for (const Request& r : m_server->requests())
            if (r.method == "GET" && r.host == service_host() && r.path == "/webplayer/")
                found.push_back(r);
        return found;
    }

    size_t player_requests_between(Clock::time_point from, Clock::time_point to) const {
        size_t count = 0;
        for (const Request& r : player_requests())
            if (r.at >= from && r.at <= to)
                ++count;
        return count;
    }

    bool stderr_has(const std::string& text) const {
        return m_client->stderr_text().find(text) != std::string::npos;
    }

    // The user closes the loader window: the client must still be listening, and ends with 0.
    void close_loader_and_expect_exit_0() {
        auto loader = wait_for_shown_loader();
        ASSERT_TRUE(loader) << "the loader window is not on screen";
        ASSERT_TRUE(request_close(*m_x, loader->id));
        auto status = m_client->wait_for_exit(generous_deadline);
        ASSERT_TRUE(status) << "the client still runs after the loader was asked to close";
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
};

TEST_F(NetworkStart, a_first_request_that_hangs_is_asked_again_and_the_player_is_shown) {
    serve_player(ready_player);
    m_server->hang_requests(service_host(), "/webplayer/", 1, 60s);
    start_client();

    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player was not shown while its first request hung";
    const auto shown_at = Clock::now();
    const auto requests = player_requests();
    ASSERT_FALSE(requests.empty());
    // Shown within a few checks of the wait for a first answer: the hung request, the one the
    // first check after the wait made instead, and at most the reloads of two more checks.
    EXPECT_LE(player_requests_between(requests.front().at, shown_at), 4u)
        << m_server->describe_traffic();
    EXPECT_LT(shown_at - requests.front().at, 60s) << "the player came only after the hang ended";
    std::cout << "shown " << seconds_between(requests.front().at, shown_at)
              << " s after the first request, which hung, after "
              << player_requests_between(requests.front().at, shown_at) << " requests\n";

    // The first document to come ran the scripts of one check, not every check's at once.
    ASSERT_TRUE(wait_for_kind("probe"));
    size_t first_document_probes = 0;
    for (const Report& r : reports_of("probe"))
        first_document_probes += r.body.value("load", 0) == 1;
    EXPECT_EQ(first_document_probes, 1u) << m_server->describe_traffic();
    EXPECT_TRUE(stderr_has("no response from https://" + service_host() + "/webplayer/"))
        << m_client->stderr_text();
}

// A hidden window the player opens gets no scripts from the loader: its first request, hung, is
// asked again once the wait for a first answer has passed all the same.
TEST_F(NetworkStart, a_hidden_window_whose_first_request_hangs_asks_again_by_itself) {
    serve_settled_player(R"JS(
if (playerSettled)
  nativeBridge.window.create('aside', {url: serviceOrigin + '/aside/', visible: false});
)JS");
    m_server->set_page(service_host(), "/aside/",
                       {.body = stand_in_page("report({kind: 'aside-shown'});")});
    m_server->hang_requests(service_host(), "/aside/", 1, 120s);
    start_client();
    auto shown = wait_for_kind("aside-shown");
    ASSERT_TRUE(shown) << "the hidden window stayed empty after its first request hung\n"
                       << m_server->describe_traffic();
    std::size_t asked = 0;
    for (const Request& r : m_server->requests())
        asked += r.path == "/aside/";
    EXPECT_EQ(asked, 2u) << m_server->describe_traffic();
}

TEST_F(NetworkStart, a_service_that_is_down_for_20_s_is_shown_within_two_checks_of_its_return) {
    serve_player(ready_player);
    m_server->set_down(true);
    const auto down_at = Clock::now();
    start_client();
    ASSERT_TRUE(wait_for_shown_loader());

    // The outage lasts 20 s, and the client has said what it met.
    ASSERT_TRUE(poll_until([&] { return Clock::now() - down_at >= 20s; }, 30s));
    EXPECT_TRUE(stderr_has("connection was refused")) << m_client->stderr_text();
    m_server->set_down(false);
    const auto back_at = Clock::now();

    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player was not shown after the service came back";
    // The check that loads the page, then the one that finds it ready (and reloads it once more,
    // which may reach the stand-in before the window is on screen).
    const auto shown_at = Clock::now();
    EXPECT_LE(player_requests_between(back_at, shown_at), 2u) << m_server->describe_traffic();
    std::cout << "shown " << seconds_between(back_at, shown_at)
              << " s after the service came back, after "
              << player_requests_between(back_at, shown_at) << " requests\n";
    EXPECT_TRUE(m_client->running());
}

// Writes a self-signed certificate for the service host, which the client must not trust.
TlsFiles self_signed_certificate() {
    const std::string dir = "/tmp/self-signed";
    std::filesystem::create_directories(dir);
    TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                                service_host() + " -addext subjectAltName=DNS:" + service_host() +
                                " -keyout " + files.key_file + " -out " + files.cert_file;
    gint status = -1;
    gchar* err = nullptr;
    g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, nullptr);
    g_free(err);
    return status == 0 ? files : TlsFiles{};
}

struct FailureCase {
    const char* name;
    void (*arrange)(StandInServer& server);
    const char* log_line; // what the client's stderr must say
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

void serve_ready(StandInServer& server) {
    server.set_page(service_host(), "/webplayer/", Page{.body = player_page(ready_player)});
}

const FailureCase failure_cases[] = {
    {"no_name_resolution",
     [](StandInServer& server) {
         serve_ready(server);
         // The service host no longer resolves: the sandbox has no DNS server at all.
         std::ifstream in("/etc/hosts");
         std::stringstream kept;
         for (std::string line; std::getline(in, line);)
             if (line != "127.0.0.1 " + service_host())
                 kept << line << '\n';
         in.close();
         std::ofstream("/etc/hosts", std::ios::trunc) << kept.str();
     },
     "the host name does not resolve"},
    {"connection_refused",
     [](StandInServer& server) {
         serve_ready(server);
         server.set_down(true);
     },
     "the connection was refused"},
    {"certificate_rejected",
     [](StandInServer& server) {
         serve_ready(server);
         TlsFiles files = self_signed_certificate();
         ASSERT_FALSE(files.cert_file.empty()) << "openssl made no certificate";
         ASSERT_TRUE(server.use_certificate(files).ok());
     },
     "TLS certificate was rejected: unknown-ca"},
    {"server_error",
     [](StandInServer& server) {
         server.set_page(service_host(), "/webplayer/",
                         Page{.body = "<p>upstream failed</p>", .status = 500});
     },
     "the server answered HTTP 500 Internal Server Error for https://"},
    {"server_hangs",
     [](StandInServer& server) {
         serve_ready(server);
         server.hang_requests(service_host(), "/webplayer/", 1000, 120s);
     },
     "no response from https://"},
    {"garbage_answer",
     [](StandInServer& server) {
         server.set_page(service_host(), "/webplayer/",
                         Page{.raw = "SSH-2.0-OpenSSH_9.2\r\n\x01\x02 nothing of HTTP\r\n\r\n"});
     },
     "loading https://app.ritmolenta.ru/webplayer/ failed"},
    {"half_an_answer",
     [](StandInServer& server) {
         server.set_page(service_host(), "/webplayer/",
                         Page{.body = player_page(ready_player), .cut_after = 120});
     },
     "loading https://app.ritmolenta.ru/webplayer/ failed"},
    {"page_never_ready",
     [](StandInServer& server) {
         server.set_page(service_host(), "/webplayer/",
                         Page{.body = player_page("window.RitlenPlayer = {isInitialized: () => false};")});
     },
     "its page has not reported that it is ready"},
};

class NetworkFailure : public NetworkStart, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        NetworkStart::SetUp();
        auto hosts = read_file("/etc/hosts");
        ASSERT_TRUE(hosts.ok()) << hosts.message();
        m_hosts = hosts.value();
    }
    // The sandbox's hosts file is put back for whatever runs after this case.
    void TearDown() override {
        NetworkStart::TearDown();
        std::ofstream("/etc/hosts", std::ios::trunc) << m_hosts;
    }
    std::string m_hosts;
};

TEST_P(NetworkFailure, is_logged_in_words_while_the_loader_stays_and_closes_with_status_0) {
    const FailureCase& c = GetParam();
    const std::string home = m_env.session["HOME"];
    const auto home_before = files_under(home);
    c.arrange(*m_server);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_TRUE(wait_for_shown_loader());

    EXPECT_TRUE(poll_until([&] { return stderr_has(c.log_line); }, generous_deadline))
        << "expected \"" << c.log_line << "\" in:\n"
        << m_client->stderr_text();
    for (const WindowState& w : client_window_states())
        EXPECT_FALSE(is_player(w) && w.mapped) << "the player was shown";
    close_loader_and_expect_exit_0();
    // The web engine opens its stores in the application's own folders at every start (empty
    // ones here, since no page loaded); nothing else may be written.
    auto written = files_under(home);
    std::erase_if(written, [&](const std::string& file) {
        return file.rfind(home + "/.local/share/ru.ritmolenta.player/", 0) == 0 ||
               file.rfind(home + "/.cache/ru.ritmolenta.player/", 0) == 0;
    });
    EXPECT_EQ(written, home_before) << "the client wrote files outside its own folders";
}

INSTANTIATE_TEST_SUITE_P(, NetworkFailure, ::testing::ValuesIn(failure_cases), case_name);

TEST_F(NetworkStart, with_debug_messages_on_the_log_tells_the_start_step_by_step) {
    // The page is ready, and asks for one operation that the permission table refuses.
    serve_player(std::string(ready_player) +
                 "nativeBridge.call('window', 'change', {label: 'main', change: 'print', "
                 "value: 'sesame'}).catch(() => {});\n");
    auto environment = client_environment(m_env);
    environment["G_MESSAGES_DEBUG"] = "ritmolenta";
    start_client({}, environment);
    ASSERT_TRUE(wait_for_shown_player());

    const std::vector<std::string> in_order = {
        "window `loader` created",
        "window `loader` loaded wsasset://localhost/loader.html",
        "window `main` created",
        "window `main` loaded https://" + service_host() + "/webplayer/ (HTTP 200)",
        "event `RitlenPlayerInitialized` from window `main`",
        "window `main` shown",
    };
    std::string log;
    ASSERT_TRUE(poll_until(
        [&] {
            log = m_client->stderr_text();
            return log.find(in_order.back()) != std::string::npos &&
                   log.find("refused") != std::string::npos;
        },
        generous_deadline))
        << log;
    size_t at = 0;
    for (const std::string& line : in_order) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n"
                                            << log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(log.find("sesame"), std::string::npos) << "a call's payload reached the log";
}

} // namespace
} // namespace e2e
