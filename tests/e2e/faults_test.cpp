// Faults around the client: its web engine's helper processes ending under it, and HTTP servers
// that are slow, silent or send far too much.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include "../support/loopback_http_server.h"

#include <signal.h>

#include <algorithm>
#include <iostream>

namespace e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class Faults : public ClientTest {
protected:
    size_t player_loads() const {
        size_t loads = 0;
        for (const Request& r : m_server->requests())
            if (r.method == "GET" && r.path == "/webplayer/")
                ++loads;
        return loads;
    }
};

// Each document of the player holds this much memory, which tells its web process apart from
// the loader's, whose page holds little.
constexpr long marker_mib = 400;

// The web process that holds the player page's marker, or 0 while there is none or more than one.
pid_t player_web_process(pid_t client) {
    pid_t found = 0;
    for (pid_t pid : descendants_named(client, "WebKitWebProcess")) {
        if (status_kib(pid, "VmRSS").value_or(0) < marker_mib * 1024)
            continue;
        if (found)
            return 0;
        found = pid;
    }
    return found;
}

bool process_gone(pid_t pid) {
    // A killed child stays a zombie until the client reaps it; either way it has stopped.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok())
        return true;
    auto close = stat.value().rfind(')');
    return close != std::string::npos && stat.value().compare(close + 2, 1, "Z") == 0;
}

TEST_F(Faults, a_web_process_that_ends_is_replaced_three_times_a_minute_and_then_left_alone) {
    // Every document reports itself, with a token of its own, after it has filled its marker and
    // had the loader window answer a script. The loader keeps a heartbeat going from then on.
    serve_settled_player("const markerBytes = " + std::to_string(marker_mib) + " * 1024 * 1024;\n" +
                         R"JS(
const marker = new Uint8Array(markerBytes).fill(7);
const token = String(Math.random());
inLoader(`
  if (!window.faultHeartbeat) {
    let beat = 0;
    window.faultHeartbeat = setInterval(() => report({kind: 'loader-beat', beat: ++beat}), 250);
  }
  report({kind: 'loader-answered', token: ${JSON.stringify(token)}});
`).then(() => report({kind: 'player-up', token, settled: playerSettled, marker: marker.length}),
        (e) => report({kind: 'player-up', token, settled: playerSettled, error: String(e)}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-up", [](const Report& r) {
        return r.body.value("settled", false);
    })) << "the player page never settled";

    std::vector<double> reload_ms;
    for (int kill_number = 1; kill_number <= 4; ++kill_number) {
        SCOPED_TRACE("kill " + std::to_string(kill_number));
        const size_t ups = reports_of("player-up").size();
        const size_t loads = player_loads();
        pid_t victim = 0;
        ASSERT_TRUE(poll_until([&] { return (victim = player_web_process(m_client->pid())) != 0; },
                               generous_deadline))
            << "no single web process holds the player page";
        // At the start the loader's page shares the player's web process; the engine gives the
        // two pages a process each when it brings them back.
        const bool shared = descendants_named(m_client->pid(), "WebKitWebProcess").size() == 1;
        const auto killed_at = Clock::now();
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        ASSERT_TRUE(poll_until([&] { return process_gone(victim); }, generous_deadline));

        if (shared) {
            // The loader's page ended too and starts again from nothing: its controller checks
            // the player page, reloading it once per check, until a check finds it ready, and
            // then shows it again. That the loader answers proves it came back.
            ASSERT_EQ(kill_number, 1) << "the pages still share a web process after it ended";
            auto up = wait_for_kind("player-up", [&](const Report& r) {
                return r.at > killed_at && !r.body.contains("error");
            });
            ASSERT_TRUE(up) << "the player page was not loaded again";
            const std::string token = up->body.value("token", "");
            EXPECT_TRUE(wait_for_kind("loader-answered", [&](const Report& r) {
                return r.body.value("token", "") == token;
            })) << "the loader window did not answer the reloaded player";
            EXPECT_GE(player_loads(), loads + 1);
            EXPECT_TRUE(wait_until([&] {
                bool player = false, loader = true;
                for (const WindowState& w : client_window_states()) {
                    player = player || (is_player(w) && w.mapped);
                    loader = loader && !(is_loader(w) && w.mapped);
                }
                return player && loader;
            })) << "the loader's controller did not show the player again";
            // The controller checks every 3 s; a quiet spell longer than that means it is done.
            size_t seen = player_loads();
            auto since = Clock::now();
            ASSERT_TRUE(poll_until(
                [&] {
                    if (player_loads() != seen) {
                        seen = player_loads();
                        since = Clock::now();
                    }
                    return Clock::now() - since > std::chrono::seconds(4);
                },
                generous_deadline));
            reload_ms.push_back(
                std::chrono::duration<double, std::milli>(up->at - killed_at).count());
            continue;
        }
        if (kill_number <= 3) {
            auto up = wait_for_kind("player-up", [&](const Report& r) { return r.at > killed_at; });
            ASSERT_TRUE(up) << "the player page was not loaded again";
            EXPECT_EQ(player_loads(), loads + 1) << "one reload per ended process";
            EXPECT_EQ(reports_of("player-up").size(), ups + 1);
            EXPECT_FALSE(up->body.contains("error")) << up->body;
            const std::string token = up->body.value("token", "");
            EXPECT_TRUE(wait_for_kind("loader-answered", [&](const Report& r) {
                return r.body.value("token", "") == token;
            })) << "the loader window did not answer the reloaded player";
            reload_ms.push_back(
                std::chrono::duration<double, std::milli>(up->at - killed_at).count());
            continue;
        }

        // The fourth end within the minute is left alone. The loader's heartbeat, from the web
        // process of its own it came back in, gives the client time to act: many times the
        // longest reload.
        const double longest = *std::max_element(reload_ms.begin(), reload_ms.end());
        const int beats_to_wait = std::max(20, static_cast<int>(4 * longest / 250));
        const int beats_at_kill = static_cast<int>(reports_of("loader-beat").size());
        ASSERT_TRUE(poll_until(
            [&] {
                return static_cast<int>(reports_of("loader-beat").size()) >=
                       beats_at_kill + beats_to_wait;
            },
            generous_deadline))
            << "the loader window stopped beating after the fourth end";
        EXPECT_EQ(player_loads(), loads) << "the page was reloaded a fourth time within a minute";
        EXPECT_EQ(reports_of("player-up").size(), ups);
    }
    EXPECT_TRUE(m_client->running());
    // Each end is logged, and so is the decision to leave the fourth alone.
    const std::string log = m_client->stderr_text();
    EXPECT_NE(log.find("window `main`: the web process of its page ended: it crashed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stopped again; not reloading it"), std::string::npos) << log;
    std::cout << "reloads after the web process ended, kill to report:";
    for (double ms : reload_ms)
        std::cout << ' ' << ms << " ms";
    std::cout << "; the fourth end left alone\n";
    expect_no_page_errors();
}

TEST_F(Faults, a_network_process_that_ends_is_started_again_for_the_next_load) {
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  // The test ends the network process as soon as this report arrives, before its answer has
  // come back, so the report's own fetch may fail.
  report({kind: 'player-up'}).catch(() => {});
  untilControl('navigate').then(() => location.replace('/webplayer/?phase=after-network'));
} else if (playerPhase === 'after-network') {
  nativeBridge.app.getVersion().then((version) => report({kind: 'player-after', version}),
                                     (e) => report({kind: 'player-after', error: String(e)}));
}
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-up"));

    auto network = descendants_named(m_client->pid(), "WebKitNetworkProcess");
    ASSERT_EQ(network.size(), 1u) << "expected one network process";
    const pid_t victim = network.front();
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(poll_until([&] { return process_gone(victim); }, generous_deadline));
    EXPECT_TRUE(m_client->running());

    send_control(*m_server, "navigate");
    auto after = wait_for_kind("player-after");
    ASSERT_TRUE(after) << "the player page did not load again after the network process ended";
    EXPECT_EQ(after->body["version"], "2.0.4") << after->body;
    auto restarted = descendants_named(m_client->pid(), "WebKitNetworkProcess");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted.front(), victim);
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// `settle(promise)` gives {ok, value} or {ok, error}; `base` is the loopback server's address.
constexpr const char* http_prelude = R"JS(
const settle = (promise) => promise.then((value) => ({ok: true, value}),
                                         (error) => ({ok: false, error: String(error)}));
)JS";

TEST_F(Faults, slow_and_silent_http_servers_end_each_request_clearly_and_other_calls_go_on) {
    constexpr int hanging_requests = 8;
    auto http = std::make_unique<ws::test::LoopbackHttpServer>();
    http->on("/slow/", ws::test::CannedResponse::slow(std::chrono::milliseconds(400), "slow body"));
    http->on("/silent/", ws::test::CannedResponse::never());
    serve_settled_player("const base = " + js(http->url("")) + ";\nconst hangingRequests = " +
                         std::to_string(hanging_requests) + ";\n" + http_prelude + R"JS(
if (playerSettled) {
  (async () => {
    const client = await nativeBridge.http.createClient();
    const slow = await settle(nativeBridge.http.request(client, {url: base + '/slow/', timeout: 10000}));
    const timedOut = await settle(nativeBridge.http.request(client, {url: base + '/silent/', timeout: 300}));
    // Requests with no time-out of their own, to a server that never answers.
    const hanging = [];
    for (let i = 0; i < hangingRequests; ++i)
      hanging.push(settle(nativeBridge.http.request(client, {url: base + '/silent/'})));
    report({kind: 'timed', slow, timedOut});
    const others = await Promise.all([
      settle(nativeBridge.app.getVersion()),
      settle(nativeBridge.clipboard.writeText('while requests hang')),
      settle(nativeBridge.event.emit('while-requests-hang', null)),
      settle(nativeBridge.invoke('evaluate_javascript', {windowLabel: 'main', payload: ''})),
      settle(nativeBridge.http.request(client, {url: base + '/slow/', timeout: 10000}).then((r) => r.data)),
    ]);
    report({kind: 'others', others});
    report({kind: 'hanging-ended', results: await Promise.all(hanging)});
  })();
}
)JS");
    start_client();

    auto timed = wait_for_kind("timed");
    ASSERT_TRUE(timed);
    const json& slow = timed->body["slow"];
    EXPECT_TRUE(slow.value("ok", false)) << slow;
    EXPECT_EQ(slow["value"]["data"], "slow body") << slow;
    EXPECT_EQ(slow["value"]["status"], 200) << slow;
    const json& timed_out = timed->body["timedOut"];
    EXPECT_FALSE(timed_out.value("ok", true)) << timed_out;
    EXPECT_EQ(timed_out.value("error", "").rfind("Operation timed out after", 0), 0u) << timed_out;

    // While the requests without a time-out hang, the client answers everything else.
    auto others = wait_for_kind("others");
    EXPECT_TRUE(others) << "other calls got no answer while " << hanging_requests
                        << " requests without a time-out hung; the server saw "
                        << http->requests_to("/silent/").size() << " of them";
    if (others) {
        const json expected = json::array({
            {{"ok", true}, {"value", "2.0.4"}},
            {{"ok", true}, {"value", nullptr}},
            {{"ok", true}, {"value", nullptr}},
            {{"ok", true}, {"value", nullptr}},
            {{"ok", true}, {"value", "slow body"}},
        });
        EXPECT_EQ(others->body["others"], expected);
    }
    EXPECT_TRUE(reports_of("hanging-ended").empty())
        << "a request without a time-out ended while its server kept the connection open";

    // Such a request lasts as long as its server keeps the connection open. Once the server
    // goes, each ends with the transfer library's description of what happened.
    http.reset();
    auto ended = wait_for_kind("hanging-ended");
    ASSERT_TRUE(ended) << "the requests did not end with their server";
    ASSERT_EQ(ended->body["results"].size(), static_cast<size_t>(hanging_requests));
    for (const json& result : ended->body["results"]) {
        EXPECT_FALSE(result.value("ok", true)) << result;
        EXPECT_FALSE(result.value("error", "").empty()) << result;
    }
    std::cout << "a request without a time-out, once its silent server closed: "
              << ended->body["results"][0] << '\n';
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// A page's requests go with the page: one that navigates away, and one whose web process is
// killed, leave nothing running, and their servers see the connections closed at once.
TEST_F(Faults, the_requests_of_a_page_that_has_gone_are_cancelled_and_their_connections_closed) {
    constexpr int per_page = 4;
    ws::test::LoopbackHttpServer http;
    http.on("/silent/", ws::test::CannedResponse::never());
    serve_settled_player("const base = " + js(http.url("")) + ";\nconst perPage = " +
                         std::to_string(per_page) + ";\n" + http_prelude + R"JS(
if (playerSettled) {
  (async () => {
    const client = await nativeBridge.http.createClient();
    for (let i = 0; i < perPage; ++i)
      settle(nativeBridge.http.request(client, {url: base + '/silent/'}))
        .then((result) => report({kind: 'answered', phase: playerPhase, result}));
    report({kind: 'sent', phase: playerPhase});
    if (playerPhase === '')
      untilControl('navigate').then(() => location.replace('/webplayer/?phase=next'));
  })();
}
)JS");
    start_client();
    auto requests_seen = [&](std::size_t count) {
        return poll_until([&] { return http.requests_to("/silent/").size() >= count; },
                          generous_deadline);
    };
    auto hang_ups_reach = [&](std::size_t count) {
        return poll_until([&] { return http.hang_ups() >= count; }, std::chrono::seconds(5));
    };
    ASSERT_TRUE(wait_for_kind("sent"));
    ASSERT_TRUE(requests_seen(per_page));
    EXPECT_EQ(http.hang_ups(), 0u);

    // The page goes on to another document.
    send_control(*m_server, "navigate");
    EXPECT_TRUE(hang_ups_reach(per_page)) << http.hang_ups() << " connections closed";
    ASSERT_TRUE(wait_for_kind("sent", [](const Report& r) { return r.body["phase"] == "next"; }));
    ASSERT_TRUE(requests_seen(2 * per_page));

    // The page's web process is killed, with every other one. The engine ends the whole
    // client when a helper it is still launching dies before it has told its pid (WebKitGTK
    // 6.0's sandboxed launch does), so the processes are killed once each has had a second to
    // start: the one made for the next document may be only a few milliseconds old here.
    const auto webs = descendants_named(m_client->pid(), "WebKitWebProcess");
    ASSERT_TRUE(poll_until(
        [&] {
            for (pid_t pid : webs)
                if (process_age_s(pid).value_or(1e9) < 1.0)
                    return false;
            return true;
        },
        generous_deadline));
    for (pid_t pid : webs)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(hang_ups_reach(2 * per_page)) << http.hang_ups() << " connections closed";
    EXPECT_TRUE(reports_of("answered").empty()) << "a page that had gone got an answer";
    EXPECT_TRUE(m_client->running());
}

// More requests than may run at once, each to a server that answers with interim answers back
// to back, would hold every place if one such request could last, and the transfer thread
// with them; each ends with its error instead, and the request behind them is answered.
TEST_F(Faults, requests_flooded_with_interim_answers_fail_and_leave_the_transfers_free) {
    constexpr int flooded_requests = 70;
    ws::test::LoopbackHttpServer http;
    // The final answer comes only after the test would have failed; a request that gets it
    // waited for it.
    http.on("/flood/", ws::test::CannedResponse::interim_answers(
                           std::chrono::milliseconds(0), std::chrono::seconds(30), "too late"));
    http.on("/plain/", ws::test::CannedResponse::text(200, "plain"));
    serve_settled_player("const base = " + js(http.url("")) + ";\nconst floodedRequests = " +
                         std::to_string(flooded_requests) + ";\n" + http_prelude + R"JS(
if (playerSettled) {
  (async () => {
    const client = await nativeBridge.http.createClient();
    const flooded = [];
    for (let i = 0; i < floodedRequests; ++i)
      flooded.push(settle(nativeBridge.http.request(client, {url: base + '/flood/', timeout: 5000})));
    const plain = await settle(nativeBridge.http.request(client, {url: base + '/plain/', timeout: 3000})
                                 .then((r) => r.data));
    report({kind: 'flooded', plain, flooded: await Promise.all(flooded)});
  })();
}
)JS");
    start_client();

    auto flooded = wait_for_kind("flooded");
    ASSERT_TRUE(flooded) << "the requests did not all end; the server saw "
                         << http.requests_to("/flood/").size() << " flooded ones";
    EXPECT_EQ(flooded->body["plain"], json({{"ok", true}, {"value", "plain"}}));
    const json& results = flooded->body["flooded"];
    ASSERT_EQ(results.size(), static_cast<size_t>(flooded_requests));
    for (const json& result : results)
        EXPECT_EQ(result,
                  json({{"ok", false},
                        {"error", "the server sent more than 100 interim (1xx) responses"}}));
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

TEST_F(Faults, an_http_response_over_the_body_cap_fails_clearly_and_memory_stays_bounded) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    constexpr std::size_t cap = 64 * mebibyte;
    ws::test::LoopbackHttpServer http;
    http.on("/declared/", ws::test::CannedResponse::large(
                              100 * mebibyte, ws::test::CannedResponse::Length::declared));
    // Without a length the body only ends with the connection; far more than the cap is sent
    // unless the client stops reading.
    http.on("/undeclared/", ws::test::CannedResponse::large(
                                1024 * mebibyte, ws::test::CannedResponse::Length::undeclared));
    http.on("/small/", ws::test::CannedResponse::text(200, "small body"));
    serve_settled_player("const base = " + js(http.url("")) + ";\n" + http_prelude + R"JS(
if (playerSettled) {
  (async () => {
    const client = await nativeBridge.http.createClient();
    await report({kind: 'ready-to-fetch'});
    await untilControl('fetch');
    const results = {};
    for (const path of ['/declared/', '/undeclared/'])
      for (const responseType of [2, 3])
        results[path + ' ' + responseType] = await settle(
          nativeBridge.http.request(client, {url: base + path, responseType}));
    const after = await settle(nativeBridge.http.request(client, {url: base + '/small/'}).then((r) => r.data));
    report({kind: 'oversized', results, after});
  })();
}
)JS");
    start_client();

    ASSERT_TRUE(wait_for_kind("ready-to-fetch"));
    const long peak_before = status_kib(m_client->pid(), "VmHWM").value_or(0);
    ASSERT_GT(peak_before, 0);
    send_control(*m_server, "fetch");
    auto oversized = wait_for_kind("oversized");
    ASSERT_TRUE(oversized);
    const long peak_after = status_kib(m_client->pid(), "VmHWM").value_or(0);

    for (const auto& [request, result] : oversized->body["results"].items()) {
        SCOPED_TRACE(request);
        EXPECT_EQ(result, (json{{"ok", false}, {"error", "response body exceeds 64 MiB"}}));
    }
    EXPECT_EQ(oversized->body["after"], (json{{"ok", true}, {"value", "small body"}}));
    const long growth_kib = peak_after - peak_before;
    std::cout << "client peak memory (VmHWM): " << peak_before << " kB before, " << peak_after
              << " kB after four oversized responses (+" << growth_kib / 1024 << " MiB; cap "
              << cap / mebibyte << " MiB, undeclared body 1024 MiB)\n";
    // A body held up to the cap, with room for the growth of its buffer and what the allocator
    // keeps between requests, but nowhere near the gigabyte the server offered. Under
    // AddressSanitizer freed memory waits in its quarantine (256 MiB) before it is used again,
    // so the peak there says nothing about what the client keeps.
    if (!RITMO_CLIENT_SANITIZED) {
        EXPECT_LT(growth_kib, static_cast<long>(4 * cap / 1024)) << "memory grew far past the cap";
    }
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// A page that posts large messages faster than they are answered has the ones beyond 64 MiB on
// their way refused at once, in its own process, with one clear text; once answers come the
// next goes through.
TEST_F(Faults, large_messages_beyond_what_may_be_on_their_way_are_refused_at_once) {
    serve_settled_player(std::string(http_prelude) + R"JS(
if (playerSettled) {
  (async () => {
    const pad = 'x'.repeat(30 * 1024 * 1024);
    const flood = [];
    for (let i = 0; i < 4; ++i)
      flood.push(settle(nativeBridge.call('nosuch', 'op', {pad})));
    const results = await Promise.all(flood);
    const later = await settle(nativeBridge.call('nosuch', 'op', {pad}));
    report({kind: 'flood', results, later});
  })();
}
)JS");
    start_client();
    auto flood = wait_for_kind("flood");
    ASSERT_TRUE(flood);
    const std::string absent = "The `nosuch` module is not enabled.";
    const std::string too_many =
        "too many calls in flight: their messages would exceed 64 MiB; wait for earlier answers";
    const json& results = flood->body["results"];
    ASSERT_EQ(results.size(), 4u) << results;
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(results[i].value("ok", true));
        const std::string text = results[i].value("error", "");
        // Two fit on their way together; the rest are refused before they leave the page.
        if (i < 2)
            EXPECT_EQ(text.rfind(absent, 0), 0u) << text;
        else
            EXPECT_EQ(text, too_many);
    }
    EXPECT_EQ(flood->body["later"].value("error", "").rfind(absent, 0), 0u) << flood->body["later"];
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
