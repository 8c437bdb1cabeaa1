// A window's views as the session decides them: which process a view joins, what becomes of a
// response, and the moves to a view of its own and back, with the verbs the backend is given.
#include "core/session.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using Load = test::FakePlatform::Load;

constexpr const char* service = "https://player.test/webplayer/";
constexpr const char* service_page = "https://player.test/webplayer/back";
constexpr const char* foreign = "https://elsewhere.test/sign-in";
constexpr const char* loader = "wsasset://localhost/loader.html";

void echo_commands(CommandCall& call) { call.answer.resolve(call.name); }

WindowDescription window(const std::string& label, WindowAddress address) {
    WindowDescription description;
    description.label = label;
    description.address = std::move(address);
    return description;
}

// A main-frame document of a plain GET, as most responses are.
ResponseFacts page(const char* address, const char* method = "GET") {
    return ResponseFacts{.address = address, .status = 200, .main_frame = true, .method = method};
}

StartRecord make_record() {
    ConfigRecord config;
    config.security.remote_domain_access.push_back(
        RemoteDomainRule{"player.test", {"main"}, {}, "https", true});
    return StartRecord{.config = std::move(config),
                       .link_pattern = LinkPattern::compile("^https://").value()};
}

// The loader and the player window `main`, made in that order and sharing one web process.
struct Client {
    Client() {
        EXPECT_TRUE(session.create_window(window("loader", WindowAddress::relative("loader.html"))));
        EXPECT_TRUE(session.create_window(window("main", WindowAddress::absolute(service))));
    }

    // Runs what the session left for the main loop.
    void settle() {
        bool done = false;
        platform.post_to_main([&] { done = true; });
        platform.run_until([&] { return done; });
    }

    // `main` leaves for a page of another site and keeps its shared view.
    void leave() {
        EXPECT_EQ(session.judge_response("main", page(foreign)), ResponseVerdict::own_view);
        settle();
        session.committed("main", foreign);
    }

    StartRecord record = make_record();
    test::FakePlatform platform;
    Session session{record, echo_commands, platform};
};

TEST(WindowViews, a_shared_process_is_left_for_untrusted_sites_and_rejoined_for_the_service) {
    StartRecord record = make_record();
    record.config.security.remote_domain_access.front().scheme = "https";
    test::FakePlatform platform;
    Session session{record, echo_commands, platform};
    struct Case {
        const char* target;
        bool shares_process;
        bool own_process;
    };
    const Case cases[] = {
        {"https://player.test/webplayer/next", true, false},
        {"https://PLAYER.test:443/other?x=1#y", true, false},
        {loader, true, false},
        {"about:blank", true, false},
        {"ABOUT:BLANK#top", true, false},
        {"https://elsewhere.test/", true, true},
        // The rule's scheme and exact host decide, as for the bridge: neither a sub-domain nor
        // another registrable domain ending in the same letters is the service's.
        {"http://player.test/webplayer/", true, true},
        {"https://cdn.player.test/", true, true},
        {"https://player.test.elsewhere.test/", true, true},
        {"https://127.0.0.1/", true, true},
        {"wsasset://elsewhere/loader.html", true, true},
        {"about:srcdoc", true, true},
        // Documents that the page writes itself stay, as their navigations do: the engine's own
        // limits hold for them there, and the page is already in the process.
        {"data:text/html,<script>1</script>", true, false},
        {"DATA:text/plain,x", true, false},
        {"blob:https://elsewhere.test/0b3c-4e", true, false},
        {"not an address", true, true},
        {"", true, true},
        // A view alone in its process stays where it is, whatever it shows.
        {"https://elsewhere.test/", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.shares_process ? " (shared)" : " (alone)"));
        EXPECT_EQ(session.needs_own_process(c.shares_process, c.target), c.own_process);
    }
    // A window that left goes back to the shared process for the service's pages only.
    struct Return {
        const char* target;
        bool returns;
    };
    const Return returns[] = {
        {"https://player.test/webplayer/?back=1", true},
        {"https://PLAYER.test:443/other#y", true},
        // The client's own pages are reached there by the client's loads only, which count for
        // the view that asked for them.
        {loader, false},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"https://elsewhere.test/", false},
        {"http://player.test/webplayer/", false},
        {"https://cdn.player.test/", false},
        {"not an address", false},
        {"", false},
    };
    for (const Return& c : returns) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(session.returns_to_shared_process(c.target), c.returns);
    }
}

TEST(WindowViews, a_response_is_shown_refused_or_moved_by_method_frame_site_and_kept_view) {
    using V = ResponseVerdict;
    struct Case {
        const char* name;
        bool kept; // `main` has left its shared view and keeps it
        ResponseFacts response;
        V verdict;
        std::vector<std::string> verbs; // asked of the backend once the main loop has run
    };
    const auto attachment = [](ResponseFacts r) {
        r.content_disposition = "Attachment; filename=a.mp3";
        return r;
    };
    const auto in_frame = [](ResponseFacts r) {
        r.main_frame = false;
        return r;
    };
    const auto status = [](ResponseFacts r, unsigned code) {
        r.status = code;
        return r;
    };
    const auto unshown = [](ResponseFacts r) {
        r.engine_shows_type = false;
        return r;
    };
    const Case cases[] = {
        {"a page of the service", false, page(service_page), V::show, {}},
        {"the client's own page", false, page(loader), V::show, {}},
        {"a page of another site", false, page(foreign), V::own_view, {"own main " + std::string(foreign)}},
        {"a HEAD to another site", false, page(foreign, "HEAD"), V::own_view,
         {"own main " + std::string(foreign)}},
        {"a method the engine does not name", false, page(foreign, ""), V::own_view,
         {"own main " + std::string(foreign)}},
        {"a form posted to another site", false, page(foreign, "POST"), V::stay_for_post, {}},
        {"another site in a frame", false, in_frame(page(foreign)), V::show, {}},
        {"another site's 204", false, status(page(foreign), 204), V::show, {}},
        {"another site's 205", false, status(page(foreign), 205), V::show, {}},
        {"a file to save", false, attachment(page(service_page)), V::refuse_download, {}},
        {"a file to save in a frame", false, attachment(in_frame(page(foreign))),
         V::refuse_download, {}},
        {"a type the engine does not show", false, unshown(page(service_page)),
         V::refuse_download, {}},
        {"a 204 that asks to be saved", false, status(attachment(page(foreign)), 204), V::show, {}},
        {"kept: a page of the service", true, page(service_page), V::back_to_kept_view,
         {"back main " + std::string(service_page)}},
        {"kept: a page of the service in a frame", true, in_frame(page(service_page)), V::show, {}},
        {"kept: a form posted back to the service", true, page(service_page, "POST"), V::show, {}},
        {"kept: another site", true, page("https://third.test/"), V::show, {}},
        {"kept: the client's own page", true, page(loader), V::show, {}},
        {"kept: a file to save", true, attachment(page(service_page)), V::refuse_download, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        if (c.kept)
            client.leave();
        const std::size_t before = client.platform.view_verbs.size();
        EXPECT_EQ(client.session.judge_response("main", c.response), c.verdict);
        client.settle();
        const std::vector<std::string> verbs(client.platform.view_verbs.begin() + before,
                                             client.platform.view_verbs.end());
        EXPECT_EQ(verbs, c.verbs);
    }
}

TEST(WindowViews, a_window_alone_in_its_process_or_closed_stays_where_it_is) {
    Client client;
    ASSERT_EQ(client.session.judge_response("main", page(foreign)), ResponseVerdict::own_view);
    client.session.window_destroyed("main");
    client.settle();
    EXPECT_TRUE(client.platform.view_verbs.empty());
    // With the loader as the only window there is no process to share.
    EXPECT_EQ(client.session.judge_response("loader", page(foreign)), ResponseVerdict::show);
    EXPECT_EQ(client.session.judge_response("gone", page(foreign)), ResponseVerdict::show);
}

TEST(WindowViews, a_kept_view_goes_when_a_service_page_commits_away_or_its_process_ends) {
    struct Case {
        const char* name;
        std::function<void(Client&)> happen;
        std::vector<std::string> verbs_after_leaving;
        bool goes_back; // a later link to the service goes back to the kept view
    };
    const Case cases[] = {
        {"another page of the other site commits",
         [](Client& c) { c.session.committed("main", "https://elsewhere.test/next"); }, {}, true},
        {"a page of the service posted back commits",
         [](Client& c) { c.session.committed("main", service_page); }, {"drop main"}, false},
        {"the kept view's process ends",
         [](Client& c) {
             c.session.kept_view_ended("main");
             c.settle();
         },
         {"drop main"}, false},
        {"the window closes meanwhile",
         [](Client& c) {
             c.session.kept_view_ended("main");
             c.session.window_destroyed("main");
             c.settle();
         },
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.leave();
        client.platform.view_verbs.clear();
        c.happen(client);
        EXPECT_EQ(client.platform.view_verbs, c.verbs_after_leaving);
        EXPECT_EQ(client.session.judge_response("main", page(service_page)),
                  c.goes_back ? ResponseVerdict::back_to_kept_view : ResponseVerdict::show);
    }
}

TEST(WindowViews, a_move_back_whose_kept_view_ended_on_the_way_goes_to_a_fresh_view) {
    Client client;
    client.leave();
    client.platform.view_verbs.clear();
    client.platform.loads.clear();
    client.session.kept_view_ended("main");
    ASSERT_EQ(client.session.judge_response("main", page(service_page)),
              ResponseVerdict::back_to_kept_view);
    client.settle();
    // The other site's page is still in the view the window has.
    EXPECT_EQ(client.platform.view_verbs,
              (std::vector<std::string>{"drop main",
                                        "fresh main " + std::string(service_page) +
                                            " beside loader"}));
    EXPECT_TRUE(client.platform.loads.empty());
}

// Every way a window comes to show a page of another site with no kept view to go back to. The
// client's own load of the service there goes to a fresh view beside the other shared views,
// out of that page's reach; once the service's page is there, scripts reach it as before.
TEST(WindowViews, a_load_of_the_client_leaves_a_page_of_another_site_without_kept_view_for_a_fresh_one) {
    const std::string navigation = "window.location.replace(\"" + std::string(service) + "\");";
    struct Case {
        const char* name;
        std::function<void(Client&)> reach;
    };
    const Case cases[] = {
        {"a form posted to it from the shared view",
         [](Client& c) {
             c.session.committed("main", service);
             EXPECT_EQ(c.session.judge_response("main", page(foreign, "POST")),
                       ResponseVerdict::stay_for_post);
             c.session.committed("main", foreign);
         }},
        {"its kept view's process ended",
         [](Client& c) {
             c.leave();
             c.session.kept_view_ended("main");
             c.settle();
         }},
        {"its kept view tried to go elsewhere",
         [](Client& c) {
             c.leave();
             EXPECT_FALSE(c.session.may_navigate_kept_view("main", service));
             c.settle();
         }},
        {"a form posted back to the service in its own view, then another site again",
         [](Client& c) {
             c.leave();
             EXPECT_EQ(c.session.judge_response("main", page(service_page, "POST")),
                       ResponseVerdict::show);
             c.session.committed("main", service_page);
             EXPECT_EQ(c.session.judge_response("main", page(foreign)), ResponseVerdict::show);
             c.session.committed("main", foreign);
         }},
        {"its page reloaded after a crash, its kept view gone with the shared process",
         [](Client& c) {
             c.leave();
             c.session.kept_view_ended("main");
             c.settle();
             c.session.page_crashed("main");
             c.session.committed("main", foreign);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        c.reach(client);
        client.session.load_finished("main");
        client.platform.view_verbs.clear();
        client.platform.loads.clear();
        client.platform.scripts.clear();

        ASSERT_TRUE(client.session.evaluate_script("main", navigation));
        client.settle();
        EXPECT_EQ(client.platform.view_verbs,
                  std::vector<std::string>{"fresh main " + std::string(service) + " beside loader"});
        EXPECT_TRUE(client.platform.loads.empty());
        EXPECT_TRUE(client.platform.scripts.empty());
        EXPECT_EQ(client.session.process_to_join(), "loader");

        client.session.committed("main", service);
        ASSERT_TRUE(client.session.evaluate_script("main", navigation));
        EXPECT_EQ(client.platform.scripts.size(), 1u);
        EXPECT_EQ(client.platform.view_verbs.size(), 1u);
    }
}

TEST(WindowViews, the_view_left_reports_nothing_until_the_move_and_a_new_view_reloads_its_address) {
    Client client;
    client.session.committed("main", service);
    ASSERT_EQ(client.session.judge_response("main", page(foreign)), ResponseVerdict::own_view);
    // The refused load ends as the engine's failure; it is none of the window's, and neither is
    // anything else the old view does before the move.
    client.session.load_failed("main", LoadEnd::failed);
    client.session.committed("main", service_page);
    client.settle();
    // The new view has committed nothing: a crash loads the page it moved for, as the engine's
    // reload would bring back nothing. Once it has committed, the engine reloads.
    client.session.page_crashed("main");
    client.session.committed("main", foreign);
    client.session.page_crashed("main");
    EXPECT_EQ(client.platform.reloaded_instead,
              (std::vector<std::optional<std::string>>{foreign, std::nullopt}));
    // The old view's failure did not send the window into retries.
    client.platform.advance(std::chrono::seconds(10));
    EXPECT_EQ(client.platform.loads.size(), 2u);
}

TEST(WindowViews, a_new_window_joins_the_oldest_open_window_whose_view_is_shared) {
    Client client;
    EXPECT_EQ(client.session.process_to_join(), "loader");
    client.session.window_destroyed("loader");
    EXPECT_EQ(client.session.process_to_join(), "main");
    // Labels that sort before the older windows' do not change the order.
    ASSERT_TRUE(client.session.create_window(window("a", WindowAddress::absolute(service))));
    EXPECT_EQ(client.session.process_to_join(), "main");
    // A view of its own is never joined: a new window would start beside another site's page.
    client.leave();
    EXPECT_EQ(client.session.process_to_join(), "a");
    client.session.window_destroyed("a");
    EXPECT_EQ(client.session.process_to_join(), std::nullopt);
    // Back in its kept view, the window is joined again.
    ASSERT_TRUE(client.session.create_window(window("b", WindowAddress::absolute(service))));
    ASSERT_EQ(client.session.judge_response("main", page(service_page)),
              ResponseVerdict::back_to_kept_view);
    client.settle();
    EXPECT_EQ(client.session.process_to_join(), "main");
}

TEST(WindowViews, a_kept_view_goes_only_to_the_empty_page_it_is_kept_on) {
    const std::pair<const char*, bool> targets[] = {
        {"about:blank", true},          {loader, false},
        {service_page, false},          {foreign, false},
        {"about:blank#x", false},       {"data:text/html,x", false},
        {"javascript:alert(1)", false}, {"", false},
    };
    for (const auto& [target, allowed] : targets) {
        SCOPED_TRACE(target);
        Client client;
        client.leave();
        client.platform.view_verbs.clear();
        EXPECT_EQ(client.session.may_navigate_kept_view("main", target), allowed);
        // A page that tries to leave it may have stopped it being emptied: it goes, and the
        // service's pages stay in the window's own view from then on.
        client.settle();
        EXPECT_EQ(client.platform.view_verbs,
                  allowed ? std::vector<std::string>{} : std::vector<std::string>{"drop main"});
        EXPECT_EQ(client.session.judge_response("main", page(service_page)),
                  allowed ? ResponseVerdict::back_to_kept_view : ResponseVerdict::show);
    }
}

} // namespace
