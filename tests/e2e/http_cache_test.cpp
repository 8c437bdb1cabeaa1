// The HTTP cache the client keeps between runs: what a second start fetches of the player, what
// it asks the service again, and what a cut-off answer leaves behind.
#include "support/client_test.h"
#include "support/x_input.h"

#include <filesystem>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* script_path = "/webplayer/app.js";
constexpr const char* style_path = "/webplayer/app.css";
constexpr const char* etag = "\"v1\"";

// The player's document is never cached (the service sends it with no-store); its script and
// style sheet are, as the service's headers say. The script alone makes the page ready, so a
// page whose script did not come whole is never shown.
const char* player_document = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>stand-in player</title>
<link rel="stylesheet" href="app.css"><script src="app.js"></script></head>
<body><p>stand-in player</p></body></html>
)";

std::string player_script() {
    // Some 40 KiB, so that a cut in the middle leaves a script that does not parse.
    std::string script = "window.RitlenPlayer = {isInitialized() { return true; }};\n"
                         "const padding = [\n";
    for (int i = 0; i < 2000; ++i)
        script += "  'a line of the player script that only takes room',\n";
    return script + "];\n";
}

class HttpCache : public ClientTest {
protected:
    void serve(const std::string& cache_control, std::optional<std::size_t> cut_after = {}) {
        m_server->set_page(service_host(), "/webplayer/", {.body = player_document});
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Cache-Control", cache_control}, {"ETag", etag}};
        m_server->set_page(service_host(), script_path,
                           {.content_type = "text/javascript",
                            .body = player_script(),
                            .headers = headers,
                            .cut_after = cut_after});
        m_server->set_page(service_host(), style_path,
                           {.content_type = "text/css", .body = "body { color: #123; }\n",
                            .headers = headers});
    }

    // Starts the client and waits for the player; returns when the start began.
    Clock::time_point start_and_show() {
        const auto at = Clock::now();
        start_client();
        EXPECT_TRUE(wait_for_shown_player()) << "the player was not shown";
        return at;
    }

    // The user closes the window on screen (the player's, or the loader's), and the client ends
    // with status 0.
    void close_and_expect_exit_0(bool player) {
        auto window = player ? wait_for_shown_player() : wait_for_shown_loader();
        ASSERT_TRUE(window) << "the window is not on screen";
        ASSERT_TRUE(request_close(*m_x, window->id));
        auto status = m_client->wait_for_exit(generous_deadline);
        ASSERT_TRUE(status) << "the client still runs after its window was asked to close";
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }

    std::vector<Request> requests_since(Clock::time_point from, const std::string& path) const {
        std::vector<Request> found;
        for (const Request& r : m_server->requests())
            if (r.at >= from && r.path == path)
                found.push_back(r);
        return found;
    }

    std::string cache_folder() const {
        return m_env.session.at("HOME") + "/.cache/ru.ritmolenta.player";
    }

    // The engine's records of cached responses on disk.
    size_t cache_records() const {
        size_t count = 0;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(cache_folder(), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            count += it->is_regular_file(ignored) &&
                     it->path().string().find("/Records/") != std::string::npos;
        return count;
    }

    // The engine writes its records a moment after a response has come, and a client that ends
    // at once ends its network process with it: a client in a shop runs for hours, so the tests
    // wait, as a user would, until the script and the style sheet are on disk.
    void wait_for_kept_files() {
        EXPECT_TRUE(poll_until([&] { return cache_records() >= 2; }, generous_deadline))
            << "nothing was kept in " << cache_folder();
    }
};

TEST_F(HttpCache, a_second_start_takes_the_scripts_and_styles_from_the_kept_cache) {
    serve("max-age=3600");
    const auto first = start_and_show();
    ASSERT_FALSE(requests_since(first, script_path).empty());
    ASSERT_FALSE(requests_since(first, style_path).empty());
    wait_for_kept_files();
    close_and_expect_exit_0(true);

    const auto second = start_and_show();
    EXPECT_TRUE(requests_since(second, script_path).empty()) << m_server->describe_traffic();
    EXPECT_TRUE(requests_since(second, style_path).empty()) << m_server->describe_traffic();
    // The document itself says no-store, and is asked for at every load.
    EXPECT_FALSE(requests_since(second, "/webplayer/").empty());
    close_and_expect_exit_0(true);
}

TEST_F(HttpCache, files_whose_time_has_run_out_are_asked_again_with_their_etag) {
    serve("max-age=2");
    const auto first = start_and_show();
    ASSERT_FALSE(requests_since(first, script_path).empty());
    wait_for_kept_files();
    close_and_expect_exit_0(true);
    const auto fetched = requests_since(first, script_path).back().at;
    ASSERT_TRUE(poll_until([&] { return Clock::now() - fetched > 3s; }, 10s));

    const auto second = start_and_show();
    for (const char* path : {script_path, style_path}) {
        SCOPED_TRACE(path);
        const auto asked = requests_since(second, path);
        ASSERT_FALSE(asked.empty()) << "an expired file was taken from the cache unasked\n"
                                    << m_server->describe_traffic();
        // Asked whether it changed, and not fetched whole.
        EXPECT_EQ(asked.front().if_none_match, etag) << m_server->describe_traffic();
        EXPECT_EQ(asked.front().status, 304u) << m_server->describe_traffic();
    }
    close_and_expect_exit_0(true);
}

TEST_F(HttpCache, a_script_cut_off_on_its_way_is_not_kept_and_the_next_start_loads_whole) {
    serve("max-age=3600", player_script().size() / 2);
    const auto first = Clock::now();
    start_client();
    ASSERT_TRUE(wait_for_shown_loader());
    // Three loads of the page, each with its script cut short, over two of the loader's checks:
    // the player never gets ready, and the engine has had the time to write what it keeps.
    ASSERT_TRUE(poll_until([&] { return requests_since(first, script_path).size() >= 3; },
                           generous_deadline))
        << m_server->describe_traffic();
    for (const WindowState& w : client_window_states())
        EXPECT_FALSE(is_player(w) && w.mapped) << "the player was shown";
    close_and_expect_exit_0(false);

    serve("max-age=3600");
    const auto second = start_and_show();
    const auto asked = requests_since(second, script_path);
    ASSERT_FALSE(asked.empty()) << "the cut-off script was taken from the cache\n"
                                << m_server->describe_traffic();
    EXPECT_EQ(asked.front().status, 200u);
    close_and_expect_exit_0(true);
}

} // namespace
} // namespace e2e
