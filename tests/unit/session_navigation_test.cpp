// The loader's navigation script meets a page of another site in the player window.
#include "core/session.h"
#include "core/url.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using Load = test::FakePlatform::Load;
using Script = test::FakePlatform::Script;

// Its host is the one that the access rule in the tests below names for the window main.
constexpr const char* player = "https://player.test/webplayer/";

// Puts the address in unescaped, which lets the cases below place a quote, backslash or line break
// inside the string literal.
std::string navigation(const std::string& address) {
    return "window.location.replace(\"" + address + "\");";
}

TEST(SessionNavigation, the_navigation_script_is_read_only_in_its_one_plain_form) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {navigation(player), player},
        {navigation(""), ""},
        {"window.location.replace(\"" + std::string(player) + "\"); stop()", std::nullopt},
        {" " + navigation(player), std::nullopt},
        {"window.location.replace('" + std::string(player) + "');", std::nullopt},
        {navigation("https://player.test/\"); evil(\""), std::nullopt},
        {navigation("https://player.test/\\u0022"), std::nullopt},
        {navigation("https://player.test/\n"), std::nullopt},
        {"location.replace(\"" + std::string(player) + "\");", std::nullopt},
    };
    for (const auto& [script, target] : cases)
        EXPECT_EQ(navigation_target(script), target) << script;
}

TEST(SessionNavigation, a_page_of_another_site_gets_the_client_load_in_a_fresh_view_instead_of_the_script) {
    struct Case {
        const char* name;
        const char* shown;  // what the window has committed
        std::string script; // sent to it
        bool loaded;        // the client loads the address in a fresh view; otherwise the
                            // script runs
    };
    // The client takes over only if the window shows another site and the script leads to the
    // player's host, whatever the path there. If either half is missing, the script runs in the
    // page as it was sent.
    const Case cases[] = {
        {"another site, the player's address", "https://evil.test/stopper/", navigation(player),
         true},
        {"another site, another page of the player's host", "https://evil.test/",
         navigation("https://player.test/other/"), true},
        {"another site, an address of another site", "https://evil.test/",
         navigation("https://evil.test/next/"), false},
        {"another site, the client's own page", "https://evil.test/",
         navigation("wsasset://localhost/loader.html"), false},
        {"another site, any other script", "https://evil.test/", "report(1)", false},
        {"the player itself", player, navigation(player), false},
        {"the client's own page", "wsasset://localhost/loader.html", navigation(player), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigRecord config;
        config.security.remote_domain_access.push_back(
            RemoteDomainRule{"player.test", {"main"}, {}, {}, true});
        // The record and the platform are declared before the session, so they are destroyed after
        // it.
        const StartRecord record{.config = std::move(config),
                                 .link_pattern = LinkPattern::compile("^https://").value()};
        test::FakePlatform platform;
        Session session{record, [](CommandCall& call) { call.answer.resolve(nullptr); }, platform};
        WindowDescription main;
        main.label = "main";
        main.address = WindowAddress::absolute(player);
        ASSERT_TRUE(session.create_window(main));
        // Creating the window asked for the player; this reports that another page was committed
        // in its place, which is what the session has to judge by.
        session.committed("main", c.shown);
        session.load_finished("main");
        // Drops what the setup loaded, so that the checks below see only what the script caused.
        platform.loads.clear();

        // The call succeeds on both paths, so its result does not tell whether the script ran.
        ASSERT_TRUE(session.evaluate_script("main", c.script));
        if (c.loaded) {
            // The window is the only one: its fresh view is in a process of its own.
            const std::string target = *navigation_target(c.script);
            // The fresh view may come only after the call has returned, so the platform is run
            // until it records one.
            platform.run_until([&] { return !platform.view_verbs.empty(); });
            EXPECT_EQ(platform.view_verbs, std::vector<std::string>{"fresh main " + target +
                                                                    " beside none"});
            EXPECT_TRUE(platform.loads.empty());
            // The script must not also reach the page of the other site.
            EXPECT_TRUE(platform.scripts.empty());
        } else {
            EXPECT_TRUE(platform.loads.empty());
            // Exactly one script, unchanged and for the same window.
            EXPECT_EQ(platform.scripts, std::vector<Script>{(Script{"main", c.script})});
        }
    }
}

TEST(SessionNavigation, a_window_that_left_for_another_site_goes_back_to_its_kept_view) {
    ConfigRecord config;
    config.security.remote_domain_access.push_back(
        RemoteDomainRule{"player.test", {"main"}, {}, {}, true});
    const StartRecord record{.config = std::move(config),
                             .link_pattern = LinkPattern::compile("^https://").value()};
    test::FakePlatform platform;
    Session session{record, [](CommandCall& call) { call.answer.resolve(nullptr); }, platform};
    // The second window gives main a process to share, unlike the test above, where the window is
    // alone.
    for (const char* label : {"main", "peer"}) {
        WindowDescription description;
        description.label = label;
        description.address = WindowAddress::absolute(player);
        ASSERT_TRUE(session.create_window(description));
    }
    // The page sends its window to another site, which it leaves the shared process for.
    const ResponseFacts page{.address = "https://evil.test/stopper/", .status = 200,
                             .main_frame = true};
    // The verdict starts the move to a view of its own; the commit is reported only once the
    // platform has made that view.
    ASSERT_EQ(session.judge_response("main", page), ResponseVerdict::own_view);
    platform.run_until([&] { return !platform.view_verbs.empty(); });
    session.committed("main", "https://evil.test/stopper/");
    platform.loads.clear();
    // Without this the verb from leaving would end the next wait at once and be compared in place
    // of the one for going back.
    platform.view_verbs.clear();

    // The loader's navigation script never reaches that site's view: the window goes back.
    ASSERT_TRUE(session.evaluate_script("main", navigation(player)));
    platform.run_until([&] { return !platform.view_verbs.empty(); });
    // The verb is back and not fresh: the view kept from before is used again, and it is given the
    // script's target.
    EXPECT_EQ(platform.view_verbs, std::vector<std::string>{"back main " + std::string(player)});
    // Going back is the only effect: no separate load is asked for and no script runs.
    EXPECT_TRUE(platform.loads.empty());
    EXPECT_TRUE(platform.scripts.empty());
}

} // namespace
