/*
 * Runs a session against a fake platform that records what it is asked to do and whose clock the
 * tests move, so waits of minutes pass at once. Most tests are tables: each case gets a new
 * client, a function brings about the situation, and shared checks then read the lists the
 * platform has recorded. A document is shown by a commit followed by an announcement carrying its
 * token, and that token decides whether calls, events and listeners still count. The rest covers
 * reloads after crashes and hangs, first loads that stall, scripts held for the first document,
 * and what a window may load, read or close.
 */
#include "core/session.h"

#include "embedded_assets.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using namespace std::chrono_literals;
using nlohmann::json;
using Load = test::FakePlatform::Load;
using Script = test::FakePlatform::Script;

constexpr const char* player = "https://player.test/webplayer/";
constexpr const char* loader = "wsasset://localhost/loader.html";
// Compared whole with the error a page gets, so rewording it in the session makes the call table
// fail.
constexpr const char* stale = "the calling document is no longer shown in its window";

// The rule's host and label match `player` and the window `main`, which the fixture uses. The last
// test also expects this host among the sites whose data is kept, so changing it here means
// changing it there.
StartRecord make_record() {
    ConfigRecord config;
    config.security.remote_domain_access.push_back(
        RemoteDomainRule{"player.test", {"main"}, {}, {}, true});
    return StartRecord{.config = std::move(config),
                       .link_pattern = LinkPattern::compile("^https://").value()};
}

// Every command answers with its own name, so that an answer shows that the call got through.
void echo_commands(CommandCall& call) {
    call.answer.resolve(call.name);
}

// Only the label and the address are set; the other fields keep their defaults.
WindowDescription window(const std::string& label, WindowAddress address) {
    WindowDescription description;
    description.label = label;
    description.address = std::move(address);
    return description;
}

// One client with the window `main` made at the player's address.
struct Client {
    // Making the window already asks the platform for one load, so counts of loads in the tests
    // start at 1. Nothing is committed yet: each test decides whether and when a document arrives.
    Client() {
        EXPECT_TRUE(session.create_window(window("main", WindowAddress::absolute(player))));
    }

    // The answer one command call from the document `document` of `label` gets, as JSON.
    json call(std::uint64_t document, const std::string& label = "main") {
        // Stays empty until the call is answered, which tells a call still under way from one
        // answered with an error.
        std::optional<std::string> answer;
        session.page_message(label, document, R"({"kind":"command","name":"ping","args":{}})",
                             [&](ws::core::Session::PageAnswer page) { answer = page.text; });
        // The answer may come only after queued work has run. The callback writes to a local
        // variable of this method, so the method must not return before the answer is there.
        platform.run_until([&] { return answer.has_value(); });
        return json::parse(*answer);
    }

    // The window shows a document at this address, announced with this token.
    void show(std::uint64_t token, const char* address = player,
              const std::string& label = "main") {
        // The commit must come first: it unbinds the document shown before, and the announcement
        // then binds its token only if its address fits the one committed.
        session.committed(label, address);
        session.document_announced(label, token, address);
    }

    // Members are built in this order and destroyed in reverse. The session is built from the
    // record and the platform, so it has to stay below both.
    StartRecord record = make_record();
    test::FakePlatform platform;
    Session session{record, echo_commands, platform};
};

// The window's shared view is left for a view of its own, for a page of another site, beside a
// second window (whose own loads are none of the case's).
void leave_for_own_view(Client& c) {
    // A failed ASSERT leaves only this helper, not the test that called it; the calling case then
    // goes on and its own checks run.
    ASSERT_TRUE(c.session.create_window(window("peer", WindowAddress::absolute(player))));
    // With its document committed, the peer has no first load left to stall, so it adds no restart
    // when the case later moves the clock.
    c.session.committed("peer", player);
    // Making the peer recorded a load of its own. It is taken out because the callers compare the
    // number of loads with what `main` alone should have caused.
    std::erase_if(c.platform.loads, [](const Load& load) { return load.label == "peer"; });
    const ResponseFacts page{.address = "https://elsewhere.test/", .status = 200, .main_frame = true};
    ASSERT_EQ(c.session.judge_response("main", page), ResponseVerdict::own_view);
    // The verdict is returned at once, but the change of view reaches the platform later. Without
    // this wait a case would go on with the old view still in place.
    c.platform.run_until([&] { return !c.platform.view_verbs.empty(); });
}

// A call gets through only with the token bound to its window at that moment. After show(7) and
// show(9), a call from 7 is refused as stale and one from 9 is answered with "ping", the command's
// own name.
TEST(Session, a_call_counts_only_while_its_document_is_the_one_shown) {
    constexpr const char* next = "https://player.test/webplayer/next";
    struct Case {
        const char* name;
        std::function<void(Client&)> happen;
        // The token the call claims to come from, which need not be one the window has ever
        // announced.
        std::uint64_t caller;
        bool counts;
    };
    // Used by two cases, so that the old and the new document are both tried against the same
    // history.
    const auto navigated = [](Client& c) {
        c.show(7);
        c.show(9, next);
    };
    const Case cases[] = {
        {"before any commit", [](Client&) {}, 7, false},
        {"committed but not announced", [](Client& c) { c.session.committed("main", player); }, 7,
         false},
        {"committed and announced", [](Client& c) { c.show(7); }, 7, true},
        {"a token the window never announced", [](Client& c) { c.show(7); }, 8, false},
        {"the document a new commit replaced", navigated, 7, false},
        {"the document of the new commit", navigated, 9, true},
        {"a document whose web process ended",
         [](Client& c) {
             c.show(7);
             c.session.page_crashed("main");
         },
         7, false},
        {"an announcement that does not fit the commit",
         [](Client& c) {
             // The commit names the player's address and the announcement another site, so token 7
             // is never bound, although it is the only token the window was given.
             c.session.committed("main", player);
             c.session.document_announced("main", 7, "https://elsewhere.test/");
         },
         7, false},
        {"a window that has closed",
         [](Client& c) {
             // A call for a window that is gone still has to be answered with the error. If it
             // were left open, the helper would wait for an answer that never comes.
             c.show(7);
             c.session.window_destroyed("main");
         },
         7, false},
        {"a document of a view that was replaced",
         [](Client& c) {
             // Nothing is committed in the new view here, so no document is bound, and the token
             // from the old view must not carry over.
             c.show(7);
             leave_for_own_view(c);
         },
         7, false},
        {"the first document of the new view",
         [](Client& c) {
             c.show(7);
             leave_for_own_view(c);
             // The new view binds documents just as the old one did: a commit, then an
             // announcement with a new token.
             c.show(9, next);
         },
         9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        c.happen(client);
        if (c.counts)
            EXPECT_EQ(client.call(c.caller), (json{{"ok", true}, {"value", "ping"}}));
        else
            EXPECT_EQ(client.call(c.caller), (json{{"ok", false}, {"error", stale}}));
    }
}

// Listeners are registered for a window and a document token together, which is why replacing the
// document is enough to silence them while the window lives on.
TEST(Session, a_commit_or_a_close_ends_the_listeners_of_the_window_page) {
    Client client;
    Session& session = client.session;
    const auto& deliveries = client.platform.deliveries;
    client.show(7);
    ASSERT_TRUE(session.create_window(window("other", WindowAddress::relative("loader.html"))));
    client.show(3, loader, "other");
    ASSERT_TRUE(session.events().listen("main", "tick", std::nullopt, 1, 7));
    // This listener in the second window is the witness for the end of the test: it should hear
    // that `main` has closed.
    ASSERT_TRUE(session.events().listen("other", window_destroyed_event, std::nullopt, 2, 3));

    session.events().emit("tick", 1, std::nullopt);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].document, 7u);

    // The page moved on: the old document's listener hears nothing, and neither does the new
    // document, which never listened.
    client.show(9);
    // The count of deliveries must stay at 1. A listener tied to the window alone would have
    // raised it to 2.
    session.events().emit("tick", 2, std::nullopt);
    EXPECT_EQ(deliveries.size(), 1u);
    // An event on its way to a document that is no longer bound is dropped.
    session.deliver_event("main", 7, "{}");
    EXPECT_EQ(deliveries.size(), 1u);

    session.window_destroyed("main");
    // Closing `main` adds exactly one delivery, the one to `other`, which is still open and was
    // listening for it.
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].label, "other");
    EXPECT_FALSE(session.window_exists("main"));
    // The client quits with its last window: closing `main` leaves `other` open, so there is no
    // quit yet, and closing `other` brings exactly one.
    EXPECT_EQ(client.platform.quits, 0);
    session.window_destroyed("other");
    EXPECT_EQ(client.platform.quits, 1);
}

TEST(Session, web_processes_may_hold_a_quarter_of_the_machine_within_512_mib_and_1_gib) {
    // Pairs of the machine's memory and the limit, in MiB. A quarter of 1024 is 256 and is raised
    // to 512; 3000 gives 750 as it is; 24099 would give 6024 and is cut to 1024. A size of 0 gets
    // the lower bound too.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 512}, {1024, 512}, {2048, 512}, {3000, 750}, {4096, 1024}, {24099, 1024}};
    for (auto [machine, limit] : cases)
        EXPECT_EQ(web_process_memory_limit_mib(machine), limit) << machine << " MiB";
}

TEST(Session, a_page_that_keeps_crashing_gets_three_reloads_a_minute) {
    Client client;
    client.show(7);
    // Each step waits, then the page's web process ends; then the reloads asked for so far.
    struct Step {
        // Time since the step before, not since the start of the test.
        std::chrono::milliseconds wait;
        // All reloads so far, not those of this step alone.
        std::size_t reloads;
    };
    // The crashes fall at 0, 10, 20, 30, 59, 60 and 61 s. The reload made at 0 s stops counting at
    // 60 s, which makes room for the fourth. Those at 10, 20 and 60 s then fill the minute, so the
    // crash at 61 s gets none.
    const Step steps[] = {{0ms, 1}, {10s, 2}, {10s, 3}, {10s, 3}, {29s, 3}, {1s, 4}, {1s, 4}};
    for (const Step& step : steps) {
        client.platform.advance(step.wait);
        client.session.page_crashed("main");
        EXPECT_EQ(client.platform.reloads.size(), step.reloads)
            << "at " << client.platform.clock.count() << " ms";
    }
}

TEST(Session, a_page_that_spent_its_reloads_comes_back_when_the_minute_is_over) {
    struct Case {
        const char* name;
        // Runs at 40 s, while the reload owed for the fourth crash is still waiting.
        std::function<void(Session&)> meanwhile;
        std::size_t reloads_after_the_minute;
    };
    // Another crash shares the reload already waiting instead of adding a second. Closing the
    // window or loading its address afresh cancels it, so those totals stay at 3; a fresh load is
    // recorded among the loads, not the reloads.
    const Case cases[] = {
        {"nothing happens meanwhile", [](Session&) {}, 4},
        {"another crash meanwhile", [](Session& s) { s.page_crashed("main"); }, 4},
        {"the window closes", [](Session& s) { s.window_destroyed("main"); }, 3},
        {"the window is given its address afresh",
         [](Session& s) { ASSERT_TRUE(s.evaluate_script("main", "1")); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // The crashes come at 0, 10, 20 and 30 s, and the last advance leaves the clock at 40 s.
        // The steps of 19 s and 1 s further down therefore reach 59 s and 60 s.
        for (int crash = 0; crash < 4; ++crash) {
            client.session.page_crashed("main");
            client.platform.advance(10s);
        }
        ASSERT_EQ(client.platform.reloads.size(), 3u);
        c.meanwhile(client.session);
        // The first reload was at 0 s; the fourth crash, at 30 s, waits until 60 s.
        client.platform.advance(19s);
        EXPECT_EQ(client.platform.reloads.size(), 3u);
        client.platform.advance(1s);
        EXPECT_EQ(client.platform.reloads.size(), c.reloads_after_the_minute);
        // Long enough to show a second waiting reload, if one had been left behind.
        client.platform.advance(5min);
        EXPECT_EQ(client.platform.reloads.size(), c.reloads_after_the_minute);
    }
}

TEST(Session, a_failed_reload_after_a_crash_waits_3_s_then_twice_as_long_each_time_up_to_a_minute) {
    // The wait is 3 s doubled once for each retry: four doublings give 48 s, and five would give
    // 96 s, which is cut to 60 s. The last two counts check that the doubling cannot overflow for
    // a page that has failed very many times.
    const std::pair<unsigned, std::chrono::milliseconds> waits[] = {
        {0, 3s}, {1, 6s}, {2, 12s}, {4, 48s}, {5, 60s}, {6, 60s}, {40, 60s}, {~0u, 60s},
    };
    for (const auto& [retries, wait] : waits)
        EXPECT_EQ(crash_retry_delay(retries), wait) << retries << " retries";

    // A page that came back starts from the shortest wait when it is lost again.
    Client client;
    test::FakePlatform& platform = client.platform;
    client.session.page_crashed("main");
    // The reload after the crash goes to the platform's reloads, but each retry is a load of the
    // address. With the load from the window's creation, the two retries make 3.
    for (auto wait : {3s, 6s}) {
        client.session.load_failed("main", LoadEnd::failed);
        platform.advance(wait);
    }
    ASSERT_EQ(platform.loads.size(), 3u);
    // The commit sets the count of retries back. Without that, the next failure would wait 12 s
    // and the fourth load would not be there after 3 s.
    client.session.committed("main", player);
    client.session.page_crashed("main");
    client.session.load_failed("main", LoadEnd::failed);
    platform.advance(3s);
    EXPECT_EQ(platform.loads.size(), 4u);
}

TEST(Session, a_failed_reload_after_a_crash_is_tried_again_until_something_else_happens) {
    struct Case {
        const char* name;
        // Runs while a retry is waiting, after the third failure in a row.
        std::function<void(Session&)> stop;
        std::size_t timers_left = 0; // the fresh first load waits for its answer
    };
    const Case cases[] = {
        {"a load commits", [](Session& s) { s.committed("main", player); }},
        {"the window closes", [](Session& s) { s.window_destroyed("main"); }},
        // A window that never committed loads its address afresh for the next script.
        {"the window is given its address afresh",
         [](Session& s) { ASSERT_TRUE(s.evaluate_script("main", "1")); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        test::FakePlatform& platform = client.platform;
        client.session.page_crashed("main");
        ASSERT_EQ(platform.reloads.size(), 1u);
        client.session.load_failed("main", LoadEnd::failed);
        // One millisecond short of the 3 s wait, so the two checks around the next step pin the
        // moment of the retry exactly.
        platform.advance(2999ms);
        EXPECT_EQ(platform.loads.size(), 1u);
        platform.advance(1ms);
        EXPECT_EQ(platform.loads, (std::vector<Load>(2, Load{"main", player})));
        // The next wait is twice as long.
        client.session.load_failed("main", LoadEnd::failed);
        platform.advance(5999ms);
        EXPECT_EQ(platform.loads.size(), 2u);
        platform.advance(1ms);
        EXPECT_EQ(platform.loads.size(), 3u);

        client.session.load_failed("main", LoadEnd::failed);
        c.stop(client.session);
        // The waiting retry must be cancelled, not merely ignored when it comes due; that is why
        // timers are counted here and not only loads.
        EXPECT_EQ(platform.pending_timers(), c.timers_left);
        // The window is no longer being brought back: a later failure is just a failure.
        client.session.load_failed("main", LoadEnd::failed);
        // Counted at this point because one of the cases has already added a load of its own. The
        // minute that follows is the longest retry wait, so a retry still armed would show up as
        // one more load.
        const std::size_t loads = platform.loads.size();
        platform.advance(1min);
        EXPECT_EQ(platform.loads.size(), loads);
    }
}

TEST(Session, a_web_process_unresponsive_for_3_s_is_ended_and_its_page_reloaded_as_after_a_crash) {
    struct Case {
        const char* name;
        std::function<void(Client&)> meanwhile; // 1 s after the engine's report
        bool ended;
    };
    const Case cases[] = {
        {"it stays unresponsive", [](Client&) {}, true},
        {"it is reported unresponsive again", [](Client& c) {
             c.session.responsiveness_changed("main", false);
         }, true},
        {"it answers again", [](Client& c) { c.session.responsiveness_changed("main", true); },
         false},
        {"it ends by itself", [](Client& c) { c.session.page_crashed("main"); }, false},
        {"the window closes", [](Client& c) { c.session.window_destroyed("main"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.show(7);
        // The false reports that the web process has stopped answering and starts the wait of 3 s;
        // a true would end it.
        client.session.responsiveness_changed("main", false);
        client.platform.advance(1s);
        c.meanwhile(client);
        // Together with the first second this makes 2999 ms, just before the process may be ended.
        client.platform.advance(1999ms);
        EXPECT_TRUE(client.platform.ended.empty());
        client.platform.advance(1min);
        // The whole list is compared, so a process reported unresponsive twice must still be ended
        // only once. In the other cases the wait was called off and the list stays empty.
        EXPECT_EQ(client.platform.ended, c.ended ? std::vector<std::string>{"main"}
                                                 : std::vector<std::string>{});
    }
}

TEST(Session, a_page_that_hangs_each_time_it_loads_shares_the_crash_budget) {
    Client client;
    // The ended process is reported as any end is; the fourth within the minute waits.
    for (int hang = 0; hang < 4; ++hang) {
        client.session.responsiveness_changed("main", false);
        client.platform.advance(3s);
        ASSERT_EQ(client.platform.ended.size(), static_cast<std::size_t>(hang + 1));
        // The platform only records that it was asked to end the process, so the test reports the
        // end itself. The reports come at 3, 6, 9 and 12 s: the first three are reloaded at once,
        // and the fourth waits until 63 s, which the final minute passes.
        client.session.page_crashed("main");
        client.session.responsiveness_changed("main", true);
    }
    EXPECT_EQ(client.platform.reloads.size(), 3u);
    client.platform.advance(1min);
    EXPECT_EQ(client.platform.reloads.size(), 4u);
}

TEST(Session, scripts_wait_for_the_first_document_and_a_stalled_first_load_starts_again) {
    struct Case {
        const char* name;
        std::function<void(Client&)> before_second; // what happens before the second script
        // Whether the load was started again by the time the second script was handed over. A
        // restart drops the scripts held until then, so only the second one runs; otherwise both
        // run in the order given.
        bool restarted;
    };
    const Case cases[] = {
        {"a first load still under way after 14.9 s",
         [](Client& c) { c.platform.advance(first_load_stall - 100ms); }, false},
        {"a first load replaced by another",
         [](Client& c) { c.session.load_failed("main", LoadEnd::replaced); }, false},
        {"a first load reloaded a moment ago after its web process ended",
         [](Client& c) {
             // The reload after the crash takes the place of the failed load, so the second script
             // waits for it. It is counted among the reloads, which is why the number of loads
             // stays at 1.
             c.session.load_failed("main", LoadEnd::failed);
             c.platform.advance(5s);
             c.session.page_crashed("main");
             c.platform.advance(1s);
         },
         false},
        {"a first load with no response for 15 s",
         [](Client& c) { c.platform.advance(first_load_stall); }, true},
        {"a first load that failed",
         [](Client& c) { c.session.load_failed("main", LoadEnd::failed); }, true},
        {"a first load that failed in a view that was then replaced",
         [](Client& c) {
             // The failure belonged to the view that is gone, so the second script must not take
             // it as a reason to start the new view's load again.
             c.session.load_failed("main", LoadEnd::failed);
             c.platform.advance(5s);
             leave_for_own_view(c);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        test::FakePlatform& platform = client.platform;
        ASSERT_TRUE(client.session.evaluate_script("main", "first"));
        c.before_second(client);
        ASSERT_TRUE(client.session.evaluate_script("main", "second"));
        EXPECT_TRUE(platform.scripts.empty());
        EXPECT_EQ(platform.stops.size(), c.restarted ? 1u : 0u);
        EXPECT_EQ(platform.loads.size(), c.restarted ? 2u : 1u);

        // The commit and the announcement alone run nothing; the held scripts go out when the load
        // has finished.
        client.show(7);
        EXPECT_TRUE(platform.scripts.empty());
        client.session.load_finished("main");
        std::vector<Script> ran{{"main", "second"}};
        // placeholder
        if (!c.restarted)
            ran.insert(ran.begin(), Script{"main", "first"});
        EXPECT_EQ(platform.scripts, ran);
        // Once a document has come, scripts go to it at once, and later stalls change nothing.
        platform.advance(1min);
        ASSERT_TRUE(client.session.evaluate_script("main", "third"));
        EXPECT_EQ(platform.scripts.back(), (Script{"main", "third"}));
        EXPECT_EQ(platform.loads.size(), c.restarted ? 2u : 1u);
    }
}

// A window no script is sent to (a page's hidden one) starts a first load that had no answer
// again by itself, waiting twice as long each time; once a document has come it leaves the
// window's loads alone.
TEST(Session, a_stalled_first_load_starts_again_in_a_window_no_script_comes_to) {
    Client client;
    test::FakePlatform& platform = client.platform;
    platform.advance(first_load_stall - 100ms);
    EXPECT_EQ(platform.loads.size(), 1u);
    platform.advance(100ms);
    EXPECT_EQ(platform.stops.size(), 1u);
    ASSERT_EQ(platform.loads.size(), 2u);
    EXPECT_EQ(platform.loads.back().address, player);
    // The second wait is 30 s, counted from the restart at 15 s, so the third load comes at 45 s.
    platform.advance(2 * first_load_stall - 100ms);
    EXPECT_EQ(platform.loads.size(), 2u);
    platform.advance(100ms);
    EXPECT_EQ(platform.loads.size(), 3u);

    client.show(7);
    // Without the document the next restart would have come 60 s after the last, so ten minutes
    // would have shown it.
    platform.advance(10min);
    EXPECT_EQ(platform.loads.size(), 3u);
    EXPECT_EQ(platform.stops.size(), 2u);
    // A failed first load is the loader's to ask for again, as before.
    Client failed;
    failed.session.load_failed("main", LoadEnd::failed);
    failed.platform.advance(10min);
    EXPECT_EQ(failed.platform.loads.size(), 1u);
}

TEST(Session, the_first_document_gets_the_held_scripts_once_it_has_loaded_or_had_its_time) {
    struct Case {
        const char* name;
        std::function<void(Client&)> after_commit;
        // Silence by itself hands nothing over: after 15 s without progress this is still empty,
        // and it is the next script that sets everything going.
        std::vector<Script> ran_before_the_next; // before the next script is handed over
        bool next_settles;                       // the next script hands everything over
    };
    const std::vector<Script> held{{"main", "probe"}, {"main", "navigate"}};
    // More of the document comes every 5 s for a minute, as over a slow line.
    const auto trickle = [](Client& c) {
        // Twelve steps of 5 s make a minute, four times the stall limit, yet the silence between
        // two reports never reaches 15 s. A limit counted from the commit would give up on this
        // document; one counted from the last progress does not.
        for (int i = 0; i < 12; ++i) {
            c.platform.advance(5s);
            c.session.load_progressed("main");
        }
    };
    const Case cases[] = {
        {"it loads", [](Client& c) { c.session.load_finished("main"); }, held, true},
        {"it is still loading", [](Client& c) { c.platform.advance(first_load_stall - 100ms); },
         {}, false},
        // A document whose script, frame or image hangs still gets the checks.
        {"nothing more of it came for 15 s", [](Client& c) { c.platform.advance(first_load_stall); },
         {}, true},
        {"it has kept coming for a minute", trickle, {}, false},
        {"it came for a minute and then stopped for 15 s",
         [&](Client& c) {
             // The 15 s that follow are counted from the last progress, at 60 s.
             trickle(c);
             c.platform.advance(first_load_stall);
         },
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        test::FakePlatform& platform = client.platform;
        ASSERT_TRUE(client.session.evaluate_script("main", "probe"));
        ASSERT_TRUE(client.session.evaluate_script("main", "navigate"));
        // The document arrives: the page's own scripts run before anything is asked of it.
        client.show(7);
        EXPECT_TRUE(platform.scripts.empty());
        c.after_commit(client);
        EXPECT_EQ(platform.scripts, c.ran_before_the_next);
        ASSERT_TRUE(client.session.evaluate_script("main", "next"));
        const bool settled = c.next_settles;
        // The order matters: the held scripts run first, oldest first, and the script that set
        // them going runs after them.
        std::vector<Script> ran = settled ? held : std::vector<Script>{};
        if (settled)
            ran.push_back({"main", "next"});
        EXPECT_EQ(platform.scripts, ran);
        // Whatever is held is handed over once, when the load finishes at the latest.
        client.session.load_finished("main");
        if (!settled) {
            ran = held;
            ran.push_back({"main", "next"});
        }
        EXPECT_EQ(platform.scripts, ran);
        // A second document that finishes loading must not get the same scripts again, since they
        // were taken off hold when they were handed over.
        client.show(8);
        client.session.load_finished("main");
        EXPECT_EQ(platform.scripts, ran);
        // Once a document has been committed, slowness no longer starts the load again, however
        // long it goes on.
        EXPECT_EQ(platform.loads.size(), 1u);
    }
}

TEST(Session, a_first_load_that_stays_unanswered_is_asked_again_ever_less_often) {
    // The loader's checks, every 3 s for ten minutes, on a window whose loads are never answered:
    // each restart doubles the wait before the next, up to two minutes, and every load is given
    // at least the first wait in full. The restarts come when the wait has passed, the checks'
    // scripts or none.
    Client client;
    test::FakePlatform& platform = client.platform;
    std::vector<std::chrono::seconds> restarts;
    for (std::chrono::seconds at = 3s; at <= 10min; at += 3s) {
        // Counted before the clock moves, so a restart is noticed whether the timer or the script
        // caused it.
        const std::size_t loads = platform.loads.size();
        platform.advance(3s);
        ASSERT_TRUE(client.session.evaluate_script("main", "probe"));
        if (platform.loads.size() > loads)
            restarts.push_back(at);
    }
    // The waits between restarts are 15, 30, 60 and then 120 s each. After 585 s the next would
    // fall at 705 s, beyond the ten minutes, which leaves seven.
    EXPECT_EQ(restarts, (std::vector<std::chrono::seconds>{15s, 45s, 105s, 225s, 345s, 465s, 585s}));
    EXPECT_EQ(platform.stops.size(), restarts.size());

    // A failed load is asked for again at the next script, whatever the wait has grown to.
    client.session.load_failed("main", LoadEnd::failed);
    ASSERT_TRUE(client.session.evaluate_script("main", "probe"));
    // The load from the window's creation, the seven restarts and this one make 9.
    EXPECT_EQ(platform.loads.size(), restarts.size() + 2);
}

TEST(Session, no_window_loads_a_local_file_or_reaches_the_client_page_from_elsewhere) {
    struct Case {
        const char* name;
        std::function<void(Client&)> shown;
        const char* target;
        NavigationKind kind;
        bool allowed;
    };
    const auto remote = [](Client& c) { c.show(7); };
    // Makes a second window that shows the client's own page; its label is what the loop looks for
    // to choose which window navigates.
    const auto own = [](Client& c) {
        ASSERT_TRUE(c.session.create_window(window("own", WindowAddress::relative("loader.html"))));
        c.show(7, loader, "own");
    };
    // The scheme is compared without regard to capitals. The client's page can be reached only by
    // a direct navigation from a window already showing it: the same target is refused from a
    // remote page, and refused again when it comes by a redirect.
    const Case cases[] = {
        {"a local file", remote, "file:///etc/passwd", NavigationKind::direct, false},
        {"a local file, scheme in capitals", remote, "FILE:///etc/passwd", NavigationKind::direct,
         false},
        {"a local file from the client page", own, "file:///tmp/x", NavigationKind::direct, false},
        {"another site", remote, "https://elsewhere.test/", NavigationKind::direct, true},
        {"the client page from a remote page", remote, loader, NavigationKind::direct, false},
        {"the client page within itself", own, loader, NavigationKind::direct, true},
        {"a redirect to the client page", own, loader, NavigationKind::redirect, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        c.shown(client);
        const std::string label = client.session.window_exists("own") ? "own" : "main";
        EXPECT_EQ(client.session.may_navigate(label, c.target, c.kind), c.allowed);
    }

    Client client;
    // The refusal comes before anything is made: the label is not taken, and the platform has
    // still created only the window of the fixture.
    const Status refused =
        client.session.create_window(window("file", WindowAddress::absolute("file:///etc/passwd")));
    EXPECT_EQ(refused.message(), "local files cannot be loaded into a window");
    EXPECT_FALSE(client.session.window_exists("file"));
    EXPECT_EQ(client.platform.created.size(), 1u);
}

TEST(Session, the_client_files_are_granted_to_the_window_showing_the_client_page_only) {
    // One session through every step: what decides the grant is the document each window
    // shows at the time of the request, never who asked before.
    StartRecord record = make_record();
    // The assets have to be in the record before the session is built from it.
    record.assets = ritmo::embedded_assets();
    test::FakePlatform platform;
    Session session{record, echo_commands, platform};
    ASSERT_TRUE(session.create_window(window("loader", WindowAddress::relative("loader.html"))));
    ASSERT_TRUE(session.create_window(window("main", WindowAddress::absolute(player))));
    const std::string script = record.assets.lookup("/main.js").value();

    // The steps run in order on one session, and each starts from the state the last one left, so
    // they cannot be reordered or taken out singly.
    struct Step {
        const char* name;
        std::function<void()> happen;
        std::optional<std::string_view> requester; // the window whose view asked
        bool granted;
    };
    // The returned function runs later, in the loop, so it keeps its own copies of the arguments;
    // references to them would be dead by then. The session outlives the steps and is captured by
    // reference.
    const auto show = [&session](const char* label, std::uint64_t token, const char* address) {
        return [&session, label, token, address] {
            session.committed(label, address);
            session.document_announced(label, token, address);
        };
    };
    const Step steps[] = {
        {"the loader before its page has committed", [] {}, "loader", false},
        {"the loader showing its page", show("loader", 1, loader), "loader", true},
        {"the player window showing the service", show("main", 2, player), "main", false},
        {"a view that belongs to no window", [] {}, std::nullopt, false},
        {"the loader again", [] {}, "loader", true},
        {"the loader once its web process ended", [&] { session.page_crashed("loader"); }, "loader",
         false},
        {"the loader once it shows another site", show("loader", 3, player), "loader", false},
        {"the loader's page committed but not yet announced",
         [&] { session.committed("loader", loader); }, "loader", false},
        {"the same page once announced", [&] { session.document_announced("loader", 4, loader); },
         "loader", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.happen();
        // The query after the file name must not affect the lookup. The file is served in every
        // step with status 200 and the same body; only the header that grants access differs.
        const AssetResponse answer =
            session.serve_asset(step.requester, "wsasset://localhost/main.js?again");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, script);
        // The header counts as a grant only with the client's own origin as its value; any other
        // value would leave this false.
        bool granted = false;
        for (const auto& [name, value] : answer.headers)
            granted = granted || (name == "Access-Control-Allow-Origin" && value == asset_origin);
        EXPECT_EQ(granted, step.granted);
    }
}

TEST(Session, calls_about_missing_windows_are_refused_in_the_words_pages_know) {
    Client client;
    Session& session = client.session;
    // These messages are compared word for word, since pages see them. A script for a missing
    // window has a wording of its own, different from queries and changes.
    const std::string not_found = "webview not found: invalid label or it was closed";
    EXPECT_EQ(
        session.create_window(window("main", WindowAddress::relative("index.html"))).message(),
        "a window with label `main` already exists");
    EXPECT_EQ(session.query_window("gone", WindowQuery::title).message(), not_found);
    EXPECT_EQ(session.change_window("gone", WindowChange::show, {}).message(), not_found);
    EXPECT_EQ(session.evaluate_script("gone", "1").message(), "no window labeled \"gone\" found");
    // The refused calls must stop in the session, without reaching the platform.
    EXPECT_TRUE(client.platform.queries.empty());
    EXPECT_TRUE(client.platform.changes.empty());
    EXPECT_EQ(client.platform.created.size(), 1u);
    // A relative address is a page of the client's own origin.
    ASSERT_TRUE(session.create_window(window("own", WindowAddress::relative("index.html"))));
    EXPECT_EQ(client.platform.loads.back(), (Load{"own", "wsasset://localhost/index.html"}));
}

TEST(Session, a_close_waits_for_the_page_only_when_it_listens_for_the_request) {
    Client client;
    client.show(7);
    // False means that nobody is asked and the close may go ahead; true means that the page was
    // sent the request and decides. The call itself does not close the window, so the test can go
    // on using it.
    EXPECT_FALSE(client.session.close_requested("main"));
    ASSERT_TRUE(client.session.events().listen("main", close_requested_event, "main", 1, 7));
    EXPECT_TRUE(client.session.close_requested("main"));
    ASSERT_EQ(client.platform.deliveries.size(), 1u);
    EXPECT_EQ(client.platform.deliveries[0].document, 7u);
    // Its listener went with the document it belonged to.
    client.show(8);
    EXPECT_FALSE(client.session.close_requested("main"));
}

TEST(Session, responses_that_would_be_saved_as_files_and_the_sites_whose_data_stays) {
    struct Case {
        // Empty when the response has no such header; whether it is saved then depends only on
        // what the engine can show.
        std::optional<std::string_view> disposition;
        bool engine_shows;
        bool saved;
    };
    // Only the word before the semicolon counts, in capitals or not, and it must match whole:
    // "attach" is not enough. A response the engine cannot show is saved even without the header.
    const Case cases[] = {
        {std::nullopt, true, false}, {std::nullopt, false, true},
        {"inline", true, false},     {"attachment; filename=\"a.mp3\"", true, true},
        {"ATTACHMENT", true, true},  {"attach", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disposition.value_or("(none)")));
        EXPECT_EQ(would_be_saved(c.disposition, c.engine_shows), c.saved);
    }
    Client client;
    // The second host comes from the access rule in make_record; the list is compared in order.
    EXPECT_EQ(client.session.kept_website_hosts(),
              (std::vector<std::string>{"localhost", "player.test"}));
}

} // namespace
