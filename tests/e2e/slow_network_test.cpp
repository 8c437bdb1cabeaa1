// The start on a network as slow as a shop's: a service that answers seconds late, and a line
// with a long round trip and little bandwidth between the client and the service.
#include "support/client_test.h"
#include "support/network_lab.h"
#include "support/x_input.h"

#include <iostream>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LabCase {
    const char* name;
    std::optional<LinkSettings> link;  // a line through the lab, or loopback
    std::chrono::milliseconds late{0}; // how late the service answers every request
};

void PrintTo(const LabCase& c, std::ostream* out) {
    *out << c.name;
}

const LabCase lab_cases[] = {
    {"answers_3_s_late", std::nullopt, 3s},
    {"answers_8_s_late", std::nullopt, 8s},
    {"line_300_ms_1_mbit",
     LinkSettings{.round_trip = 300ms, .jitter = 30ms, .bits_per_second = 1'000'000, .loss = 0.01},
     0ms},
};

// Each document notes the probes it answers, and when it was asked, counting its loads in
// sessionStorage (which survives the reloads).
const char* counted_player = R"JS(
const load = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(load));
window.RitlenPlayer = {isInitialized() {
  const ready = READY;
  navigator.sendBeacon('/report', JSON.stringify({kind: 'probe', load, ready}));
  return ready;
}};
)JS";

std::string player_ready_when(const std::string& condition) {
    std::string script = counted_player;
    script.replace(script.find("READY"), 5, condition);
    return script;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class SlowNetwork : public ClientTest, public ::testing::WithParamInterface<LabCase> {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const LabCase& c = GetParam();
        if (c.link) {
            auto lab = NetworkLab::start(*c.link);
            ASSERT_TRUE(lab.ok()) << lab.message();
            m_lab = std::move(lab).value();
        }
        if (c.late.count() > 0)
            m_server->delay_answers(service_host(), c.late);
    }
    void TearDown() override {
        ClientTest::TearDown();
        m_lab.reset();
    }

    std::vector<Request> player_requests() const {
        std::vector<Request> found;
        for (const Request& r : m_server->requests())
            if (r.method == "GET" && r.host == service_host() && r.path == "/webplayer/")
                found.push_back(r);
        return found;
    }

    void start() {
        start_client();
        m_started = Clock::now();
    }

    // The time to the player on screen, for the test's output.
    void note_shown(const char* what) {
        std::cout << GetParam().name << ": " << what << " shown "
                  << seconds(Clock::now() - m_started) << " s after the start, after "
                  << player_requests().size() << " requests for the page";
        if (m_lab)
            std::cout << "; " << m_lab->bytes_to_client() << " bytes to the client over "
                      << m_lab->connections() << " connections";
        std::cout << '\n';
    }

    std::unique_ptr<NetworkLab> m_lab;
    Clock::time_point m_started;
};

TEST_P(SlowNetwork, the_player_is_shown_and_no_load_on_its_way_is_given_up) {
    serve_player(player_ready_when("true"));
    start();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player was not shown";
    note_shown("player");
    // The first request was waited for: the page was asked for again only once its answer had
    // been given, not while it was on its way.
    const auto requests = player_requests();
    ASSERT_FALSE(requests.empty());
    if (requests.size() > 1) {
        EXPECT_GE(requests[1].at, requests[0].at + GetParam().late)
            << "the first request was given up while its answer was on the way\n"
            << m_server->describe_traffic();
    }
    expect_no_page_errors();
}

TEST_P(SlowNetwork, a_page_ready_a_while_after_it_starts_is_shown_and_the_loader_hidden) {
    // Ready 1.5 s after its document started, which the check after that finds.
    serve_player(player_ready_when("performance.now() > 1500"));
    start();
    ASSERT_TRUE(wait_for_shown_player()) << "the player was not shown";
    note_shown("late-ready player");
    EXPECT_TRUE(wait_until([&] {
        for (const WindowState& w : client_window_states())
            if (is_loader(w) && w.mapped)
                return false;
        return true;
    })) << "the loader stayed on screen";
    ASSERT_TRUE(wait_for_kind("probe", [](const Report& r) { return r.body.value("ready", false); }));
    expect_no_page_errors();
}

TEST_P(SlowNetwork, a_page_that_never_gets_ready_leaves_the_loader_that_closes_with_0) {
    serve_player(player_ready_when("false"));
    start();
    ASSERT_TRUE(wait_for_shown_loader());
    // Three checks answered by the page: the loader keeps asking, and nothing shows the player.
    ASSERT_TRUE(poll_until([&] { return reports_of("probe").size() >= 3; }, generous_deadline))
        << m_server->describe_traffic();
    for (const WindowState& w : client_window_states())
        EXPECT_FALSE(is_player(w) && w.mapped) << "the player was shown";
    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader) << "the loader window is not on screen";
    ASSERT_TRUE(request_close(*m_x, loader->id));
    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs after the loader was asked to close";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

TEST_P(SlowNetwork, a_first_request_that_hangs_for_a_minute_is_asked_again_and_shown) {
    serve_player(player_ready_when("true"));
    m_server->hang_requests(service_host(), "/webplayer/", 1, 60s);
    start();
    ASSERT_TRUE(wait_for_shown_player()) << "the player was not shown while its first request hung";
    note_shown("player after a hung request");
    const auto requests = player_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_LT(Clock::now() - requests.front().at, 60s) << "the player came only after the hang";
    expect_no_page_errors();
}

INSTANTIATE_TEST_SUITE_P(, SlowNetwork, ::testing::ValuesIn(lab_cases), case_name);

} // namespace
} // namespace e2e
