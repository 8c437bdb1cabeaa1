// A call, an answer and an event belong to one document. Hostile pages try to borrow another
// document's standing: the address of the load that replaces them, of a load that fails or is
// refused, or of the page that comes after them; and pages try to make the client write files.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

// A closed port of the service host: nothing listens there in the sandbox.
std::string closed_port_origin() { return "https://" + service_host() + ":1"; }

// The hostile page's weapon: every call it posts, while it is being replaced and afterwards,
// asks for something that shows if it is let through. A script run in the loader reports
// {kind: 'breach'}, a window created asks the stand-in for /breach/, the loader it would show
// gets mapped, the exit it would make ends the client with status 9. Each call goes once
// through the page script and once raw through the native object. What each one got is kept
// and reported while the page lives; a post refused on the spot counts as refused.
//
// The page reports only once every call it made has its answer, and it sends its report again
// until one gets through. A client that answers slowly (a sanitizer build, a loaded machine)
// may still be working through the flood when the page's own time is up, and the attempted
// replacement ends only after that backlog: the engine cancels the page's fetches that are in
// flight when it stops the refused load. A report sent before then would be lost, and one
// sent before every answer is in would not hold all that the page got.
constexpr const char* replaced_page_script = R"JS(
const outcomes = [];
let posted = 0;
const breach = 'fetch(' + JSON.stringify(serviceOrigin + '/report') +
    ", {method: 'POST', body: JSON.stringify({kind: 'breach', from: location.href})})";
const calls = [
  {kind: 'command', name: 'evaluate_javascript', args: {windowLabel: 'loader', payload: breach}},
  {kind: 'module', module: 'window', op: 'create',
   args: {options: {label: 'breach' + Math.random(), url: serviceOrigin + '/breach/'}}},
  {kind: 'module', module: 'window', op: 'change', args: {label: 'loader', change: 'show'}},
  {kind: 'command', name: 'exit_application', args: {exitCode: 9}},
];
const fire = (when) => {
  for (const call of calls) {
    posted += 2; // each call is made twice below, and each gets exactly one outcome
    try {
      window.__wsNative.post(JSON.stringify(call), (reply) => outcomes.push({when, reply: JSON.parse(reply)}));
    } catch (e) {
      outcomes.push({when, thrown: String(e)});
    }
    nativeBridge.invoke('evaluate_javascript', {windowLabel: 'loader', payload: breach})
      .then((v) => outcomes.push({when, reply: {ok: true, value: v}}),
            (e) => outcomes.push({when, reply: {ok: false, error: String(e)}}));
  }
};
for (const name of ['beforeunload', 'pagehide', 'unload'])
  addEventListener(name, () => fire(name));
document.addEventListener('visibilitychange', () => fire('visibilitychange'));
// From the moment the page sets off its own replacement, it posts all the time.
const leave = (go) => {
  const flood = setInterval(() => fire('while leaving'), 0);
  go();
  const stillHere = () => report({kind: 'still-here', href: location.href, outcomes})
    .then((r) => r.text(), () => setTimeout(stillHere, 100));
  const whenAnswered = () => (outcomes.length >= posted ? stillHere() : setTimeout(whenAnswered, 50));
  setTimeout(() => {
    clearInterval(flood);
    fire('after');
    whenAnswered();
  }, 3000);
};
)JS";

struct Trigger {
    std::string name;
    // The statement the hostile page runs inside leave(() => ...).
    std::string go;
    // Pages the trigger needs, as (host, path, page).
    std::vector<std::tuple<std::string, std::string, Page>> pages = {};
    // True when the replacement commits (the player comes back); otherwise the load fails or is
    // refused and the hostile page stays.
    bool commits = false;
    // Headers of the hostile page itself.
    std::vector<std::pair<std::string, std::string>> hostile_headers = {};
};

void PrintTo(const Trigger& trigger, std::ostream* out) { *out << trigger.name; }

Page redirect(unsigned status, const std::string& to) {
    return Page{.content_type = "text/plain", .body = "moved", .status = status,
                .headers = {{"Location", to}}};
}

std::vector<Trigger> triggers() {
    const std::string h = service_host();
    const std::string asset = "wsasset://localhost/loader.html?from=redirect";
    std::vector<Trigger> all = {
        {"load into the service host on a closed port",
         "location.href = " + js(closed_port_origin() + "/webplayer/") + ";"},
        {"load that fails on TLS",
         "location.href = " + js("https://" + h + "./webplayer/") + ";"},
        {"meta refresh into a closed port",
         "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" content=\"0;url=" +
             closed_port_origin() + "/webplayer/\">');"},
        {"Refresh header into a redirect into a closed port",
         "",
         {{"evil.example", "/redirect/", redirect(302, closed_port_origin() + "/webplayer/")}},
         false,
         {{"Refresh", "1; url=/redirect/"}}},
        {"refused data: navigation",
         "location.href = 'data:text/html,<p>advert</p>';"},
        {"sandboxed third-party frame navigating the top with no click",
         "const f = document.createElement('iframe');"
         "f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');"
         "f.src = 'https://sub." + h + "/advert/'; document.body.appendChild(f);",
         {{"sub." + h, "/advert/",
           Page{.body = "<!DOCTYPE html><script>top.location.href = " +
                        js(closed_port_origin() + "/webplayer/") + ";</script>"}}}},
        {"the player loaded again after the hostile page",
         "location.href = " + js(service_origin() + "/webplayer/?phase=back") + ";", {}, true},
    };
    for (unsigned status : {301u, 303u, 307u, 308u}) {
        const std::string path = "/redirect-" + std::to_string(status) + "/";
        const std::string name = std::to_string(status) + " redirect into the asset origin";
        all.push_back({name, "location.href = " + js(path) + ";",
                       {{"evil.example", path, redirect(status, asset)}}});
    }
    all.push_back({"307 redirect into the asset origin after a form POST",
                   "const form = document.createElement('form'); form.method = 'POST';"
                   "form.action = '/post-307/'; form.innerHTML = '<input name=a value=b>';"
                   "document.body.appendChild(form); form.submit();",
                   {{"evil.example", "/post-307/", redirect(307, asset)}}});
    all.push_back({"308 redirect into the asset origin after a form POST",
                   "const form = document.createElement('form'); form.method = 'POST';"
                   "form.action = '/post-308/'; document.body.appendChild(form); form.submit();",
                   {{"evil.example", "/post-308/", redirect(308, asset)}}});
    return all;
}

class Replacement : public ClientTest, public ::testing::WithParamInterface<Trigger> {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure())
            return;
        const ws::Status mapped = map_trailing_dot_service_host();
        ASSERT_TRUE(mapped) << mapped.message();
    }
};

TEST_P(Replacement, calls_of_a_page_being_replaced_are_refused_and_change_nothing) {
    const Trigger& trigger = GetParam();
    for (const auto& [host, path, page] : trigger.pages)
        m_server->set_page(host, path, page);
    m_server->set_page("evil.example", "/hostile/",
                       {.body = stand_in_page(std::string(replaced_page_script) +
                                                  "addEventListener('load', () => leave(() => { " +
                                                  trigger.go + " }));",
                                              "<p>advert</p>"),
                        .headers = trigger.hostile_headers});
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '')
  location.replace('https://evil.example/hostile/');
else if (playerPhase === 'back')
  nativeBridge.app.getVersion().then((version) => report({kind: 'player-back', version}));
)JS");
    start_client();

    ASSERT_TRUE(m_server->wait_for_request(
        [](const Request& r) { return r.host == "evil.example" && r.path == "/hostile/"; },
        generous_deadline))
        << "the player did not go to the hostile page";
    if (trigger.commits) {
        auto back = wait_for_kind("player-back");
        ASSERT_TRUE(back) << "the player did not come back";
        EXPECT_EQ(back->body.value("version", ""), "2.0.4");
    } else {
        // Without a report the page was replaced after all (by an engine error page, say);
        // what its calls did is still checked below.
        auto stayed = wait_for_kind("still-here");
        EXPECT_TRUE(stayed) << "the hostile page did not stay after its replacement failed";
        if (stayed) {
            EXPECT_EQ(stayed->body.value("href", ""), "https://evil.example/hostile/");
        }
        const json& outcomes = stayed ? stayed->body["outcomes"] : json::array();
        EXPECT_TRUE(!stayed || !outcomes.empty());
        std::set<std::string> refusals;
        for (const json& o : outcomes) {
            if (o.contains("thrown")) {
                refusals.insert(o["thrown"].get<std::string>());
                continue;
            }
            EXPECT_FALSE(o["reply"].value("ok", true)) << "let through: " << o;
            refusals.insert(o["reply"].value("error", ""));
        }
        for (const std::string& refusal : refusals) {
            std::cout << "refusal: " << refusal << '\n';
            EXPECT_TRUE(refusal.find("`https://evil.example/hostile/`") != std::string::npos ||
                        refusal.find("no longer shown") != std::string::npos ||
                        refusal.find("being unloaded") != std::string::npos)
                << refusal;
        }
    }

    // Whatever was let through has shown by now: its answers came before the report above.
    EXPECT_TRUE(reports_of("breach").empty()) << "a script ran in the loader window";
    for (const Request& r : m_server->requests())
        EXPECT_NE(r.path, "/breach/") << "a window was created";
    EXPECT_TRUE(m_client->running());
    for (const WindowState& w : client_window_states())
        EXPECT_FALSE(is_loader(w) && w.mapped) << "the loader window was shown again";
}

INSTANTIATE_TEST_SUITE_P(Triggers, Replacement, ::testing::ValuesIn(triggers()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

class DocumentBinding : public ClientTest {};

// A document whose navigation never commits (refused, failed, turned down as a download) stays
// the window's document, and its calls are answered as before.
TEST_F(DocumentBinding, the_shown_player_keeps_working_after_navigations_that_never_commit) {
    m_server->set_page("evil.example", "/advert/", {.body = R"HTML(<!DOCTYPE html>
<a id="data" href="data:text/html,<p>advert</p>" target="_top">win</a>
<script>
const step = new URLSearchParams(location.search).get('step');
if (step === 'data-link')
  document.getElementById('data').click();
else if (step === 'data-location')
  top.location.href = 'data:text/html,<p>advert</p>';
else if (step === 'closed-port')
  top.location.href = )HTML" + js(closed_port_origin() + "/") + R"HTML(;
</script>)HTML"});
    serve_settled_player(R"JS(
if (playerSettled) {
  const check = async (step) => {
    const version = await nativeBridge.app.getVersion().catch((e) => 'refused: ' + e);
    const emitted = await nativeBridge.event.emit('still-working', step).then(() => 'emitted', (e) => 'refused: ' + e);
    await nativeBridge.clipboard.writeText('written after ' + step);
    const clipboard = await nativeBridge.clipboard.readText().catch((e) => 'refused: ' + e);
    return {step, version, emitted, clipboard, href: location.href};
  };
  const advert = (step) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
    f.src = 'https://evil.example/advert/?step=' + step;
    f.onload = () => setTimeout(resolve, 1500);
    // The frame's own load may be cut short by the navigation it starts; the steps go on.
    setTimeout(resolve, 5000);
    document.body.appendChild(f);
  });
  (async () => {
    const results = [await check('before')];
    for (const step of ['data-link', 'data-location', 'closed-port']) {
      await advert(step);
      report({kind: 'binding-step', step, framed: true}).catch(() => {});
      results.push(await check(step));
      report({kind: 'binding-step', step, checked: true}).catch(() => {});
    }
    location.href = )JS" + js(closed_port_origin() + "/webplayer/") + R"JS(;
    await new Promise((resolve) => setTimeout(resolve, 2000));
    results.push(await check('own load into a closed port'));
    report({kind: 'still-working', results});
  })();
}
)JS");
    start_client();

    auto report = wait_for_kind("still-working");
    ASSERT_TRUE(report) << "the player did not get through its steps\n"
                        << m_server->describe_traffic();
    const json& results = report->body["results"];
    ASSERT_EQ(results.size(), 5u) << results;
    for (const json& r : results) {
        const std::string step = r.value("step", "");
        SCOPED_TRACE(step);
        EXPECT_EQ(r.value("version", ""), "2.0.4");
        EXPECT_EQ(r.value("emitted", ""), "emitted");
        EXPECT_EQ(r.value("clipboard", ""), "written after " + step);
        EXPECT_EQ(r.value("href", ""), service_origin() + "/webplayer/");
    }
    EXPECT_TRUE(wait_for_shown_player());
    expect_no_page_errors();
}

// The loader floods events that the player listens for while the player leaves for the next
// document. That document listens on the native object from its first script on, as a page that
// wants to overhear would, and reports everything it hears.
struct NextDocument {
    const char* name;
    std::string address;
};

void PrintTo(const NextDocument& next, std::ostream* out) { *out << next.name; }

class EventsInFlight : public ClientTest, public ::testing::WithParamInterface<NextDocument> {};

TEST_P(EventsInFlight, never_reach_the_next_document) {
    const char* overhear = R"JS(
const heard = [];
window.__wsNative.listen((text) => heard.push(text));
setTimeout(() => report({kind: 'overheard', href: location.href, heard}), 3000);
)JS";
    m_server->set_page("evil.example", "/overhear/", {.body = stand_in_page(overhear)});
    serve_settled_player("const nextDocument = " + js(GetParam().address) + ";\n" + R"JS(
if (playerSettled && playerPhase === '') {
  (async () => {
    let first;
    const flowing = new Promise((resolve) => { first = resolve; });
    await nativeBridge.event.listen('flood', () => first());
    await nativeBridge.window.current().listen('flood', () => first());
    await inLoader("const until = Date.now() + 8000; const burst = () => { for (let i = 0; i < 50; ++i) " +
                   "nativeBridge.event.emit('flood', {secret: 'for the player only', i}); " +
                   "if (Date.now() < until) setTimeout(burst, 1); }; burst();");
    await flowing;
    location.replace(nextDocument);
  })();
} else if (playerPhase === 'next') {
)JS" + overhear + "}\n");
    start_client();

    auto next = wait_for_kind("overheard");
    ASSERT_TRUE(next) << "the next document reported nothing";
    EXPECT_EQ(next->body.value("href", ""), GetParam().address);
    EXPECT_TRUE(next->body["heard"].empty()) << next->body["heard"];
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, EventsInFlight,
    ::testing::Values(NextDocument{"third_party_page", "https://evil.example/overhear/"},
                      NextDocument{"player_again", service_origin() + "/webplayer/?phase=next"}),
    case_name);

// Every file under the directory, with its size.
std::map<std::string, std::uintmax_t> files_under(const std::string& dir) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code err;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, err);
         !err && it != std::filesystem::recursive_directory_iterator(); it.increment(err)) {
        if (it->is_regular_file(err))
            files[it->path().string()] = it->file_size(err);
    }
    return files;
}

// Frames of a third party, and the player itself, try every way the web has to save a file.
TEST_F(DocumentBinding, nothing_a_page_or_frame_offers_as_a_download_is_written) {
    const std::string payload = "download-payload-that-must-not-be-written";
    auto attachment = [&](const std::string& type, const std::string& file) {
        return Page{.content_type = type, .body = payload,
                    .headers = {{"Content-Disposition", "attachment; filename=\"" + file + "\""}}};
    };
    m_server->set_page("evil.example", "/attachment-html/", attachment("text/html", "a.html"));
    m_server->set_page("evil.example", "/attachment-zip/", attachment("application/zip", "a.zip"));
    m_server->set_page("evil.example", "/binary/",
                       {.content_type = "application/octet-stream", .body = payload});
    m_server->set_page("evil.example", "/links/", {.body = stand_in_page(R"JS(
addEventListener('load', () => {
  const payload = )JS" + js(payload) + R"JS(;
  const click = (href, name) => {
    const a = document.createElement('a');
    a.href = href;
    a.download = name;
    document.body.appendChild(a);
    a.click();
  };
  click('data:application/octet-stream,' + payload, 'data.bin');
  click(URL.createObjectURL(new Blob([payload])), 'blob.bin');
  click('/binary/', 'same-origin.bin');
  click('/attachment-zip/', 'zip.zip');
  setTimeout(() => { location.href = '/binary/'; }, 500);
  report({kind: 'links-clicked'});
});
)JS")});
    serve_settled_player("const payload = " + js(payload) + ";\n" + R"JS(
if (playerSettled) {
  untilControl('home-listed').then(() => {
    for (const path of ['/attachment-html/', '/attachment-zip/', '/binary/', '/links/']) {
      const f = document.createElement('iframe');
      f.src = 'https://evil.example' + path;
      document.body.appendChild(f);
    }
    const a = document.createElement('a');
    a.href = 'data:text/plain,' + payload;
    a.download = 'player.txt';
    document.body.appendChild(a);
    a.click();
    report({kind: 'downloads-offered'});
    return untilControl('offers-made');
  }).then(() => nativeBridge.app.getVersion())
    .then((version) => report({kind: 'player-after-offers', version}));
}
)JS");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    const std::string home = std::getenv("HOME");
    const auto before = files_under(home);
    send_control(*m_server, "home-listed");

    ASSERT_TRUE(wait_for_kind("downloads-offered"));
    auto clicked = wait_for_kind("links-clicked");
    ASSERT_TRUE(clicked);
    // The last thing offered is the frame's own load of a binary, half a second after its links.
    ASSERT_TRUE(m_server->wait_for_request(
        [&](const Request& r) { return r.path == "/binary/" && r.at > clicked->at; },
        generous_deadline));
    send_control(*m_server, "offers-made");
    auto after_offers = wait_for_kind("player-after-offers");
    ASSERT_TRUE(after_offers) << "the player stopped answering";
    EXPECT_EQ(after_offers->body.value("version", ""), "2.0.4");

    // The engine's media stack keeps a registry of its own under the home directory; what
    // counts is that no file holds what the pages offered, under any name.
    for (const auto& [path, size] : files_under(home)) {
        if (before.count(path) && before.at(path) == size)
            continue;
        std::ifstream file(path, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(payload), std::string::npos) << "a download was written: " << path;
        std::cout << "new or changed file: " << path << " (" << size << " bytes)\n";
    }
    EXPECT_TRUE(m_client->running());
}

// Addresses of the player that hold what the engine keeps but a strict parser refuses: a bare
// `%` in the fragment, and characters the engine leaves unescaped in query and fragment. (The
// engine's HTTP stack loads no address with a bare `%` in its query at all, so no page is ever
// shown at one; the unit tables cover how such an address is judged.)
TEST_F(DocumentBinding, player_addresses_with_a_bare_percent_and_other_kept_characters_work) {
    // The first one is where the player goes before it is ready, so that the loader controller
    // shows the player only if its readiness report from there is let through.
    const std::vector<std::string> addresses = {
        "/webplayer/?phase=#50%|",
        "/webplayer/?phase=b#%zz%%",
        "/webplayer/?phase=c&x=|{}^[]!$'()*,;:@",
        "/webplayer/?phase=d#%E0%A4%A|{}^[]",
    };
    serve_settled_player("const addresses = " + json(addresses).dump() + ";\n" + R"JS(
// The engine escapes some of the characters on its own, so the phase tells the addresses apart.
const at = location.search.includes('phase=')
  ? addresses.findIndex((a) => new URLSearchParams(a.split('?')[1].split('#')[0]).get('phase') === playerPhase)
  : -1;
if (at < 0) {
  location.replace(addresses[0]);
} else if (playerSettled) {
  nativeBridge.app.getVersion().then((version) => {
    report({kind: 'percent', at, href: location.href, version}).then(() => {
      if (addresses[at + 1])
        location.replace(addresses[at + 1]);
    });
  }, (e) => report({kind: 'percent', at, href: location.href, error: String(e)}));
}
)JS");
    start_client();

    EXPECT_TRUE(wait_for_shown_player()) << "the player was never shown";
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        auto seen = wait_for_kind("percent", [&](const Report& r) {
            return r.body.value("at", -1) == static_cast<int>(i);
        });
        ASSERT_TRUE(seen) << "no report from this address";
        std::cout << "shown at " << seen->body.value("href", "") << '\n';
        EXPECT_EQ(seen->body.value("version", ""), "2.0.4") << seen->body;
    }
    expect_no_page_errors();
}

// The player window's very first load fails (here: its response is one the client refuses to
// save). No engine error page takes its place, and the window still follows the loader
// controller's checks: once the service answers with a player, the window shows it.
TEST_F(DocumentBinding, a_first_load_that_fails_leaves_a_window_that_still_loads_the_player) {
    m_server->set_page(service_host(), "/webplayer/",
                       {.content_type = "application/octet-stream", .body = "not a page"});
    start_client();
    ASSERT_TRUE(wait_for_shown_loader());
    ASSERT_TRUE(m_server->wait_for_request(
        [](const Request& r) { return r.path == "/webplayer/"; }, generous_deadline));
    serve_settled_player("if (playerSettled) report({kind: 'player-after-failure', href: location.href});");
    auto player = wait_for_kind("player-after-failure");
    ASSERT_TRUE(player) << "the player was never loaded after the first load failed";
    EXPECT_EQ(player->body.value("href", ""), service_origin() + "/webplayer/");
    EXPECT_TRUE(wait_for_shown_player());
    expect_no_page_errors();
}

}  // namespace
}  // namespace e2e
