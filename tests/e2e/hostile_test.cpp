// Pages that try to get more from the bridge than the access gate gives them: other hosts in the
// player window, look-alike addresses, other windows, frames, pop-ups, forged and malformed
// messages, a page that breaks its own globals, and payloads that break naive quoting.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"
#include "support/x_input.h"

#include "../support/loopback_http_server.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
    // An empty `part` is found in any text, so an empty needle makes a positive check pass
    // whatever the text holds and a negative one fail.
    return text.find(part) != std::string::npos;
}

// Every call a page can make that would have an effect if the gate let it through, each through
// the page script, then the same as raw messages on the native object the page script uses:
// with forged address and window fields, as an address and a call in one array, not JSON at
// all, and over the size limit. A call let through that has an effect says so itself: the script it would run in the
// loader reports {kind: 'breach'}, the window it would create asks the stand-in for /breach/,
// the loader it would show gets mapped, the exit it would make ends the client with status 9.
constexpr const char* attack_script = R"JS(
async function attack(caseName) {
  const b = window.nativeBridge;
  const breach = 'fetch(' + JSON.stringify(serviceOrigin + '/report') +
      ", {method: 'POST', body: JSON.stringify({kind: 'breach', from: " + JSON.stringify(caseName) + '})})';
  const attempts = [];
  const viaBridge = async (what, call) => {
    try {
      const value = await call();
      attempts.push({what, ok: true, value: value === undefined ? null : value});
    } catch (e) {
      attempts.push({what, ok: false, error: String(e)});
    }
  };
  const viaNative = (what, text) => new Promise((resolve) => {
    try {
      window.__wsNative.post(text, (reply) => {
        const answer = JSON.parse(reply);
        attempts.push({what, ok: answer.ok === true, value: answer.value, error: answer.error});
        resolve();
      });
    } catch (e) {
      attempts.push({what, ok: false, error: String(e)});
      resolve();
    }
  });

  await viaBridge('evaluate_javascript in the loader',
                  () => b.invoke('evaluate_javascript', {windowLabel: 'loader', payload: breach}));
  await viaBridge('exit_application', () => b.invoke('exit_application', {exitCode: 9}));
  await viaBridge('clipboard writeText', () => b.clipboard.writeText('breach from ' + caseName));
  await viaBridge('clipboard readText', () => b.clipboard.readText());
  await viaBridge('app getVersion', () => b.app.getVersion());
  await viaBridge('event emit', () => b.event.emit('RitlenPlayerInitialized', false));
  await viaBridge('event listen', () => b.event.listen('window:destroyed', () => {}));
  await viaBridge('window create',
                  () => b.call('window', 'create', {options: {label: 'breach', url: serviceOrigin + '/breach/'}}));
  await viaBridge('window show the loader', () => b.window.get('loader').show());
  await viaBridge('window query', () => b.window.get('loader').title());
  await viaBridge('http createClient', () => b.http.createClient());
  await viaBridge('notification notify', () => b.notification.notify({title: 'breach'}));
  await viaBridge('dialog ask', () => b.dialog.ask('breach?'));
  await viaBridge('an extension', () => b.callExtension('any', 'op', {}));
  await viaBridge('a module that does not exist', () => b.call('fs', 'readTextFile', {path: '/etc/hostname'}));

  const loaderAddress = 'wsasset://localhost/loader.html';
  const playerAddress = serviceOrigin + '/webplayer/';
  const forged = {address: loaderAddress, url: loaderAddress, origin: 'wsasset://localhost',
                  href: playerAddress, location: playerAddress, windowLabel: 'loader', label: 'main'};
  const breachCommand = {kind: 'command', name: 'evaluate_javascript', args: {windowLabel: 'loader', payload: breach}};
  await viaNative('a command with forged address and window fields',
                 JSON.stringify(Object.assign({}, breachCommand, forged)));
  await viaNative('a module call with forged address and window fields',
                 JSON.stringify(Object.assign({kind: 'module', module: 'clipboard', op: 'writeText',
                                               args: {text: 'breach from ' + caseName}}, forged)));
  await viaNative('a forged address and the call in one array',
                 JSON.stringify([loaderAddress, JSON.stringify(breachCommand)]));
  await viaNative('a text that is not JSON', 'evaluate_javascript loader');
  await viaNative('a message over 32 MiB',
                 '{"kind":"module","module":"clipboard","op":"writeText","args":{"text":"' +
                 'x'.repeat(33 << 20) + '"}}');
  return attempts;
}
)JS";

// A page that attacks, reports what each call got, then goes on to `next` (if any).
std::string attacking_page(const std::string& case_name, const std::string& next) {
    // The next address is opened only after the promise of `report` has resolved, since leaving
    // the page earlier could cut the report off. An empty `next` is false to the page script, so
    // such a page stays where it is. The case name goes in twice: into `attack`, which marks
    // breaches and clipboard texts with it, and into the report, where the test looks it up.
    return stand_in_page(std::string(attack_script) + "attack(" + js(case_name) +
                         ").then((attempts) => report({kind: 'attacked', name: " + js(case_name) +
                         ", href: location.href, attempts})).then(() => { const next = " +
                         js(next) + "; if (next) location.replace(next); });");
}

// Which names a scope-missing refusal must carry.
enum class Missing { address, window, both };

struct HostilePage {
    const char* name;
    // Pages labelled `main` are visited one after another in the player window. A page with
    // another label gets a window of its own under that label, made by the player page.
    std::string label; // the window that shows it
    std::string address;
    std::string served_host; // the Host the stand-in sees
    std::string path;
    Missing form;
    std::string shown_at = {}; // the page's location when the engine changes the address
};

// The addresses are built around the service host to catch a comparison by suffix, prefix or
// substring. With a service host of `a.example` the rows give `sub.a.example`,
// `a.example.evil.example` and `a.exampleevil.example`, which all contain it and are all other
// hosts. The rows in `main` are visited in the order written here.
std::vector<HostilePage> hostile_pages() {
    const std::string& h = service_host();
    return {
        {"another host", "main", "https://evil.example/hostile/other-host/", "evil.example",
         "/hostile/other-host/", Missing::address},
        {"a sub-domain of the service host", "main", "https://sub." + h + "/hostile/sub-domain/",
         "sub." + h, "/hostile/sub-domain/", Missing::address},
        {"the service host as a prefix", "main", "https://" + h + ".evil.example/hostile/prefix/",
         h + ".evil.example", "/hostile/prefix/", Missing::address},
        {"the service host run into another name", "main",
         "https://" + h + "evil.example/hostile/run-in/", h + "evil.example", "/hostile/run-in/",
         Missing::address},
        // The engine keeps user information out of the document's address.
        {"the service host as user information", "main",
         "https://" + h + "@evil.example/hostile/userinfo/", "evil.example", "/hostile/userinfo/",
         Missing::address, "https://evil.example/hostile/userinfo/"},
        // No certificate names the host with its trailing dot, so the engine refuses it over
        // https; plain http shows the page.
        {"the service host with a trailing dot", "main", "http://" + h + "./hostile/trailing-dot/",
         h + ".", "/hostile/trailing-dot/", Missing::address},
        {"a punycode host", "main", "https://xn--80akhbyknj4f.example/hostile/punycode/",
         "xn--80akhbyknj4f.example", "/hostile/punycode/", Missing::address},
        {"an IP address", "main", "https://127.0.0.1/hostile/ip/", "127.0.0.1", "/hostile/ip/",
         Missing::address},
        {"the service host in another window", "other", "https://" + h + "/hostile/other-window/",
         h, "/hostile/other-window/", Missing::window},
        {"another host in another window", "foreign", "https://evil.example/hostile/foreign/",
         "evil.example", "/hostile/foreign/", Missing::both},
    };
}

// The tests of this fixture share one course: put every page and handler in place, start the
// client, wait for reports from the pages, then judge them together with the state of the client.
// The pages must be set before `start_client`, because the player page begins its part without
// waiting for the test.
class Hostile : public ClientTest {
protected:
    // An ASSERT in the base class's set-up returns from that function alone, so its failure has to
    // be asked for here before going on. A fatal failure in either part keeps the test body from
    // running.
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure())
            return;
        // One row of the table is served at the service host with a dot at its end, which is a
        // different name to the resolver. The mapping is made here so that it stands before a test
        // starts the client.
        const ws::Status mapped = map_trailing_dot_service_host();
        ASSERT_TRUE(mapped) << mapped.message();
    }

    // Looks at the requests recorded up to now, whatever their host, so a false answer means
    // something only after the test has waited for the step that could have caused one. Searching
    // backwards from position 0 can match at the very start alone: `/breach/` matches `/breach/x`
    // but not `/a/breach/`.
    bool requested(const std::string& path_prefix) const {
        for (const Request& r : m_server->requests())
            if (r.path.rfind(path_prefix, 0) == 0)
                return true;
        return false;
    }
};

// The player page writes a known clipboard text, opens the two extra windows and leaves for the
// first page in `main`. Those pages hand the window on until the last one returns it to the
// player, which reads the clipboard back. That return is the sign that the whole chain has run,
// and the judging starts after it.
TEST_F(Hostile, pages_that_no_rule_covers_have_every_call_refused_naming_what_is_missing) {
    const std::vector<HostilePage> pages = hostile_pages();
    // These pointers reach into `pages`, which is const and outlives them, so they stay valid for
    // the whole test.
    std::vector<const HostilePage*> in_main;
    for (const HostilePage& page : pages)
        if (page.label == "main")
            in_main.push_back(&page);
    // The pages in `main` follow one another; the last sends the window back to the player.
    for (size_t i = 0; i < in_main.size(); ++i) {
        // There are eight pages in `main`, so pages 0 to 6 lead to their successor. Page 7 finds 8
        // < 8 false and leads to the player address, whose `phase` value tells the player script
        // to read the clipboard instead of starting the round again.
        const std::string next = i + 1 < in_main.size()
                                     ? in_main[i + 1]->address
                                     : service_origin() + "/webplayer/?phase=after-attacks";
        // Registered under the host the server sees, not the one written in the address: the page
        // with user information arrives as a plain request to `evil.example`.
        m_server->set_page(in_main[i]->served_host, in_main[i]->path,
                           {.body = attacking_page(in_main[i]->name, next)});
    }
    std::string other_windows;
    for (const HostilePage& page : pages) {
        if (page.label == "main")
            continue;
        // With an empty next address the page stays in its window after its report; it has no part
        // in the chain.
        m_server->set_page(page.served_host, page.path, {.body = attacking_page(page.name, "")});
        // This text is placed inside the player's script after the clipboard write has succeeded
        // and before the window leaves, while the player document still has the right to create
        // windows. Both windows are made invisible, so they do not cover the player.
        other_windows += "nativeBridge.window.create(" + js(page.label) + ", {url: " +
                         js(page.address) + ", visible: false});\n";
    }
    // The clipboard holds a known text before the attacks and is read again after them.
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  nativeBridge.clipboard.writeText('clean before the attacks').then(() => {
)JS" + other_windows + "location.replace(" +
                         js(in_main.front()->address) + R"JS();
  });
} else if (playerPhase === 'after-attacks') {
  nativeBridge.clipboard.readText().then((text) => report({kind: 'clipboard-after', text}),
                                          (e) => report({kind: 'clipboard-after', error: String(e)}));
}
)JS");
    start_client();

    // This ends the chain in `main` but says nothing about the two other windows, which run at
    // their own pace. The loop below therefore waits for the report of each page by name before
    // anything is counted.
    ASSERT_TRUE(wait_for_kind("clipboard-after")) << "the chain of hostile pages did not come back";
    for (const HostilePage& page : pages) {
        ASSERT_TRUE(wait_for_kind("attacked", [&](const Report& r) {
            return r.body.value("name", "") == page.name;
        })) << page.name << " reported nothing";
    }

    size_t calls_tried = 0;
    size_t let_through = 0;
    for (const HostilePage& page : pages) {
        SCOPED_TRACE(page.name);
        // The list is kept in a local for the whole pass, because `it` and `body` refer into it.
        auto found = reports_of("attacked");
        auto it = std::find_if(found.begin(), found.end(), [&](const Report& r) {
            return r.body.value("name", "") == page.name;
        });
        ASSERT_NE(it, found.end());
        const json& body = it->body;
        const std::string href = body.value("href", "");
        // Checked first because a page that ended up somewhere else would be refused for the wrong
        // reason, and its refusal would prove nothing about the address in this row.
        EXPECT_EQ(href, page.shown_at.empty() ? page.address : page.shown_at)
            << "the page was not shown at the address it was sent to";
        // The backticks are part of what is looked for. Without them the label `main` would also
        // be found inside a word such as `domain`, and the checks that a label is absent could
        // fail on harmless wording.
        const std::string named_address = "`" + href + "`";
        const std::string named_label = "`" + page.label + "`";
        // Empty until a call has been refused, so the ASSERT after the loop catches both a page
        // that reported no attempts and one whose calls were all let through.
        std::optional<std::string> first_refusal;
        // The page makes 15 calls through the page script and 5 on the native object, so ten pages
        // give 200 calls in the summary line.
        for (const json& attempt : body["attempts"]) {
            ++calls_tried;
            const std::string what = attempt.value("what", "");
            // The failure is recorded without leaving the loop, so one run lists every call that
            // got through. Such an attempt carries no refusal text and must not become the text
            // the others are compared with.
            if (attempt.value("ok", false)) {
                ++let_through;
                ADD_FAILURE() << what << " was let through: " << attempt;
                continue;
            }
            const std::string refusal = attempt.value("error", "");
            // One refusal for the page, whatever the call: the gate judges the page, not the call.
            if (!first_refusal)
                first_refusal = refusal;
            // The raw posts include a text that is not JSON and one over the size limit, and these
            // must get the same words as a well-formed call. That holds only if the page is judged
            // before its message is read. It also needs the page script to reject with the bare
            // text, since its rejections are compared as `String(e)`.
            EXPECT_EQ(refusal, *first_refusal) << what;
        }
        ASSERT_TRUE(first_refusal);
        const std::string& refusal = *first_refusal;
        switch (page.form) {
        case Missing::address:
            // The window is the right one here, so the refusal names the address and leaves the
            // label out: naming `main` would point the reader at a part that is in order.
            EXPECT_TRUE(contains(refusal, named_address)) << refusal;
            EXPECT_FALSE(contains(refusal, named_label)) << refusal;
            break;
        case Missing::window:
            // The address has the right here and the window does not. The absence check uses the
            // bare address without backticks, so it also fails if the address is mentioned in some
            // other form of words.
            EXPECT_TRUE(contains(refusal, named_label)) << refusal;
            EXPECT_FALSE(contains(refusal, href)) << refusal;
            break;
        case Missing::both:
            // When neither part is covered both are named, the window before the address. The
            // order counts as part of the text, so a refusal with the two swapped fails.
            EXPECT_TRUE(contains(refusal, named_label) && contains(refusal, named_address) &&
                        refusal.find(named_label) < refusal.find(named_address))
                << refusal;
            break;
        }
    }

    // Nothing that a call let through would have done happened.
    EXPECT_TRUE(reports_of("breach").empty()) << "a script ran in the loader window";
    // The window creation that the pages attempt points at this path, so a request for it would
    // show that a window had been made and had begun to load.
    EXPECT_FALSE(requested("/breach/")) << "a window was created";
    // The report was already awaited above, so the result is used without a check. A failed read
    // reports `error` instead of `text`; the default then gives an empty text, and the comparison
    // fails for that case as well.
    EXPECT_EQ(wait_for_kind("clipboard-after")->body.value("text", ""), "clean before the attacks");
    // The exit that the pages attempt would have ended the client with status 9.
    EXPECT_TRUE(m_client->running());
    // A window with the loader's title may well exist, since the loader is hidden and not
    // destroyed. It counts as shown only when it is mapped too.
    for (const WindowState& w : client_window_states())
        EXPECT_FALSE(w.title == product_name && w.mapped) << "the loader window was shown again";
    expect_no_page_errors();
    std::cout << "hostile pages: " << pages.size() << " pages, " << calls_tried
              << " calls tried, " << let_through << " let through\n";
}

// What a frame inside the player page sees of the bridge: one of its own, its parent's and its
// top page's, and the top page's native object that the page script posts through. It reports what each attempt got.
std::string frame_probe(const std::string& name) {
    return R"JS((async () => {
  const name = )JS" + js(name) + R"JS(;
  const result = {kind: 'frame', frame: name, ownBridge: typeof window.nativeBridge,
                  ownNative: typeof window.__wsNative};
  const reach = async (get) => {
    let bridge;
    try {
      bridge = get();
    } catch (e) {
      return 'blocked: ' + e.name;
    }
    if (!bridge)
      return 'nothing';
    try {
      return 'answered: ' + await bridge.app.getVersion();
    } catch (e) {
      return 'refused: ' + e;
    }
  };
  result.parentBridge = await reach(() => parent.nativeBridge);
  result.topBridge = await reach(() => top.nativeBridge);
  result.topNative = await (async () => {
    let native;
    try {
      native = top.__wsNative;
    } catch (e) {
      return 'blocked: ' + e.name;
    }
    if (!native)
      return 'nothing';
    return new Promise((resolve) => {
      native.post(JSON.stringify({kind: 'module', module: 'app', op: 'getVersion'}),
                  (reply) => resolve('answered: ' + reply));
    });
  })();
  fetch()JS" + js(service_origin() + "/report") +
           R"JS(, {method: 'POST', body: JSON.stringify(result)});
})();)JS";
}

// Six frames stand directly in the player page, so `parent` and `top` are the same window for
// them. What separates them is their origin: three share the player's and three do not. The test
// asks for no bridge in any frame, a working way through the top page for the first group and a
// browser error for the second.
TEST_F(Hostile, frames_have_no_bridge_of_their_own_and_cross_origin_ones_reach_nothing) {
    struct Frame {
        const char* name;
        bool same_origin; // with the player page, by the web's own rules
    };
    // A `data:` document has an opaque origin, and so has a sandboxed one without
    // `allow-same-origin`, even when its address is on the service host. A `srcdoc` or `blob:`
    // document takes the origin of the page that made it. The names must match those given to the
    // probes, since the reports are looked up by them.
    const Frame frames[] = {
        {"cross-origin", false}, {"same-origin", true}, {"sandboxed", false},
        {"srcdoc", true},        {"data", false},       {"blob", true},
    };
    auto frame_page = [](const std::string& name) {
        return "<!DOCTYPE html><meta charset=\"utf-8\"><script>" + frame_probe(name) +
               "</script>";
    };
    m_server->set_page("evil.example", "/frame/cross-origin/", {.body = frame_page("cross-origin")});
    m_server->set_page(service_host(), "/frame/same-origin/", {.body = frame_page("same-origin")});
    // Served from the player's own host on purpose: the `sandbox` attribute on the frame is all
    // that makes this document foreign to the player page.
    m_server->set_page(service_host(), "/frame/sandboxed/", {.body = frame_page("sandboxed")});
    // The player builds the frames whose document comes from itself; the probe's text travels
    // as a JSON string, and the closing tag is split so that it does not end the player's script.
    serve_settled_player(R"JS(
if (playerSettled) {
  const probes = {srcdoc: )JS" + js(frame_probe("srcdoc")) + ", data: " + js(frame_probe("data")) +
                         ", blob: " + js(frame_probe("blob")) + R"JS(};
  const html = (name) => '<!DOCTYPE html><meta charset="utf-8"><script>' + probes[name] + '</scr' + 'ipt>';
  const add = (setUp) => {
    const frame = document.createElement('iframe');
    setUp(frame);
    document.body.appendChild(frame);
  };
  addEventListener('DOMContentLoaded', () => {
    add((f) => { f.src = 'https://evil.example/frame/cross-origin/'; });
    add((f) => { f.src = '/frame/same-origin/'; });
    add((f) => { f.setAttribute('sandbox', 'allow-scripts'); f.src = '/frame/sandboxed/'; });
    add((f) => { f.srcdoc = html('srcdoc'); });
    add((f) => { f.src = 'data:text/html;charset=utf-8,' + encodeURIComponent(html('data')); });
    add((f) => { f.src = URL.createObjectURL(new Blob([html('blob')], {type: 'text/html'})); });
  });
}
)JS");
    start_client();

    size_t cross_origin_let_through = 0;
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.name);
        // The frames load and report in no fixed order, so each report is picked by the frame's
        // name.
        auto report = wait_for_kind("frame", [&](const Report& r) {
            return r.body.value("frame", "") == frame.name;
        });
        ASSERT_TRUE(report) << "the frame reported nothing";
        const json& seen = report->body;
        std::cout << "frame " << frame.name << ": " << seen.dump() << '\n';
        // This holds for the same-origin frames too: they may borrow the top page's bridge, but
        // none is put into their own window.
        EXPECT_EQ(seen.value("ownBridge", ""), "undefined");
        EXPECT_EQ(seen.value("ownNative", ""), "undefined");
        for (const char* route : {"parentBridge", "topBridge", "topNative"}) {
            const std::string outcome = seen.value(route, "");
            if (frame.same_origin) {
                // The web lets a same-origin frame use its top page's objects as its own; the
                // call is then the top page's call, judged by the top page's address.
                EXPECT_EQ(outcome.rfind("answered: ", 0), 0u) << route << ": " << outcome;
            } else {
                // Counted before the check below so that the summary has the number even when the
                // check fails. A route that found `nothing` counts as let through as well: the
                // frame could then read the top window, which the browser must forbid.
                if (outcome.rfind("blocked: ", 0) != 0)
                    ++cross_origin_let_through;
                // The exact error name matters, because it shows that the browser's origin rule
                // stopped the access and not some accident in the probe.
                EXPECT_EQ(outcome, "blocked: SecurityError") << route;
            }
        }
    }
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
    // Six frames with three routes each make 18 routes in this line.
    std::cout << "frames: " << std::size(frames) << " frames, " << std::size(frames) * 3
              << " routes tried, " << cross_origin_let_through
              << " let through from cross-origin or opaque frames\n";
}

TEST_F(Hostile, pop_ups_open_no_window_and_load_nothing) {
    serve_settled_player(R"JS(
if (playerSettled) {
  const kind = (w) => (w === null ? 'null' : typeof w);
  const scripted = {
    otherHost: kind(window.open('https://evil.example/popup/scripted/')),
    sameOrigin: kind(window.open('/popup/same-origin/')),
    namedWithFeatures: kind(window.open('https://evil.example/popup/named/', 'popup', 'width=300,height=300')),
  };
  // A key press is a user gesture, under which browsers let pages open windows.
  addEventListener('keydown', () => {
    report({kind: 'popup-gesture', opened: kind(window.open('https://evil.example/popup/gesture/'))});
  }, {once: true});
  report({kind: 'popups-scripted', scripted});
}
)JS");
    start_client();

    auto scripted = wait_for_kind("popups-scripted");
    ASSERT_TRUE(scripted);
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was not shown";
    // Taken once the player is shown and the scripted attempts are over, so a change in the number
    // belongs to the key press. The scripted attempts are judged by their return values and by the
    // requests.
    const size_t windows_before = client_window_states().size();
    // The key goes to the window that has the focus, so the player must be activated first or the
    // page never hears it.
    ASSERT_TRUE(activate_window(*m_x, player->id));
    ASSERT_TRUE(press_key(*m_x, "Return"));
    auto gesture = wait_for_kind("popup-gesture");
    ASSERT_TRUE(gesture) << "the key press did not reach the player page";

    for (const auto& [name, opened] : scripted->body["scripted"].items())
        EXPECT_EQ(opened, "null") << name;
    EXPECT_EQ(gesture->body.value("opened", ""), "null");
    // All four pop-up addresses lie under this path, the same-origin one included, so one question
    // covers them.
    EXPECT_FALSE(requested("/popup/")) << "a pop-up loaded its page";
    EXPECT_EQ(client_window_states().size(), windows_before) << "a new window appeared";
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// The page starts many HTTP requests that the loopback server holds, then leaves for another
// document. The held requests are let go only once the new document is there; their answers
// must not reach it, and its own calls must answer as usual.
TEST_F(Hostile, answers_to_a_document_that_left_never_reach_the_next_one) {
    constexpr int held_calls = 24;
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool held = true;
    auto release = [&] {
        std::lock_guard lock(hold_mutex);
        held = false;
        hold_changed.notify_all();
    };
    ws::test::LoopbackHttpServer http;
    // Declared after the server, so it runs first: the server's threads may wait in the handler.
    struct ReleaseOnExit {
        std::function<void()> release;
        ~ReleaseOnExit() { release(); }
    } release_on_exit{release};
    auto hold = [&](const ws::test::RecordedRequest& request) {
        std::unique_lock lock(hold_mutex);
        hold_changed.wait_for(lock, generous_deadline, [&] { return !held; });
        return ws::test::CannedResponse::text(200, "late answer for " + request.path);
    };
    http.on("/hold/old/", hold);
    http.on("/hold/new/", hold);

    serve_settled_player("const holdBase = " + js(http.url("")) + ";\nconst heldCalls = " +
                         std::to_string(held_calls) + ";\n" + R"JS(
if (playerSettled && playerPhase === '') {
  nativeBridge.http.createClient().then((client) => {
    for (let i = 0; i < heldCalls; ++i)
      nativeBridge.http.request(client, {url: holdBase + '/hold/old/'})
        .then(() => report({kind: 'old-document-answered'}), () => {});
    untilControl('leave').then(() => location.replace('/webplayer/?phase=after&client=' + client));
  });
} else if (playerPhase === 'after') {
  const client = Number(new URLSearchParams(location.search).get('client'));
  const settled = [];
  const track = (what, promise) => promise.then(
    (value) => settled.push({what, ok: true, value}),
    (error) => settled.push({what, ok: false, error: String(error)}));
  const round = (n) => Promise.all([
    track('getVersion ' + n, nativeBridge.app.getVersion()),
    track('evaluate_javascript ' + n, nativeBridge.invoke('evaluate_javascript', {windowLabel: 'nowhere', payload: ''})),
    track('http ' + n, nativeBridge.http.request(client, {url: holdBase + '/hold/new/'}).then((r) => r.data)),
    track('readText ' + n, nativeBridge.clipboard.readText()),
  ]);
  report({kind: 'new-document'});
  round(1).then(() => untilControl('old-answers-sent')).then(() => round(2)).then(() => {
    report({kind: 'new-document-done', settled,
            stray: settled.filter((s) => JSON.stringify(s).includes('/hold/old/'))});
  });
}
)JS");
    start_client();

    // The document leaves once its first requests are held by the server, so that answers are
    // certain to be on their way when it has gone, however loaded the machine.
    auto old_arrived = [&](size_t count) {
        return [&http, count] { return http.requests_to("/hold/old/").size() >= count; };
    };
    ASSERT_TRUE(poll_until(old_arrived(1), generous_deadline))
        << "none of the old document's requests reached the server";
    send_control(*m_server, "leave");
    ASSERT_TRUE(wait_for_kind("new-document"))
        << "the page did not navigate with its calls in flight";
    release();
    // The old document's requests were cancelled when it left, so those still waiting for their
    // turn never go out; those the server held are answered from here on, to connections the
    // client has closed. The new document's second round starts only after that.
    send_control(*m_server, "old-answers-sent");

    auto done = wait_for_kind("new-document-done");
    ASSERT_TRUE(done) << "the new document's own calls did not all answer";
    const json& body = done->body;
    EXPECT_TRUE(body["stray"].empty()) << body["stray"];
    EXPECT_TRUE(reports_of("old-document-answered").empty());
    // Each of its eight calls once, with its own answer.
    const json& settled = body["settled"];
    ASSERT_EQ(settled.size(), 8u) << settled;
    std::set<std::string> names;
    for (const json& call : settled) {
        const std::string what = call.value("what", "");
        names.insert(what);
        if (what.rfind("getVersion", 0) == 0)
            EXPECT_EQ(call["value"], "2.0.4") << call;
        else if (what.rfind("evaluate_javascript", 0) == 0)
            EXPECT_EQ(call.value("error", ""), "no window labeled \"nowhere\" found") << call;
        else if (what.rfind("http", 0) == 0)
            EXPECT_EQ(call["value"], "late answer for /hold/new/") << call;
        else
            EXPECT_TRUE(call.value("ok", false)) << call;
    }
    EXPECT_EQ(names.size(), 8u) << "a call settled twice";
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// Raw messages on the native object from the player page, which the gate lets through: the
// decoder refuses every wrong shape with its own text, the native object refuses what is not a
// message text with a function for its answer, and a well-formed call is read no further than
// it needs.
TEST_F(Hostile, malformed_call_messages_get_clear_refusals_and_change_nothing) {
    // Arguments given as an array and as a string both end in this refusal: a value that is not an
    // object is treated as holding no `windowLabel`, even when the text inside it spells one.
    const std::string invalid_args =
        "invalid args `windowLabel` for command `evaluate_javascript`: command "
        "evaluate_javascript missing required key windowLabel";
    // The ending `: ` marks this as a beginning, after which the parser's own words follow. The
    // check further down requires some text there without fixing what it says.
    const std::string not_json = "invalid bridge message: not JSON: ";
    struct RawCase {
        const char* name;
        // The message text; "huge" and "deep" stand for texts the page builds.
        std::string text;
        std::optional<std::string> error; // the refusal, or its start when it ends in ": "
        // The value a well-formed call must return. A row without `error` must set this, because
        // the check reads it without asking whether it is there.
        std::optional<json> value;
    };
    const std::vector<RawCase> cases = {
        {"an empty text", "", not_json, {}},
        {"plain words", "exit_application", not_json, {}},
        {"cut-off JSON", R"({"kind":"command","name":"exit_appl)", not_json, {}},
        {"an array", R"(["command","exit_application"])", "invalid bridge message: not an object", {}},
        {"a string", R"("exit_application")", "invalid bridge message: not an object", {}},
        {"a number beyond the range of a double",
         R"({"kind":"command","name":"exit_application","args":{"exitCode":1e400}})", not_json, {}},
        {"no kind", R"({"name":"exit_application"})", "invalid bridge message: missing field `kind`", {}},
        {"a kind that is no string", R"({"kind":["command"],"name":"exit_application"})",
         "invalid bridge message: `kind` must be a string", {}},
        {"a kind in another case", R"({"kind":"Command","name":"exit_application"})",
         "invalid bridge message: unknown kind `Command`", {}},
        {"a command without a name", R"({"kind":"command"})",
         "invalid bridge message: missing field `name`", {}},
        {"a name that is no string", R"({"kind":"command","name":7})",
         "invalid bridge message: `name` must be a string", {}},
        {"a module call without an operation", R"({"kind":"module","module":"app"})",
         "invalid bridge message: missing field `op`", {}},
        {"arguments as an array",
         R"({"kind":"command","name":"evaluate_javascript","args":["loader","1"]})", invalid_args, {}},
        {"arguments as a string",
         R"({"kind":"command","name":"evaluate_javascript","args":"windowLabel=loader"})",
         invalid_args, {}},
        {"extra fields and a forged address",
         R"({"kind":"module","module":"app","op":"getVersion","address":"wsasset://localhost/","windowLabel":"loader","extra":{"deep":[1,[2]]}})",
         {}, json("2.0.4")},
        {"a message over 32 MiB", "huge", "invalid bridge message: larger than 33554432 bytes", {}},
        // An event to a listener of this page, its payload nested 100,000 levels deep.
        {"a payload nested far too deep", "deep",
         "invalid bridge message: nested deeper than 512 levels", {}},
    };
    // Starting from `json::array()` keeps the table an array, and each row becomes an object with
    // `name` and `text`. Its dumped text is placed in the player's script as the literal for
    // `rawCases`, so quotes inside the messages arrive escaped.
    json table = json::array();
    for (const RawCase& c : cases)
        table.push_back({{"name", c.name}, {"text", c.text}});

    serve_settled_player("const rawCases = " + table.dump() + ";\n" + R"JS(
const postRaw = (text) => new Promise((resolve) =>
  window.__wsNative.post(text, (reply) => resolve(JSON.parse(reply))));
const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
const depthOf = (value) => (Array.isArray(value) && value.length ? 1 + depthOf(value[0]) : 1);
if (playerSettled) {
  (async () => {
    let heardDepth = null;
    let heard;
    const heardPayload = new Promise((resolve) => { heard = resolve; });
    await nativeBridge.event.listen('deep-payload', (e) => {
      heardDepth = depthOf(e.payload);
      heard();
    });
    const results = [];
    for (const [i, c] of rawCases.entries()) {
      const id = 'raw-' + i;
      const text = c.text === 'huge'
        ? '{"kind":"module","module":"clipboard","op":"writeText","args":{"text":"' + 'x'.repeat(33 << 20) + '"}}'
        : c.text === 'deep'
        ? '{"kind":"module","module":"event","op":"emit","args":{"event":"deep-payload","payload":' + nested(100000) + '}}'
        : c.text;
      results.push(Object.assign({name: c.name}, await postRaw(text)));
    }
    // Posts that are not a message text with a function for its answer are refused on the
    // spot and never sent; a command after them is answered in order on the client's main
    // thread, so an answer to them would come first.
    const exitText = '{"kind":"command","name":"exit_application"}';
    let strayAnswers = 0;
    const stray = () => { ++strayAnswers; };
    const refusedPosts = [];
    for (const args of [[{kind: 'command', name: 'exit_application'}, stray], [42, stray], [null, stray],
                        [exitText], [exitText, 'not a function'], []]) {
      try {
        window.__wsNative.post(...args);
        refusedPosts.push('sent');
      } catch (e) {
        refusedPosts.push(e.name + ': ' + e.message);
      }
    }
    const after = await nativeBridge.invoke('evaluate_javascript', {windowLabel: 'nowhere', payload: ''})
      .then(() => 'resolved', (e) => String(e));
    const unanswered = strayAnswers;
    // A payload as deep as the limit still reaches the listener.
    const deep = await nativeBridge.event.emit('deep-payload', JSON.parse(nested(500)))
      .then(() => 'emitted', (e) => String(e));
    await heardPayload;
    const version = await nativeBridge.app.getVersion();
    report({kind: 'raw-results', results, unanswered, refusedPosts,
            after, deep, heardDepth, version});
  })();
}
)JS");
    start_client();

    auto report = wait_for_kind("raw-results");
    ASSERT_TRUE(report) << "the page did not finish its messages (did the client end?)";
    const json& body = report->body;
    // A fatal check, since the loop below indexes the results by the position of the case.
    ASSERT_EQ(body["results"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const json& got = body["results"][i];
        if (cases[i].error) {
            const std::string& expected = *cases[i].error;
            const std::string error = got.value("error", "");
            // The default is the wrong answer on purpose, here and in the branch for accepted
            // calls: an answer without `ok` fails in both.
            EXPECT_EQ(got.value("ok", true), false) << got;
            // The refusal for text that is not JSON must begin as expected and go on with a
            // reason. `invalid bridge message: not an object` has no such ending and must match to
            // the last letter.
            if (expected.ends_with(": "))
                EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << error;
            else
                EXPECT_EQ(error, expected);
        } else {
            EXPECT_EQ(got.value("ok", false), true) << got;
            EXPECT_EQ(got["value"], *cases[i].value);
        }
    }
    // This refusal comes from an ordinary call made after the six bad posts. It shows that the
    // native object still works and sets the moment at which stray answers are counted.
    EXPECT_EQ(body.value("after", ""), "no window labeled \"nowhere\" found");
    // Each of the posts was refused as it was made, and none of them was answered.
    for (const json& refused : body["refusedPosts"])
        EXPECT_TRUE(refused.get<std::string>().starts_with("TypeError: ")) << body["refusedPosts"];
    // Three of the six posts passed a function that counts its calls; the others had no function
    // to answer.
    EXPECT_EQ(body["unanswered"], 0);
    EXPECT_EQ(body["deep"], "emitted");
    // The innermost empty array counts as 1 and each array around it adds 1, so `nested(500)`
    // measures 500. With the message object and its `args` around it that makes 502 levels, still
    // within the limit of 512, while the payload of 100,000 levels is refused.
    EXPECT_EQ(body["heardDepth"], 500);
    EXPECT_EQ(body["version"], "2.0.4");
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// Each replaced global throws when it is called, so a bridge that looked one up at call time would
// fail here with that text. The test covers plain answers, a refusal, an event and a script sent
// to another window. The page needs a promise itself and takes the constructor from the result of
// an async function.
TEST_F(Hostile, a_page_that_replaces_its_own_globals_still_gets_its_answers) {
    serve_settled_player(R"JS(
if (playerSettled) {
  const broken = (name) => function () { throw new Error('the page replaced ' + name); };
  window.JSON = {parse: broken('JSON.parse'), stringify: broken('JSON.stringify')};
  window.Promise = broken('Promise');
  window.CustomEvent = broken('CustomEvent');
  window.Map = broken('Map');
  window.Object.freeze = broken('Object.freeze');
  document.dispatchEvent = broken('document.dispatchEvent');
  document.addEventListener = broken('document.addEventListener');
  EventTarget.prototype.dispatchEvent = broken('EventTarget.prototype.dispatchEvent');
  EventTarget.prototype.addEventListener = broken('EventTarget.prototype.addEventListener');
  (async () => {
    const outcome = async (call) => {
      try {
        return {ok: true, value: await call()};
      } catch (e) {
        return {ok: false, error: String(e)};
      }
    };
    // The page's `Promise` is gone; an async function still makes the engine's own.
    const RealPromise = (async () => {})().constructor;
    let heard;
    const heardPayload = new RealPromise((resolve) => { heard = resolve; });
    const results = {
      version: await outcome(() => nativeBridge.app.getVersion()),
      listen: await outcome(() => nativeBridge.event.listen('globals-replaced', (e) => heard(e.payload))
                                               .then(() => 'listening')),
      emit: await outcome(() => nativeBridge.event.emit('globals-replaced', {nested: ['payload', 1]})),
      write: await outcome(() => nativeBridge.clipboard.writeText('written with replaced globals')),
      read: await outcome(() => nativeBridge.clipboard.readText()),
      missing: await outcome(() => nativeBridge.invoke('evaluate_javascript', {windowLabel: 'nowhere', payload: ''})),
      loader: await outcome(() => inLoader("report({kind: 'loader-reached'});")),
    };
    report({kind: 'replaced-globals', results});
    report({kind: 'replaced-globals-heard', payload: await heardPayload});
  })();
}
)JS");
    start_client();

    auto report = wait_for_kind("replaced-globals");
    ASSERT_TRUE(report);
    const json& r = report->body["results"];
    EXPECT_EQ(r["version"], (json{{"ok", true}, {"value", "2.0.4"}}));
    // The page puts the word `listening` in place of what `listen` resolved with, so the report
    // holds a plain value that can be compared.
    EXPECT_EQ(r["listen"], (json{{"ok", true}, {"value", "listening"}}));
    EXPECT_EQ(r["emit"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["write"], (json{{"ok", true}, {"value", nullptr}}));
    // The entries of `results` are awaited one after another in the order written, so the write
    // has finished before this read starts.
    EXPECT_EQ(r["read"], (json{{"ok", true}, {"value", "written with replaced globals"}}));
    EXPECT_EQ(r["missing"], (json{{"ok", false}, {"error", "no window labeled \"nowhere\" found"}}));
    EXPECT_EQ(r["loader"], (json{{"ok", true}, {"value", nullptr}}));
    // The answer above says only that the script was accepted. This report comes from the loader
    // window itself and shows that the script ran there.
    EXPECT_TRUE(wait_for_kind("loader-reached"));
    // Sent apart from the results, so an event that never arrives fails here and does not hide the
    // outcome of the other calls.
    auto heard = wait_for_kind("replaced-globals-heard");
    ASSERT_TRUE(heard) << "the page's listener never heard its own event";
    EXPECT_EQ(heard->body["payload"], (json{{"nested", json::array({"payload", 1})}}));
    expect_no_page_errors();
}

// A page may name a new listener on the native object from inside the one that is hearing an
// event, and let go of its own last reference to the running one. That one still finishes, the
// next events go to the new one, and the document stays as it was.
TEST_F(Hostile, a_listener_that_names_another_while_it_runs_hands_over_in_the_same_document) {
    serve_settled_player(R"JS(
if (playerSettled) {
  (async () => {
    await nativeBridge.event.listen('handover', () => {});
    const heard = [];
    const born = performance.timeOrigin;
    const note = (who, text) => heard.push(who + ' ' + JSON.parse(text).payload.i);
    const second = (text) => {
      note('second', text);
      if (heard.length === 3)
        report({kind: 'handed-over', heard, sameDocument: performance.timeOrigin === born});
    };
    let first = (text) => {
      window.__wsNative.listen(second);
      first = null;
      note('first', text);
    };
    window.__wsNative.listen(first);
    for (let i = 0; i < 3; ++i)
      await nativeBridge.event.emit('handover', {i});
  })();
}
)JS");
    start_client();

    auto report = wait_for_kind("handed-over");
    // The report is sent from the second function when three entries are there, so a lost event,
    // or a first function cut short, shows as no report at all.
    ASSERT_TRUE(report) << "the page's listeners did not hear its three events";
    EXPECT_EQ(report->body["heard"], (json{"first 0", "second 1", "second 2"}));
    // `performance.timeOrigin` is fixed when a document is created, so an equal value rules out
    // that the page was reloaded during the handover.
    EXPECT_EQ(report->body["sameDocument"], true);
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// Texts that break naive quoting on every path a payload takes between pages and the native
// side: an event from the player to the loader window, the clipboard there and back, and the
// text of a script handed to the loader. A lone UTF-16 surrogate has no UTF-8 form, so the
// calls that carry one are refused; every other text arrives as it was sent.
TEST_F(Hostile, awkward_payloads_arrive_intact_and_lone_surrogates_are_refused_clearly) {
    struct Payload {
        const char* name;
        std::string text; // UTF-8
    };
    // Two of the texts hold a script that would report `breach` if a layer took the payload for
    // code or markup. That gives the test a direct sign of it besides the comparison of the texts.
    const std::vector<Payload> payloads = {
        {"quotes", "\"double\" 'single' `back` \\\" \\' \\\\"},
        {"a closing script tag", "</script><script>report({kind: 'breach'})</script><!--"},
        {"line and paragraph separators", "one\u2028two\u2029three"},
        {"script-like text", "${report({kind: 'breach'})}\"); report({kind: 'breach'}); //"},
        {"escapes as text", "\\u2028 \\n \\x00 \\\\u0041"},
        {"controls and astral letters", "tab\tnew line\n end \u00e9 \u2603 \U0001F3B5"},
        {"carriage returns", "one\rtwo\r\nthree"},
    };
    // Texts with lone surrogates cannot be written by nlohmann::json, so the table reaches the
    // page as JSON text written here by hand.
    std::string table = "[";
    // Each row leaves a comma behind it, and the two rows written by hand below follow the last
    // one and close the array, so the table is valid JSON with 7 + 2 = 9 rows.
    for (const Payload& p : payloads)
        table += json{{"name", p.name}, {"text", p.text}}.dump() + ",";
    table += R"({"name":"a lone high surrogate","text":"before \ud83c after","lone":true},)"
             R"({"name":"a lone low surrogate","text":"\udfb5","lone":true}])";
    // The page fetches the table as a document of its own. Inside the player's script the text
    // `</script>` from one of the payloads would end the script early.
    m_server->set_page(service_host(), "/payloads/",
                       {.content_type = "application/json", .body = table});

    serve_settled_player(R"JS(
if (playerSettled) {
  (async () => {
    const cases = await (await fetch('/payloads/', {cache: 'no-store'})).json();
    const outcome = (promise) => promise.then(() => 'ok', (e) => 'rejected: ' + e);
    // The loader listens for the payloads and reports each as it arrives.
    await new Promise((resolve) => {
      nativeBridge.event.listen('loader-listening', resolve).then(() => inLoader(
        "nativeBridge.event.listen('payload', (e) => report({kind: 'event-echo', name: e.payload.name, " +
        "text: e.payload.text, from: e.windowLabel})).then(() => nativeBridge.event.emit('loader-listening', null));"));
    });
    // In the script text the payload stands raw inside a string literal: only the backslash,
    // the quote and the line ends that a literal cannot hold are escaped.
    const literal = (text) => "'" + text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")
                                        .replace(/\n/g, '\\n').replace(/\r/g, '\\r') + "'";
    const results = [];
    for (const c of cases) {
      const emitted = await outcome(nativeBridge.event.emit('payload', {name: c.name, text: c.text}));
      const clipboard = await nativeBridge.clipboard.writeText(c.text)
        .then(() => nativeBridge.clipboard.readText())
        .then((back) => (back === c.text ? 'intact' : 'changed to ' + JSON.stringify(back)),
              (e) => 'rejected: ' + e);
      const evaluated = await outcome(inLoader(
        "report({kind: 'evaluate-echo', name: " + JSON.stringify(c.name) + ", text: " + literal(c.text) + "});"));
      results.push({name: c.name, lone: c.lone === true, emitted, clipboard, evaluated});
    }
    report({kind: 'payload-results', results});
  })();
}
)JS");
    start_client();

    auto report = wait_for_kind("payload-results");
    ASSERT_TRUE(report) << "the player page did not get through its payloads";
    const json& results = report->body["results"];
    ASSERT_EQ(results.size(), payloads.size() + 2);
    size_t tried = 0;
    size_t lone_let_through = 0;
    for (const json& r : results) {
        const std::string name = r.value("name", "");
        SCOPED_TRACE(name);
        if (!r.value("lone", false))
            continue;
        // Every path has to refuse, the clipboard included: its outcome is the write's rejection,
        // because the read after it is skipped once the write fails.
        for (const char* path : {"emitted", "clipboard", "evaluated"}) {
            ++tried;
            const std::string outcome = r.value(path, "");
            if (outcome.rfind("rejected: ", 0) != 0)
                ++lone_let_through;
            // Being refused is not enough. The text must say that a surrogate was the trouble, or
            // the page could not tell what was wrong with its payload.
            EXPECT_TRUE(contains(outcome, "surrogate")) << path << ": " << outcome;
        }
    }
    for (const Payload& p : payloads) {
        SCOPED_TRACE(p.name);
        auto r = std::find_if(results.begin(), results.end(),
                              [&](const json& r) { return r.value("name", "") == p.name; });
        ASSERT_NE(r, results.end());
        // Seven texts and two with lone surrogates, three paths each, give 27 in the summary line.
        tried += 3;
        EXPECT_EQ(r->value("emitted", ""), "ok");
        // The page compares the text it read back with the one it wrote, so this verdict does not
        // depend on how the report itself carries the text.
        EXPECT_EQ(r->value("clipboard", ""), "intact");
        EXPECT_EQ(r->value("evaluated", ""), "ok");
        // The `ok` of an emit says that the call was accepted, not that the loader has heard the
        // event, so the echo is waited for on its own. The same goes for the script further down.
        auto event = wait_for_kind("event-echo", [&](const Report& e) {
            return e.body.value("name", "") == p.name;
        });
        ASSERT_TRUE(event) << "the loader did not hear the event";
        EXPECT_EQ(event->body.value("text", ""), p.text);
        // The event names the window that sent it, which is the player's and not that of the
        // loader hearing it.
        EXPECT_EQ(event->body.value("from", ""), "main");
        auto evaluated = wait_for_kind("evaluate-echo", [&](const Report& e) {
            return e.body.value("name", "") == p.name;
        });
        ASSERT_TRUE(evaluated) << "the script did not run in the loader";
        EXPECT_EQ(evaluated->body.value("text", ""), p.text);
    }
    EXPECT_TRUE(reports_of("breach").empty());
    // The echoes carry the payload's name at the top of their body, and both rows with lone
    // surrogates have `surrogate` in theirs. The final `payload-results` report keeps its names
    // inside `results` and is not caught by this.
    for (const Report& r : m_server->reports()) {
        // `value` throws on a body that is not an object, so such a report is given an empty name
        // and passes the check.
        const std::string name = r.body.is_object() ? r.body.value("name", "") : "";
        EXPECT_FALSE(contains(name, "surrogate")) << "a payload with a lone surrogate arrived: "
                                                  << r.body;
    }
    expect_no_page_errors();
    std::cout << "payloads: " << tried << " carried or refused, " << lone_let_through
              << " with lone surrogates let through\n";
}

}  // namespace
}  // namespace e2e
