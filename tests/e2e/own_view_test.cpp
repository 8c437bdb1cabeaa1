// A window of the shared web process that goes to a page of another site runs it in a view of
// its own, and comes back to the view it kept for the service's pages: what the user and the
// service see of it, by way of the engine.

#include "support/web_process_fixture.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// How the player sends `main` to a page of another site.
struct ForeignRoute {
    const char* name;
    const char* go; // a statement of the settled player page
};

class MainLeavesTheSite : public SharedProcessRecovery,
                          public ::testing::WithParamInterface<ForeignRoute> {
protected:
    static constexpr const char* foreign_address = "https://evil.example/away/";

    // Once the player has settled, the loader reports every 300 ms what `main` shows, through
    // the window's label as its controller addresses it. Where `main` shows the foreign page
    // and the test has put up /go-back/ there, the loader's script sends it back to the player.
    std::string player_script(const std::string& go) {
        // The page the window is leaving may have this report on its way when the response
        // that moves the window is refused, which ends the page's loads with it.
        const std::string in_main = "fetch(" + js(service_origin() + "/report") +
                                    ", {method: 'POST', body: JSON.stringify({kind: 'main-shows', "
                                    "href: location.href})}).catch(() => {});\n"
                                    "if (location.host === 'evil.example' && !window.sentBack)\n"
                                    "  fetch('/go-back/', {cache: 'no-store'}).then((r) => "
                                    "r.text().then(() => {\n"
                                    "    if (r.ok && !window.sentBack) {\n"
                                    "      window.sentBack = true;\n"
                                    "      location.replace(" +
                                    js(service_origin() + "/webplayer/?phase=back") +
                                    ");\n"
                                    "    }\n"
                                    "  }), () => {});";
        const std::string in_loader =
            "setInterval(() => nativeBridge.invoke('evaluate_javascript', {windowLabel: 'main', "
            "payload: " +
            js(in_main) + "}).catch(() => {}), 300);";
        return R"JS(
if (playerSettled && playerPhase === '')
  setTimeout(() => inLoader()JS" +
               js(in_loader) + R"JS().then(() => report({kind: 'player-doc'})).then(() => {
    )JS" + go + R"JS(
  }), 300);
if (playerPhase === 'back')
  nativeBridge.app.getName()
    .then((name) => report({kind: 'player-back', name}))
    .then(() => untilControl('exit'))
    .then(() => nativeBridge.invoke('exit_application'));
)JS";
    }
};

// The foreign page runs in a web process that was not there before, the loader's process living
// on beside it; the bridge refuses it as it refuses any page of that site in `main`. The loader
// still reaches `main` by its label, and sends it back to the player, which is shown, may use
// the bridge again and can end the client with status 0.
TEST_P(MainLeavesTheSite, its_foreign_page_runs_in_a_process_of_its_own_and_main_comes_back) {
    m_server->set_page("evil.example", "/away/", {.body = stand_in_page(R"JS(
window.ballast = new Uint8Array(192 << 20).fill(7);
nativeBridge.app.getName()
  .then((value) => ({ok: true, value}), (e) => ({ok: false, error: String(e)}))
  .then((gate) => report({kind: 'foreign-doc', gate, href: location.href}));
)JS")});
    m_server->set_page(service_host(), "/redirect/",
                       {.status = 302, .headers = {{"Location", foreign_address}}});
    serve_settled_player(player_script(GetParam().go));
    start_client();

    ASSERT_TRUE(wait_for_kind("player-doc"));
    const std::set<pid_t> shared = web_process_set();
    ASSERT_FALSE(shared.empty());
    auto foreign = wait_for_kind("foreign-doc");
    ASSERT_TRUE(foreign) << m_server->describe_traffic();
    EXPECT_EQ(foreign->body["href"], foreign_address);
    const std::string refusal = foreign->body["gate"].value("error", "");
    EXPECT_EQ(foreign->body["gate"].value("ok", true), false);
    EXPECT_EQ(refusal.rfind(std::string("No bridge scope is defined for the URL `") +
                                foreign_address + "`",
                            0),
              0u)
        << refusal;

    // The foreign page's block of memory is in a process that the loader and player did not
    // have, and theirs is still there.
    const pid_t own = wait_for_ballast_outside(shared);
    EXPECT_NE(own, 0)
        << "the foreign page's memory is in none of the new web processes";
    for (pid_t pid : shared)
        EXPECT_TRUE(status_kib(pid, "VmRSS")) << "the shared web process " << pid << " ended";

    EXPECT_TRUE(wait_for_kind("main-shows", [](const Report& r) {
        return r.body["href"] == foreign_address;
    })) << "the loader's script no longer reaches `main`";
    EXPECT_TRUE(player_shown_loader_hidden());

    m_server->set_page("evil.example", "/go-back/", {.content_type = "text/plain", .body = "go"});
    auto back = wait_for_kind("player-back");
    ASSERT_TRUE(back) << m_server->describe_traffic();
    EXPECT_EQ(back->body["name"], product_name);
    EXPECT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));

    send_control(*m_server, "exit");
    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    expect_no_page_errors();
}

// A form posted to another site (an identity provider's sign-in, say) cannot be sent again from
// a new view: it runs where it is, in the shared process, and the log says so. Its page gets
// nothing of the bridge, and the window's next plain navigation to another site leaves the
// shared process as any other would. A form posted from there back to the service stays in the
// view of its own, for the same reason.
class FormPostedAcross : public MainLeavesTheSite {};

TEST_P(FormPostedAcross, runs_in_place_and_the_next_page_moves_out) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");

    m_server->set_page("evil.example", "/away/", {.body = stand_in_page(R"JS(
nativeBridge.app.getName()
  .then((value) => ({ok: true, value}), (e) => ({ok: false, error: String(e)}))
  .then((gate) => report({kind: 'foreign-doc', gate, href: location.href}))
  .then(() => setTimeout(() => { location.href = 'https://evil.example/next/'; }, 500));
)JS")});
    m_server->set_page("evil.example", "/next/", {.body = stand_in_page(R"JS(
window.ballast = new Uint8Array(192 << 20).fill(7);
report({kind: 'foreign-next'});
const poll = setInterval(() => fetch('/post-back/', {cache: 'no-store'}).then((r) => {
  if (!r.ok) return;
  clearInterval(poll);
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = serviceOrigin + '/webplayer/?phase=back';
  document.body.append(form);
  form.submit();
}, () => {}), 300);
)JS")});
    m_server->set_page(service_host(), "/redirect/",
                       {.status = 307, .headers = {{"Location", foreign_address}}});
    serve_settled_player(player_script(std::string(R"JS(
const form = document.createElement('form');
form.method = 'POST';
form.action = )JS") + GetParam().go + R"JS(;
form.innerHTML = '<input name="field" value="1">';
document.body.append(form);
form.submit();
)JS"));
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    const std::set<pid_t> shared = web_process_set();
    ASSERT_EQ(shared.size(), 1u);

    auto foreign = wait_for_kind("foreign-doc");
    ASSERT_TRUE(foreign) << m_server->describe_traffic();
    EXPECT_EQ(foreign->body["href"], foreign_address);
    EXPECT_EQ(foreign->body["gate"].value("ok", true), false) << foreign->body.dump();
    const auto posts = m_server->requests();
    EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [](const Request& r) {
        return r.method == "POST" && r.host == "evil.example" && r.path == "/away/";
    })) << m_server->describe_traffic();
    EXPECT_EQ(web_process_set(), shared) << "the posted page left the shared process";

    ASSERT_TRUE(wait_for_kind("foreign-next")) << m_server->describe_traffic();
    const pid_t own = wait_for_ballast_outside(shared);
    EXPECT_NE(own, 0)
        << "the next page of the other site is not in a process of its own";
    EXPECT_TRUE(player_shown_loader_hidden());

    m_server->set_page("evil.example", "/post-back/", {.content_type = "text/plain", .body = "go"});
    auto back = wait_for_kind("player-back");
    ASSERT_TRUE(back) << m_server->describe_traffic();
    EXPECT_EQ(back->body["name"], product_name);
    EXPECT_TRUE(web_process_set().count(own)) << "the view of its own was left for a posted form";

    m_client->terminate();
    EXPECT_NE(m_client->stderr_text().find(
                  "a POST navigation to another site runs in the web process it shares"),
              std::string::npos)
        << m_client->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormPostedAcross,
    ::testing::Values(ForeignRoute{"posted_to_the_site", "'https://evil.example/away/'"},
                      ForeignRoute{"sent_on_by_the_service_keeping_its_method",
                                   "serviceOrigin + '/redirect/'"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Routes, MainLeavesTheSite,
    ::testing::Values(ForeignRoute{"link_followed_in_place",
                                   "location.href = 'https://evil.example/away/';"},
                      ForeignRoute{"redirect_of_the_service",
                                   "location.href = serviceOrigin + '/redirect/';"}),
    case_name);

// A page of the service that `main` goes on to stays in the process it shares with the loader.
TEST_F(SharedProcessRecovery, a_navigation_within_the_service_keeps_the_shared_process) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");

    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '')
  setTimeout(() => report({kind: 'player-doc'}).then(() => {
    location.href = serviceOrigin + '/webplayer/?phase=next';
  }), 300);
if (playerPhase === 'next')
  nativeBridge.app.getName().then((name) => report({kind: 'player-next', name}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    // The loader and the player share one process, and the player's next page stays in it.
    std::vector<pid_t> before = web_processes();
    EXPECT_EQ(before.size(), 1u);
    auto next = wait_for_kind("player-next");
    ASSERT_TRUE(next) << m_server->describe_traffic();
    EXPECT_EQ(next->body["name"], product_name);
    std::vector<pid_t> after = web_processes();
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

// A status after which a navigation makes no document.
struct NoDocument {
    const char* name;
    unsigned status;
};

class AnswerWithoutDocument : public SharedProcessRecovery,
                              public ::testing::WithParamInterface<NoDocument> {};

// The player follows a link to another site that answers with no content. On the web the page
// that followed it stays as it is: the same document, still in the process it shares with the
// loader, still served by the bridge, and the other site is asked once.
TEST_P(AnswerWithoutDocument, leaves_the_player_as_it_was) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");

    m_server->set_page("evil.example", "/nothing/",
                       {.content_type = "text/html", .status = GetParam().status});
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '')
  setTimeout(() => report({kind: 'player-doc', origin: performance.timeOrigin}).then(() => {
    location.href = 'https://evil.example/nothing/';
    setTimeout(() => nativeBridge.app.getName()
      .then((name) => report({kind: 'player-stays', origin: performance.timeOrigin, name})), 2500);
  }), 300);
)JS");
    start_client();
    auto before = wait_for_kind("player-doc");
    ASSERT_TRUE(before);
    const std::vector<pid_t> shared = web_processes();
    auto after = wait_for_kind("player-stays");
    ASSERT_TRUE(after) << "the player's document is gone\n" << m_server->describe_traffic();
    EXPECT_EQ(after->body["origin"], before->body["origin"]);
    EXPECT_EQ(after->body["name"], product_name);
    EXPECT_EQ(web_processes(), shared);
    const auto requests = m_server->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const Request& r) { return r.host == "evil.example"; }),
              1)
        << m_server->describe_traffic();
    EXPECT_TRUE(player_shown_loader_hidden());
}

INSTANTIATE_TEST_SUITE_P(Statuses, AnswerWithoutDocument,
                         ::testing::Values(NoDocument{"no_content", 204},
                                           NoDocument{"reset_content", 205}),
                         case_name);

// The new view's web process ends while its first load waits for the other site: the view has
// committed nothing to reload, and the window must ask for the page it was going to again,
// rather than stay empty.
TEST_F(SharedProcessRecovery, a_crash_during_the_first_load_of_a_view_of_its_own_loads_it_again) {
    m_server->set_page("evil.example", "/slow/", {.body = stand_in_page(R"JS(
report({kind: 'foreign-doc', href: location.href});
)JS")});
    // The shared view's request and the new view's wait; the one after them is answered at once.
    m_server->hang_requests("evil.example", "/slow/", 2, 4s);
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '')
  setTimeout(() => report({kind: 'player-doc'}).then(() => {
    location.href = 'https://evil.example/slow/';
  }), 300);
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    const std::vector<pid_t> shared_list = web_processes();
    const std::set<pid_t> shared(shared_list.begin(), shared_list.end());
    const auto foreign_requests = [&] {
        const auto all = m_server->requests();
        return std::count_if(all.begin(), all.end(),
                             [](const Request& r) { return r.host == "evil.example"; });
    };
    ASSERT_TRUE(poll_until([&] { return foreign_requests() >= 2; }, generous_deadline))
        << m_server->describe_traffic();
    pid_t own = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            for (pid_t pid : web_processes())
                if (!shared.count(pid))
                    own = pid;
            return own != 0;
        },
        generous_deadline));
    ASSERT_TRUE(reports_of("foreign-doc").empty());
    kill(own, SIGKILL);
    auto foreign = wait_for_kind("foreign-doc");
    ASSERT_TRUE(foreign) << "nothing was loaded again\n" << m_server->describe_traffic();
    EXPECT_EQ(foreign->body["href"], "https://evil.example/slow/");
    EXPECT_TRUE(player_shown_loader_hidden());
}

// The player keeps state in its session storage, goes to a page of another site and is sent back
// from there, as a sign-in through an identity provider is.
class TripThroughAnotherSite : public SharedProcessRecovery {
protected:
    // With `then_back`, the player back from the trip goes back once in its history.
    void serve_trip(bool then_back = false) {
        // The foreign page goes back to the player once the test has put up /go-back/.
        // The loader's readiness checks probe whatever page the player window shows, this one
        // too once the loader has started again: it answers as a page that is not the player.
        m_server->set_page("evil.example", "/away/", {.body = stand_in_page(R"JS(
window.RitlenPlayer = {isInitialized: () => false};
report({kind: 'foreign-doc'});
const poll = setInterval(() => fetch('/go-back/', {cache: 'no-store'}).then((r) => {
  if (!r.ok) return;
  clearInterval(poll);
  location.href = serviceOrigin + '/webplayer/?phase=back';
}, () => {}), 300);
)JS")});
        serve_settled_player(std::string("const thenBack = ") + (then_back ? "true" : "false") +
                             ";\n" + R"JS(
if (playerSettled && playerPhase === '' && sessionStorage.getItem('backed')) {
  report({kind: 'player-before-trip', state: sessionStorage.getItem('state')});
} else if (playerSettled && playerPhase === '') {
  sessionStorage.setItem('state', String(performance.timeOrigin));
  setInterval(() => report({kind: 'player-beat'}), 200);
  setTimeout(() => report({kind: 'player-doc', origin: String(performance.timeOrigin)}).then(() => {
    location.href = 'https://evil.example/away/';
  }), 300);
}
if (playerPhase === 'back')
  nativeBridge.app.getName().then((name) => report({kind: 'player-back', name,
    state: sessionStorage.getItem('state')})).then(() => {
    if (thenBack && !sessionStorage.getItem('backed')) {
      sessionStorage.setItem('backed', '1');
      history.back();
    }
  });
)JS");
    }
};

// Back from the other site, the player finds its session storage, in the process it shares with
// the loader, and the bridge serves it. The player left behind stopped at once: nothing of it
// runs while the window is away.
TEST_F(TripThroughAnotherSite, keeps_the_players_session_storage) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");

    serve_trip();
    start_client();
    auto player = wait_for_kind("player-doc");
    ASSERT_TRUE(player);
    const std::set<pid_t> shared = web_process_set();
    auto away = wait_for_kind("foreign-doc");
    ASSERT_TRUE(away) << m_server->describe_traffic();
    EXPECT_NE(web_process_set(), shared);
    std::this_thread::sleep_for(1500ms);
    for (const Report& beat : reports_of("player-beat"))
        EXPECT_LT(beat.at, away->at + 1s) << "the player left behind still runs";

    m_server->set_page("evil.example", "/go-back/", {.content_type = "text/plain", .body = "go"});
    auto back = wait_for_kind("player-back");
    ASSERT_TRUE(back) << m_server->describe_traffic();
    EXPECT_EQ(back->body["state"], player->body["origin"]);
    EXPECT_EQ(back->body["name"], product_name);
    EXPECT_TRUE(poll_until([&] { return web_process_set() == shared; }, generous_deadline))
        << "the view of its own is still there, or the player is not in the shared process";
    EXPECT_TRUE(player_shown_loader_hidden());
    expect_no_page_errors();
}

// Going back from the player the window came back to leads to the player page before the trip,
// not to the empty document the kept view waited on.
TEST_F(TripThroughAnotherSite, going_back_after_the_trip_leads_to_the_page_before_it) {
    serve_trip(true);
    start_client();
    auto player = wait_for_kind("player-doc");
    ASSERT_TRUE(player);
    ASSERT_TRUE(wait_for_kind("foreign-doc")) << m_server->describe_traffic();
    m_server->set_page("evil.example", "/go-back/", {.content_type = "text/plain", .body = "go"});
    ASSERT_TRUE(wait_for_kind("player-back")) << m_server->describe_traffic();
    auto before = wait_for_kind("player-before-trip");
    ASSERT_TRUE(before) << "going back left the window without the player\n"
                        << screenshot("-after-back") << "\n"
                        << m_server->describe_traffic();
    EXPECT_EQ(before->body["state"], player->body["origin"]);
    expect_no_page_errors();
}

// A form posted back to the service from the other site stays in the window's view of its own,
// and what its page keeps there is the window's newest state: the next link of the service must
// not bring the older kept view back over it.
TEST_F(TripThroughAnotherSite, a_form_posted_back_keeps_the_newest_session_storage) {
    m_server->set_page("evil.example", "/away/", {.body = stand_in_page(R"JS(
const post = () => {
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = serviceOrigin + '/webplayer/?phase=posted';
  document.body.append(form);
  form.submit();
};
report({kind: 'foreign-doc'}).then(() =>
  document.body ? post() : addEventListener('DOMContentLoaded', post));
)JS")});
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  sessionStorage.setItem('state', 'before the trip');
  setTimeout(() => report({kind: 'player-doc'}).then(() => {
    location.href = 'https://evil.example/away/';
  }), 300);
}
if (playerPhase === 'posted') {
  sessionStorage.setItem('state', 'posted back');
  location.href = serviceOrigin + '/webplayer/?phase=after';
}
if (playerPhase === 'after')
  report({kind: 'player-after', state: sessionStorage.getItem('state')});
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    ASSERT_TRUE(wait_for_kind("foreign-doc")) << m_server->describe_traffic();
    auto after = wait_for_kind("player-after");
    ASSERT_TRUE(after) << m_server->describe_traffic();
    EXPECT_EQ(after->body["state"], "posted back");
    expect_no_page_errors();
}

// The player left behind tries to go elsewhere as its view is put aside and emptied, once it is
// hidden and again as it is unloaded. Nothing judged the kept view's navigations in that moment
// before, so such a page could take the view, which comes back into the window, to any page. The
// kept view goes nowhere but its empty page: no request leaves it, and the window still comes
// back to the player.
TEST_F(TripThroughAnotherSite, the_player_left_behind_goes_nowhere_while_it_is_kept) {
    m_server->set_page("evil.example", "/away/", {.body = stand_in_page(R"JS(
report({kind: 'foreign-doc'});
const poll = setInterval(() => fetch('/go-back/', {cache: 'no-store'}).then((r) => {
  if (!r.ok) return;
  clearInterval(poll);
  location.href = serviceOrigin + '/webplayer/?phase=back';
}, () => {}), 300);
)JS")});
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  let leaving = false;
  const escape = () => {
    if (leaving)
      location.href = serviceOrigin + '/escaped/';
  };
  document.addEventListener('visibilitychange', escape);
  addEventListener('pagehide', escape);
  setTimeout(() => report({kind: 'player-doc'}).then(() => {
    location.href = 'https://evil.example/away/';
    leaving = true;
  }), 300);
}
if (playerPhase === 'back')
  nativeBridge.app.getName().then((name) => report({kind: 'player-back', name}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    ASSERT_TRUE(wait_for_kind("foreign-doc")) << m_server->describe_traffic();
    std::this_thread::sleep_for(1500ms);
    m_server->set_page("evil.example", "/go-back/", {.content_type = "text/plain", .body = "go"});
    auto back = wait_for_kind("player-back");
    ASSERT_TRUE(back) << m_server->describe_traffic();
    EXPECT_EQ(back->body["name"], product_name);
    for (const Request& r : m_server->requests())
        EXPECT_NE(r.path, "/escaped/") << "the player left behind went on from its kept view\n"
                                       << m_server->describe_traffic();
    EXPECT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));
    expect_no_page_errors();
}

// The shared process ends while the window is away, and the view kept there with it. The loader
// comes back, and so does the player once the window is sent back to the service, in whichever
// view the window has then.
TEST_F(TripThroughAnotherSite, survives_the_end_of_the_shared_process_while_away) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");

    serve_trip();
    start_client();
    ASSERT_TRUE(wait_for_kind("player-doc"));
    const std::set<pid_t> shared = web_process_set();
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_TRUE(wait_for_kind("foreign-doc")) << m_server->describe_traffic();
    kill(*shared.begin(), SIGKILL);
    ASSERT_TRUE(poll_until(
        [&] {
            const auto now = web_process_set();
            return now.size() == 2 && !now.count(*shared.begin());
        },
        generous_deadline));

    m_server->set_page("evil.example", "/go-back/", {.content_type = "text/plain", .body = "go"});
    auto back = wait_for_kind("player-back");
    ASSERT_TRUE(back) << m_server->describe_traffic();
    EXPECT_EQ(back->body["name"], product_name);
    EXPECT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
