// The bridge modules as the player page uses them, each checked where its effect lands: on the
// X display, the session bus, the desktop's handlers and the stand-in's own log.
#include "support/client_test.h"
#include "support/desktop_clipboard.h"
#include "support/desktop_handlers.h"
#include "support/desktop_session.h"
#include "support/forward_proxy.h"
#include "support/notification_server.h"
#include "support/x_input.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace e2e {
namespace {

using nlohmann::json;

// What every stand-in player here starts with. The page says it is ready at the first probe;
// the loader then reloads it once more, so the test's own script runs only in the document
// after the one that said so, which nothing reloads. `settle` turns a call into {ok, value} or
// {ok, error}; `step(name)` reports that the page got there and waits until the test releases
// it; `inLoader` runs a script in the loader window, where `report` posts to the stand-in too.
constexpr const char* player_prelude = R"JS(
const finalDocument = sessionStorage.getItem('reported-ready') === '1';
window.RitlenPlayer = {
  isInitialized: () => { sessionStorage.setItem('reported-ready', '1'); return true; },
};
const settle = (promise) => Promise.resolve(promise).then(
  (value) => ({ok: true, value: value === undefined ? null : value}),
  (error) => ({ok: false, error: String(error)}));
const tick = () => new Promise((resolve) => setTimeout(resolve, 50));
const until = async (condition) => { while (!(await condition())) await tick(); };
const step = async (name) => {
  await report({kind: 'step', name});
  await until(async () => (await fetch('/go/' + name, {cache: 'no-store'})).ok);
};
const mainShown = () =>
  until(async () => (await settle(nativeBridge.window.current().isVisible())).value === true);
const inLoader = (script) => nativeBridge.invoke('evaluate_javascript', {
  windowLabel: 'loader',
  payload: '(() => { const report = (value) => fetch(' +
           JSON.stringify(location.origin + '/report') +
           ", {method: 'POST', body: JSON.stringify(value)});\n" + script + '\n})();',
});
)JS";

// The script with every @NAME@ replaced by the JSON text of its value.
std::string fill(std::string script, const std::map<std::string, json>& values) {
    // The value goes in as JSON text, quotes included, so scripts write @TEXT@ bare: the string
    // a"b arrives as the literal "a\"b". Names are handled in the map's sorted order, and a marker
    // inside a value already put in is filled too if its name comes later.
    for (const auto& [name, value] : values) {
        const std::string marker = "@" + name + "@";
        // After a replacement the search goes on from the start of the inserted text, not from
        // behind it. A value's JSON must therefore not hold its own marker, or the loop would not
        // end.
        for (size_t at = script.find(marker); at != std::string::npos; at = script.find(marker, at))
            script.replace(at, marker.size(), value.dump());
    }
    return script;
}

// Compares one settled call with the value it must resolve to. Calls that resolve with nothing are
// compared with null, since settle turns undefined into null. The ASSERT leaves only this helper,
// so the calling test goes on after a failure here.
void expect_answer(const json& result, const json& value) {
    ASSERT_TRUE(result.is_object()) << result;
    // A result without an "ok" field counts as not ok, so a malformed report cannot pass as an
    // answer.
    EXPECT_EQ(result.value("ok", false), true) << result;
    EXPECT_EQ(result.value("value", json()), value) << result;
}

// Compares one settled call with the exact text it must be refused with. The page sends
// String(error), which would put "Error: " in front for an Error object, so a match also shows
// that the rejection carried the bare text.
void expect_refusal(const json& result, const std::string& text) {
    ASSERT_TRUE(result.is_object()) << result;
    // The default is the opposite of the one in expect_answer: a result without "ok" reads as true
    // and fails here.
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result.value("error", ""), text) << result;
}

// Centring halves a difference that may be odd, and the two sides may round it differently: with
// 225 pixels to spare, 112 and 113 are both the middle.
bool near(int value, int expected) {
    return std::abs(value - expected) <= 1;
}

// Fixture for tests that run a script in the player page and compare two views of it: what the
// page reports back and what can be observed from outside. Where the outside view has to be taken
// at a certain moment, the page stops in step, the test waits with reached, looks, and lets the
// page go on with release.
class Modules : public ClientTest {
protected:
    // Serves a ready player page whose final document runs `script` in an async function.
    void serve_ready_player(const std::string& script) {
        // The script is wrapped so that anything it throws is posted as a page-error report. Both
        // report_of and reached look for that kind, so a broken script ends the wait with its
        // message instead of using up the deadline. A test's script can use await at its top level
        // because of the async function around it.
        serve_player(std::string(player_prelude) + "if (finalDocument) (async () => {\n" + script +
                     "\n})().catch((e) => report({kind: 'page-error', message: String(e)}));");
    }

    // The first report of this kind; a page error or the deadline fails the test instead.
    std::optional<json> report_of(const std::string& kind) {
        // The predicate takes either kind, so the wait ends at whichever of them is found and the
        // branches below tell them apart.
        auto found = m_server->wait_for_report(
            [&](const Report& r) {
                return report_kind(r) == kind || report_kind(r) == "page-error";
            },
            generous_deadline);
        // An empty result here means the deadline passed. The failure is recorded with
        // ADD_FAILURE, which does not leave the function, so callers must still check the optional
        // before using it.
        if (!found) {
            ADD_FAILURE() << "no report of kind " << kind;
            return std::nullopt;
        }
        if (report_kind(*found) == "page-error") {
            ADD_FAILURE() << "the page failed: " << found->body;
            return std::nullopt;
        }
        return found->body;
    }

    // Waits until the page reports that it got to `step`; a page error fails the test.
    bool reached(const std::string& step) {
        // Step reports share one kind and differ by name, so both are compared. Matching on the
        // kind alone would accept a step the page had passed earlier.
        auto found = m_server->wait_for_report(
            [&](const Report& r) {
                return (report_kind(r) == "step" && r.body.value("name", "") == step) ||
                       report_kind(r) == "page-error";
            },
            generous_deadline);
        // Both ways of failing are told apart in the message: the page error is printed whole, a
        // passed deadline as "no report".
        if (!found || report_kind(*found) == "page-error") {
            ADD_FAILURE() << "the page did not get to " << step << ": "
                          << (found ? found->body.dump() : "no report");
            return false;
        }
        return true;
    }

    void release(const std::string& step) {
        // The page's step function polls this address every 50 ms until it gets a successful
        // answer, so creating the page is the signal. It stays there afterwards, which means a
        // step name can hold the page back only once in a test.
        m_server->set_page(build_paths().service_host, "/go/" + step, {.body = "go"});
    }

    // A mapped window of the client that is neither the loader nor the player window.
    std::optional<WindowState>
    other_window(const std::function<bool(const WindowState&)>& matches) {
        // Unmapped windows do not count, so this also waits for a window that exists but is not
        // shown yet. The caller's predicate runs last, on windows that have passed the other
        // checks.
        return wait_for_window([&](const WindowState& w) {
            return w.mapped && !is_loader(w) && !is_player(w) && matches(w);
        });
    }

    std::optional<WindowState> state_of(XWindowId id) { return window_state(*m_x, id); }

    std::set<XWindowId> client_window_ids() {
        std::set<XWindowId> ids;
        // Hidden windows are not filtered out here. Tests compare the set before and after an
        // action, where a new id means a new window.
        for (const WindowState& w : client_window_states())
            ids.insert(w.id);
        return ids;
    }
};

// Checks the clipboard in both directions with a second party each time. Reading back through the
// bridge alone would also succeed if the text never left the client, so the desktop's clipboard is
// read from outside and then taken over by another program.
TEST_F(Modules, clipboard_text_reaches_the_desktop_clipboard_and_comes_back) {
    RITMO_SKIP_ON_WAYLAND(no_desktop_clipboard_on_wayland);
    // The text mixes Cyrillic, typographic quotes, a line break, a tab, both plain quote
    // characters and an emoji outside the 16-bit range, so a fault in escaping or in converting
    // between UTF-8 and UTF-16 changes it.
    const std::string text = "Ритмолента — «плейлист» №1\n\ttabs, 'quotes' \"and\" 🎵";
    const std::string from_outside = "put there by another program: ünïcode ✓";
    serve_ready_player(fill(R"JS(
await mainShown();
const empty = await settle(nativeBridge.clipboard.readText());
const written = await settle(nativeBridge.clipboard.writeText(@TEXT@));
const readBack = await settle(nativeBridge.clipboard.readText());
await report({kind: 'clipboard', empty, written, readBack});
await step('outside');
report({kind: 'clipboard-outside', read: await settle(nativeBridge.clipboard.readText())});
)JS",
                            {{"TEXT", text}}));
    start_client();

    auto first = report_of("clipboard");
    ASSERT_TRUE(first);
    // A fresh display: nobody owns the clipboard before the page writes.
    expect_answer((*first)["empty"], nullptr);
    // The write resolves with nothing, which arrives as null.
    expect_answer((*first)["written"], nullptr);
    expect_answer((*first)["readBack"], text);
    auto desktop = read_desktop_clipboard(client_environment(m_env));
    EXPECT_TRUE(desktop.ok() && desktop.value() == text)
        << "the desktop clipboard does not hold the page's text: "
        << (desktop.ok() ? desktop.value() : desktop.message());

    // Another program takes the clipboard; the page reads what that program put there.
    auto other_program = offer_desktop_clipboard(client_environment(m_env), from_outside);
    // The offer is held in a variable until the test ends. On X the owner of the clipboard hands
    // out its content only when asked, so it has to be still there when the page reads.
    ASSERT_TRUE(other_program) << other_program.message();
    // The page waits at this step until the other program owns the clipboard. Released any
    // earlier, it could read back its own text.
    ASSERT_TRUE(reached("outside"));
    release("outside");
    auto second = report_of("clipboard-outside");
    ASSERT_TRUE(second);
    expect_answer((*second)["read"], from_outside);
}

// Asks each window for its theme through the bridge and then looks at the property its frame is
// drawn by, since the answer alone would not show that the theme had been applied.
TEST_F(Modules, a_window_created_dark_or_light_reports_that_theme_and_its_frame_is_drawn_so) {
    // The new windows need a page of their own to load. Loading the player page there would run
    // the test's script again.
    m_server->set_page(build_paths().service_host, "/extra/",
                       {.body = "<!DOCTYPE html><title>extra</title><p>extra window</p>"});
    // Joining null to the label gives 'theme-null', the window without a theme. Each window is
    // titled with its label, by which the second half of the test finds it on the display.
    serve_ready_player(R"JS(
await mainShown();
const themes = {};
for (const theme of ['dark', 'light', null]) {
  const label = 'theme-' + theme;
  await settle(nativeBridge.call('window', 'create', {options: {label, theme, title: label,
                                                                url: location.origin + '/extra/'}}));
  themes[label] = await settle(nativeBridge.window.get(label).theme());
}
themes.main = await settle(nativeBridge.window.current().theme());
report({kind: 'themes', themes});
)JS");
    // All three windows are left open by the page, so they can still be examined after the report
    // has come.
    start_client();
    auto answers = report_of("themes");
    ASSERT_TRUE(answers);
    const json& themes = (*answers)["themes"];
    expect_answer(themes["theme-dark"], "dark");
    expect_answer(themes["theme-light"], "light");
    // Without a theme of its own a window follows the desktop, which here prefers light.
    expect_answer(themes["theme-null"], "light");
    expect_answer(themes["main"], "light");

    for (const char* title : {"theme-dark", "theme-light", "theme-null"}) {
        SCOPED_TRACE(title);
        auto window = other_window([&](const WindowState& w) { return w.title == title; });
        ASSERT_TRUE(window);
        // The variant is an X property; on Wayland the toolkit draws the frame itself and
        // tells the compositor nothing of it.
        if (wayland_run())
            continue;
        // A missing property and an empty one are treated alike below: both mean the standard
        // variant, which is expected for the light window and for the one that follows the
        // desktop.
        const auto variant = text_property(*m_x, window->id, "_GTK_THEME_VARIANT");
        // GTK writes an empty variant for the standard one.
        EXPECT_EQ(variant.value_or(""), std::string(title) == "theme-dark" ? "dark" : "");
    }
}

// Sends an event from the player window to a listener in the loader window, then tries names that
// must be refused. The order matters: an event sent before the listener is registered would be
// lost, so the page emits only after the loader has reported that it listens.
TEST_F(Modules, events_reach_other_windows_with_the_senders_label_and_bad_names_are_refused) {
    // Letters of another script and every allowed mark.
    const std::string name = "плеер:ping-1/ok_2";
    // Null, a boolean, a nested list and non-ASCII text are included so that the payload shows
    // whether JSON survives the trip between windows with its types intact.
    const json payload = {{"n", 1}, {"text", "привет"}, {"list", {1, nullptr, true}}};
    // The name is placed inside a template literal that is itself sent on as a script, so it must
    // hold no backslash, backtick or dollar brace. The listener's callback reports from the
    // loader, which has its own report function there.
    serve_ready_player(fill(R"JS(
await mainShown();
await inLoader(`nativeBridge.event.listen(@NAME@, (e) =>
    report({kind: 'heard', event: e.event, windowLabel: e.windowLabel, payload: e.payload}))
  .then(() => report({kind: 'listening'}), (e) => report({kind: 'listening', error: String(e)}));`);
await step('emit');
const sent = await settle(nativeBridge.event.emit(@NAME@, @PAYLOAD@));
const emptyName = await settle(nativeBridge.event.emit('', 1));
const refused = {};
for (const bad of ['two words', 'dotted.name', 'semi;colon', 'emoji🎵'])
  refused[bad] = {emit: await settle(nativeBridge.event.emit(bad, 1)),
                  listen: await settle(nativeBridge.event.listen(bad, () => {}))};
report({kind: 'emitted', sent, emptyName, refused});
)JS",
                            {{"NAME", name}, {"PAYLOAD", payload}}));
    start_client();

    auto listening = report_of("listening");
    ASSERT_TRUE(listening);
    // The loader script reports under the same kind whether listening worked or not, so the error
    // field has to be ruled out before the event is sent.
    ASSERT_FALSE(listening->contains("error")) << *listening;
    ASSERT_TRUE(reached("emit"));
    release("emit");

    auto emitted = report_of("emitted");
    ASSERT_TRUE(emitted);
    expect_answer((*emitted)["sent"], nullptr);
    // The rule is about the characters a name holds, and an empty one holds none it forbids.
    expect_answer((*emitted)["emptyName"], nullptr);
    const std::string refusal =
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    // The loop below would pass without checking anything if the object were empty, so the number
    // of names is asserted first.
    ASSERT_EQ((*emitted)["refused"].size(), 4u);
    // Emitting and listening must refuse with the same text, each name under both operations.
    for (const auto& [bad, results] : (*emitted)["refused"].items()) {
        SCOPED_TRACE("event name \"" + bad + "\"");
        expect_refusal(results["emit"], refusal);
        expect_refusal(results["listen"], refusal);
    }

    // This report comes from the loader window, independently of the emitting page's reports, so
    // it is waited for separately.
    auto heard = report_of("heard");
    ASSERT_TRUE(heard);
    EXPECT_EQ((*heard)["event"], name);
    // The listener runs in the window labelled loader, so "main" here can only be the sender's
    // label.
    EXPECT_EQ((*heard)["windowLabel"], "main");
    EXPECT_EQ((*heard)["payload"], payload);
}

// Creates a window from nothing but a label and an address, and checks the defaults twice: as the
// bridge's queries answer them and as the display shows them.
TEST_F(Modules, window_made_from_a_label_and_an_address_is_800_by_600_shown_and_resizable) {
    m_server->set_page(build_paths().service_host, "/extra/",
                       {.body = "<!DOCTYPE html><title>extra</title><p>extra window</p>"});
    // The page stops right after creating the window, so the test sees it on the display before
    // any query is made.
    serve_ready_player(R"JS(
await mainShown();
const created = await settle(nativeBridge.call('window', 'create',
                                               {options: {label: 'extra', url: location.origin + '/extra/'}}));
await step('created');
const extra = nativeBridge.window.get('extra');
const queries = {};
for (const name of ['innerSize', 'title', 'isVisible', 'isResizable', 'isDecorated',
                    'isMaximizable', 'isMinimizable', 'isClosable', 'isFullscreen', 'isMaximized'])
  queries[name] = await settle(extra[name]());
report({kind: 'extra', created, queries});
)JS");
    start_client();
    ASSERT_TRUE(reached("created"));
    // Any window will do, as this page creates just one.
    auto extra = other_window([](const WindowState&) { return true; });
    ASSERT_TRUE(extra) << "no new window was shown";
    release("created");

    auto answers = report_of("extra");
    ASSERT_TRUE(answers);
    expect_answer((*answers)["created"], nullptr);
    const json& q = (*answers)["queries"];
    if (!page_loses_title_bar()) {
        expect_answer(q["innerSize"], {{"width", 800}, {"height", 600}});
    }
    // No title was given, so none is assumed here: the answer must agree with what the display
    // shows.
    expect_answer(q["title"], extra->title);
    for (const char* yes : {"isVisible", "isResizable", "isDecorated", "isMaximizable",
                            "isMinimizable", "isClosable"}) {
        SCOPED_TRACE(yes);
        expect_answer(q[yes], true);
    }
    for (const char* no : {"isFullscreen", "isMaximized"}) {
        SCOPED_TRACE(no);
        expect_answer(q[no], false);
    }

    // From outside: the page's 800 x 600 with the menu bar on top, free to resize, and left
    // where it was made rather than centred.
    EXPECT_EQ(extra->size.width, 800);
    EXPECT_GE(extra->size.height, 600);
    // A window that cannot be resized announces the same smallest and largest size. Having just
    // one of the limits, or two different ones, leaves it resizable.
    EXPECT_FALSE(extra->min_size && extra->max_size && *extra->min_size == *extra->max_size)
        << "the window has a fixed size";
    Size screen = m_x->screen_size();
    // Both axes have to match before the window counts as centred. On a display 1280 pixels wide,
    // the centred x would be (1280 - 800) / 2 = 240.
    EXPECT_FALSE(near(extra->x, (screen.width - extra->size.width) / 2) &&
                 near(extra->y, (screen.height - extra->size.height) / 2))
        << "the window was centred";
}

// Changes one window step by step from another. After each change the page waits while the test
// looks at the display, so states that the next call would undo, such as the hidden window, are
// seen. The answers of all the calls are checked together at the end.
TEST_F(Modules, windows_are_changed_by_label_and_the_changes_show_on_the_display) {
    // A relative address is served from the client's own origin; this one is not in its table,
    // which makes no difference to the window.
    serve_ready_player(R"JS(
await mainShown();
const tool = nativeBridge.window.get('tool');
const results = {};
results.create = await settle(nativeBridge.call('window', 'create',
                                                {options: {label: 'tool', url: 'nothing-here.html', title: 'tool'}}));
await step('created');
results.setTitle = await settle(tool.setTitle('Инструменты'));
results.setSize = await settle(tool.setSize({width: 640, height: 480}));
results.center = await settle(tool.center());
await step('changed');
results.title = await settle(tool.title());
results.innerSize = await settle(tool.innerSize());
results.hide = await settle(tool.hide());
results.hiddenVisible = await settle(tool.isVisible());
await step('hidden');
results.show = await settle(tool.show());
results.shownVisible = await settle(tool.isVisible());
await step('shown');
results.close = await settle(tool.close());
await step('closed');
results.afterClose = await settle(tool.title());
report({kind: 'changed', results});
)JS");
    start_client();

    ASSERT_TRUE(reached("created"));
    auto tool = other_window([](const WindowState& w) { return w.title == "tool"; });
    ASSERT_TRUE(tool);
    // The id is kept because the title is about to change and the window could no longer be found
    // by it.
    const XWindowId id = tool->id;
    // A new window's page is 600 high, so what the window has beyond that is its menu bar. With a
    // window 626 high the bar is 26, and after the change to 640 x 480 the window must be 640 x
    // 506.
    const int menu_bar = tool->size.height - 600;
    release("created");

    // A Wayland compositor places windows where it chooses.
    ASSERT_TRUE(reached("changed"));
    Size screen = m_x->screen_size();
    // The state is polled because the call's answer may reach the test before the window manager
    // has carried out the change. All three changes have to show in the same reading, which also
    // lets the centre be computed from the new size.
    EXPECT_TRUE(wait_until([&] {
        auto now = state_of(id);
        return now && now->title == "Инструменты" &&
               (page_loses_title_bar() || now->size == Size{640, 480 + menu_bar}) &&
               (wayland_run() || (near(now->x, (screen.width - now->size.width) / 2) &&
                                  near(now->y, (screen.height - now->size.height) / 2)));
    })) << "the window was not retitled, resized to 640 x 480 and centred on the display: "
        << (state_of(id) ? state_of(id)->size : Size{}) << ", menu bar " << menu_bar;
    release("changed");

    ASSERT_TRUE(reached("hidden"));
    // Hiding must unmap the window and keep it: a window that no longer exists does not satisfy
    // this.
    EXPECT_TRUE(wait_until([&] {
        auto now = state_of(id);
        return now && !now->mapped;
    })) << "the hidden window is still mapped";
    release("hidden");

    ASSERT_TRUE(reached("shown"));
    // The same id is looked up again, so a newly made window in place of the hidden one would not
    // pass.
    EXPECT_TRUE(wait_until([&] {
        auto now = state_of(id);
        return now && now->mapped;
    })) << "the window did not come back";
    release("shown");

    ASSERT_TRUE(reached("closed"));
    // Closing differs from hiding: here the window itself has to go, not merely be unmapped.
    EXPECT_TRUE(wait_until([&] { return window_gone(*m_x, id); }))
        << "the closed window still exists";
    release("closed");

    auto changed = report_of("changed");
    ASSERT_TRUE(changed);
    const json& r = (*changed)["results"];
    // Each of these calls resolves with nothing. The queries, which do have values, are compared
    // below.
    for (const char* change :
         {"create", "setTitle", "setSize", "center", "hide", "show", "close"}) {
        SCOPED_TRACE(change);
        expect_answer(r[change], nullptr);
    }
    expect_answer(r["title"], "Инструменты");
    if (!page_loses_title_bar()) {
        expect_answer(r["innerSize"], {{"width", 640}, {"height", 480}});
    }
    expect_answer(r["hiddenVisible"], false);
    expect_answer(r["shownVisible"], true);
    // A closed window's label is answered like one that never existed, with the same text that
    // refused_window_calls_change_nothing expects for an unknown label.
    expect_refusal(r["afterClose"], "webview not found: invalid label or it was closed");
    // The player's own window was left alone throughout.
    EXPECT_TRUE(wait_for_shown_player()) << "the player window was never shown";
}

// Creates one window per case and compares the size hints and the position on the display. A
// minimum, a maximum or a position given by one field alone must have no effect at all, which is
// shown by comparing with a window that was given none.
TEST_F(Modules, size_limits_and_positions_need_both_of_their_fields) {
    RITMO_SKIP_ON_WAYLAND("the compositor keeps a window's size limits to itself and places "
                          "windows where it chooses");
    // An empty optional does not mean that nothing is checked: it means that the window must match
    // the plain one in that respect.
    struct Case {
        const char* label;
        const char* options; // JSON
        std::optional<Size> min_inner;
        std::optional<Size> max_inner;
        std::optional<std::pair<int, int>> position;
    };
    // `plain` gives none of them; every case with only one field of a pair must look like it.
    const Case cases[] = {
        {"plain", "{}", {}, {}, {}},
        {"min-width", R"({"minWidth": 500})", {}, {}, {}},
        {"min-height", R"({"minHeight": 400})", {}, {}, {}},
        {"min-both", R"({"minWidth": 500, "minHeight": 400})", Size{500, 400}, {}, {}},
        {"max-width", R"({"maxWidth": 900})", {}, {}, {}},
        {"max-both", R"({"maxWidth": 900, "maxHeight": 700})", {}, Size{900, 700}, {}},
        {"x-only", R"({"x": 300})", {}, {}, {}},
        {"x-and-y", R"({"x": 300, "y": 200})", {}, {}, std::pair{300, 200}},
    };
    // The options are keyed by label and handed to the page as one object. The keys are kept
    // sorted, so the windows are created in alphabetical order and not in that of the table; the
    // checks below do not depend on it.
    json options = json::object();
    for (const Case& c : cases)
        options[c.label] = json::parse(c.options);
    // Each window is titled with its label, so the test can find it on the display.
    serve_ready_player(fill(R"JS(
await mainShown();
const created = {};
for (const [label, options] of Object.entries(@OPTIONS@))
  created[label] = await settle(nativeBridge.call('window', 'create', {
    options: Object.assign({label, title: label, url: 'nothing-here.html'}, options)}));
report({kind: 'created', created});
)JS",
                            {{"OPTIONS", options}}));
    start_client();

    auto created = report_of("created");
    ASSERT_TRUE(created);
    std::map<std::string, WindowState> windows;
    // The first pass only collects the windows. The comparison needs the plain one, and doing it
    // in a second pass keeps it independent of the table's order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expect_answer((*created)["created"][c.label], nullptr);
        auto window = other_window([&](const WindowState& w) { return w.title == c.label; });
        ASSERT_TRUE(window) << c.label << " was not shown";
        windows[c.label] = *window;
    }

    // The reference for the cases without an effect. Its own values are not fixed here, as the
    // toolkit and the window manager have a say in them.
    const WindowState& plain = windows["plain"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const WindowState& w = windows[c.label];
        // The default 800 x 600 lies within the limits tried here, so no window is made larger or
        // smaller by them and the excess over 600 is still the menu bar alone. With a bar of 25,
        // the minimum of 500 x 400 must show as 500 x 425.
        const int menu_bar = w.size.height - 600;
        if (c.min_inner)
            EXPECT_EQ(w.min_size, (Size{c.min_inner->width, c.min_inner->height + menu_bar}));
        else
            EXPECT_EQ(w.min_size, plain.min_size);
        // The limits are given for the page, while the hints on the display are for the whole
        // window, so the menu bar is added to the maximum as well.
        if (c.max_inner)
            EXPECT_EQ(w.max_size, (Size{c.max_inner->width, c.max_inner->height + menu_bar}));
        else
            EXPECT_EQ(w.max_size, plain.max_size);
        // An x without a y must leave the window exactly where the plain one was put, not shift it
        // along one axis.
        if (c.position)
            EXPECT_EQ(std::pair(w.x, w.y), *c.position);
        else
            EXPECT_EQ(std::pair(w.x, w.y), std::pair(plain.x, plain.y));
    }
}

// Goes through nativeBridge.call to reach operations by name, including some that are refused. A
// refusal has to be more than an error text, so the test also looks at whether the windows are
// still the same.
TEST_F(Modules, refused_window_calls_change_nothing) {
    // The local name window hides the browser's global one within this script, so the page's own
    // location and nativeBridge are used without that prefix.
    serve_ready_player(R"JS(
await mainShown();
const window = (op, args) => settle(nativeBridge.call('window', op, args));
report({kind: 'refused', results: {
  secondMain: await window('create', {options: {label: 'main', url: location.href}}),
  queryUnknown: await window('query', {label: 'nope', query: 'title'}),
  changeUnknown: await window('change', {label: 'nope', change: 'show'}),
  print: await window('change', {change: 'print'}),
  startDragging: await window('change', {label: 'main', change: 'startDragging'}),
  setCursorGrab: await window('change', {change: 'setCursorGrab', value: true}),
  misspelt: await window('change', {change: 'setTitel', value: 'x'}),
  title: await nativeBridge.window.current().title(),
}});
)JS");
    start_client();

    auto refused = report_of("refused");
    ASSERT_TRUE(refused);
    const json& r = (*refused)["results"];
    const std::string not_found = "webview not found: invalid label or it was closed";
    // The label main belongs to the player window, so creating a second one must be refused and
    // must not replace the first.
    expect_refusal(r["secondMain"], "a window with label `main` already exists");
    expect_refusal(r["queryUnknown"], not_found);
    expect_refusal(r["changeUnknown"], not_found);
    // The next three name known changes that are not permitted, and the refusal names the
    // operation. Whether a label was passed makes no difference to the text.
    expect_refusal(r["print"], "'window > print' is not in the permission table.");
    expect_refusal(r["startDragging"], "'window > startDragging' is not in the permission table.");
    expect_refusal(r["setCursorGrab"], "'window > setCursorGrab' is not in the permission table.");
    // A change with an unknown name is refused with the module's name only.
    expect_refusal(r["misspelt"], "'window' is not in the permission table.");

    // The page is still the player in its one window, which kept its title.
    EXPECT_EQ(r["title"], player_title());
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was never shown";
    // Hidden windows are looked at too. Besides the player window, only one that bears the
    // product's name as its title is accepted.
    for (const WindowState& w : client_window_states())
        EXPECT_TRUE(w.id == player->id || w.title == product_name)
            << "an unexpected window \"" << w.title << "\"";
}

TEST_F(Modules, http_requests_within_the_scope_are_sent_and_the_rest_are_refused_unsent) {
    const std::string& host = build_paths().service_host;
    m_server->set_page(host, "/api/echo/",
                       {.content_type = "application/json", .body = R"({"served":"echo"})"});
    // A status other than 200 is used here and for the upload, so a status that was assumed rather
    // than passed on would be noticed.
    m_server->set_page(
        host, "/api/plain/",
        {.content_type = "text/plain; charset=utf-8", .body = "plain ✓", .status = 202});
    m_server->set_page(host, "/api/upload/",
                       {.content_type = "text/plain", .body = "stored", .status = 201});
    // The page exists so that a request which should have been refused would succeed and be seen,
    // instead of failing for want of a page.
    m_server->set_page(host, "/api/Data.json", {.body = "must not be asked for"});
    // The length is given because the body begins with a zero byte, where a plain C string would
    // end. The literal is split before the A, as the letter would otherwise be read as part of the
    // hexadecimal escape.
    m_server->set_page(host, "/api/bytes/",
                       {.content_type = "application/octet-stream",
                        .body = std::string("\x00\x01\x7f\x80\xff" "A", 6)});
    // The bytes answer is turned into a plain array before it is reported, because JSON would
    // write a typed array as an object with numbered keys. The last request uses a number far from
    // the one handed out, which stands for no client.
    serve_ready_player(R"JS(
await mainShown();
const client = await nativeBridge.http.createClient({});
const send = (options) => settle(nativeBridge.http.request(client, options));
const host = location.host;
const upload = (file) => send({method: 'POST', url: `https://${host}/api/upload/`,
                               body: {type: 'Form', payload: {file: {type: 'File', file, fileName: 'a.txt'}}}});
report({kind: 'http', results: {
  https: await send({url: `https://${host}/api/echo/`, responseType: 1}),
  http: await send({url: `http://${host}/api/plain/?page=2/`}),
  bytes: await send({url: `https://${host}/api/bytes/`, responseType: 3})
    .then((r) => r.ok ? {ok: true, value: {...r.value, data: Array.from(r.value.data)}} : r),
  named: await send({url: `HTTPS://${host.toUpperCase()}/api/Data.json`}),
  filePath: await upload('/etc/hostname'),
  fileBytes: await upload([104, 105]),
  noClient: await settle(nativeBridge.http.request(client + 1000, {url: `https://${host}/api/echo/`})),
}});
)JS");
    start_client();

    auto http = report_of("http");
    ASSERT_TRUE(http);
    const json& r = (*http)["results"];
    ASSERT_EQ(r["https"].value("ok", false), true) << r["https"];
    const json& https = r["https"]["value"];
    EXPECT_EQ(https["url"], "https://" + host + "/api/echo/");
    EXPECT_EQ(https["status"], 200);
    EXPECT_EQ(https["ok"], true);
    EXPECT_EQ(https["headers"].value("content-type", ""), "application/json") << https["headers"];
    EXPECT_EQ(https["headers"].value("server", ""), "stand-in") << https["headers"];
    EXPECT_EQ(https["data"], json({{"served", "echo"}}));

    ASSERT_EQ(r["http"].value("ok", false), true) << r["http"];
    const json& plain = r["http"]["value"];
    // The query has to come back as it was written, with its slash at the end.
    EXPECT_EQ(plain["url"], "http://" + host + "/api/plain/?page=2/");
    EXPECT_EQ(plain["status"], 202);
    EXPECT_EQ(plain["data"], "plain ✓");

    ASSERT_EQ(r["bytes"].value("ok", false), true) << r["bytes"];
    // The values above 127 would come out changed if the body had been treated as text anywhere on
    // the way; 65 is the A at the end.
    EXPECT_EQ(r["bytes"]["value"]["data"], json({0, 1, 127, 128, 255, 65}));

    // The refusal shows the address after parsing: the scheme and the host are in lower case,
    // while the path keeps its capital D.
    expect_refusal(r["named"],
                   "url not allowed on the configured scope: https://" + host + "/api/Data.json");
    // A file named by its path is refused, while the same form with the bytes themselves is sent.
    // The page thus cannot have the client read this file for it.
    expect_refusal(r["filePath"], "path not allowed on the configured scope: /etc/hostname");
    ASSERT_EQ(r["fileBytes"].value("ok", false), true) << r["fileBytes"];
    EXPECT_EQ(r["fileBytes"]["value"]["status"], 201);
    expect_refusal(r["noClient"], "http client dropped or not initialized");

    // What reached the stand-in: both admitted reads, one upload (the one with bytes), and
    // nothing for the refused address.
    int echo = 0, plain_reads = 0, uploads = 0;
    // Each comparison adds 0 or 1. The request with the unknown client asks for the echo page too,
    // so a count of exactly 1 also shows that it was not sent.
    for (const Request& request : m_server->requests()) {
        EXPECT_NE(request.path, "/api/Data.json");
        echo += request.path == "/api/echo/" && request.scheme == "https";
        plain_reads += request.path == "/api/plain/" && request.scheme == "http";
        uploads += request.path == "/api/upload/" && request.method == "POST";
    }
    EXPECT_EQ(echo, 1);
    EXPECT_EQ(plain_reads, 1);
    EXPECT_EQ(uploads, 1);
}

// Checks binary answers for content, for the type the page receives and for the size limit. The
// sizes run from an empty body through 512 bytes to exactly the limit, and then one byte beyond
// it.
TEST_F(Modules, http_bodies_asked_for_as_bytes_reach_the_page_as_uint8arrays_exactly) {
    const std::string& host = build_paths().service_host;
    // All 256 byte values, twice over, so each also occurs in the middle of the body and not only
    // near an end.
    std::string every_value;
    for (int round = 0; round < 2; ++round)
        for (int byte = 0; byte < 256; ++byte)
            every_value += static_cast<char>(byte);
    // A body at the limit of 64 MiB, in a pattern the page checks byte for byte, and one byte
    // more, which is refused.
    const std::size_t limit = std::size_t{64} << 20;
    // Within a block of 256 the factor 7 gives each value once, and i / 256 shifts the next block
    // by one, so a lost or swapped block shows. Byte 255 is 1785 & 0xff = 249, and byte 256 is
    // (1792 + 1) & 0xff = 1. The page repeats the formula, so both have to be changed together.
    std::string at_limit(limit, '\0');
    for (std::size_t i = 0; i < limit; ++i)
        at_limit[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    m_server->set_page(host, "/api/every/",
                       {.content_type = "application/octet-stream", .body = every_value});
    // No body is set, so this is the case of an answer with a length of zero, which must still
    // give an array and not null.
    m_server->set_page(host, "/api/empty/", {.content_type = "application/octet-stream"});
    m_server->set_page(host, "/api/limit/",
                       {.content_type = "application/octet-stream", .body = at_limit});
    m_server->set_page(host, "/api/beyond/",
                       {.content_type = "application/octet-stream", .body = at_limit + "x"});
    m_server->set_page(host, "/api/text/", {.content_type = "text/plain", .body = "still text"});
    // The content of every is copied before its first byte is overwritten, so the comparison sees
    // what was received. The large body is checked in the page and only the number of wrong bytes
    // is reported, which keeps 64 MiB of numbers out of the report.
    serve_ready_player(R"JS(
await mainShown();
const client = await nativeBridge.http.createClient({});
const get = (path, responseType = 3) => nativeBridge.http.request(
  client, {url: `https://${location.host}/api/${path}/`, responseType});
const shape = (data) => ({
  kind: Object.prototype.toString.call(data), length: data.length, offset: data.byteOffset,
  ownBuffer: data.buffer instanceof ArrayBuffer && data.buffer.byteLength === data.length,
});
const every = await get('every');
const everyData = Array.from(every.data);
// The page's array is its own to write into, as one from fetch's arrayBuffer() is.
every.data[0] = 0xa5;
const empty = await get('empty');
const limit = await get('limit');
let wrong = 0;
for (let i = 0; i < limit.data.length; i++)
  if (limit.data[i] !== ((i * 7 + Math.floor(i / 256)) & 0xff)) wrong++;
report({kind: 'bytes', results: {
  every: {...shape(every.data), data: everyData, written: every.data[0], status: every.status},
  empty: shape(empty.data),
  limit: {...shape(limit.data), wrong},
  beyond: await settle(get('beyond')),
  text: (await get('text', 2)).data,
  viaCall: shape((await nativeBridge.call('http', 'request', {client, options: {
    url: `https://${location.host}/api/every/`, responseType: 3}})).data),
}});
)JS");
    start_client();

    auto bytes = report_of("bytes");
    ASSERT_TRUE(bytes);
    const json& r = (*bytes)["results"];
    // What the arrays have in common, whatever their length: a real Uint8Array that starts at the
    // beginning of its buffer and fills it, so the page gets no view into something larger.
    const json typed = {{"kind", "[object Uint8Array]"}, {"offset", 0}, {"ownBuffer", true}};
    json every_expected = json::array();
    // The loop variable is unsigned because a plain char may be signed, and then 255 would be
    // expected as -1.
    for (unsigned char byte : every_value)
        every_expected.push_back(byte);
    EXPECT_EQ(r["every"]["data"], every_expected);
    // The first byte was 0, so reading 0xa5 back shows that the array could be written to.
    EXPECT_EQ(r["every"]["written"], 0xa5);
    EXPECT_EQ(r["every"]["status"], 200);
    // The first pair spells out its type, from which the type of the list is deduced; the others
    // can then be bare braces. viaCall has to give the same as the wrapper, so both ways of making
    // the request are covered.
    for (const auto& [name, length] :
         {std::pair<const char*, std::size_t>{"every", every_value.size()}, {"empty", 0},
          {"limit", limit}, {"viaCall", every_value.size()}}) {
        SCOPED_TRACE(name);
        for (const auto& [key, value] : typed.items())
            EXPECT_EQ(r[name][key], value) << r[name];
        EXPECT_EQ(r[name]["length"], length) << r[name];
    }
    EXPECT_EQ(r["limit"]["wrong"], 0);
    // One byte over the limit refuses the whole answer; the page does not get a shortened body.
    expect_refusal(r["beyond"], "response body exceeds 64 MiB");
    EXPECT_EQ(r["text"], "still text");
}

TEST_F(Modules, http_requests_and_the_pages_own_fetches_go_through_the_desktops_proxy) {
    // A desktop session gives its proxy to the programs it starts as these variables, which
    // GLib's proxy resolver reads here (through libproxy) as it does for the web views.
    ForwardProxy proxy;
    const std::string& host = service_host();
    // The module's request goes to a host of its own. A tunnel names only the host and port, so on
    // the player page's host it could not be told from the page's own tunnel.
    m_server->set_page("sub." + host, "/api/module/",
                       {.content_type = "application/json", .body = R"({"via":"module"})"});
    m_server->set_page(host, "/api/plain/", {.content_type = "text/plain", .body = "plain"});
    // This host differs from the page's, so the fetch needs a new tunnel that neither the page nor
    // the module would open.
    m_server->set_page("evil.example", "/api/fetched/", {.body = "fetched"});
    serve_ready_player(R"JS(
await mainShown();
const client = await nativeBridge.http.createClient({});
const send = (options) => settle(nativeBridge.http.request(client, options));
const fetched = await settle(
  fetch('https://evil.example/api/fetched/', {mode: 'no-cors', cache: 'no-store'}).then(() => true));
report({kind: 'proxied', results: {
  tls: await send({url: `https://sub.${location.host}/api/module/`, responseType: 1}),
  plain: await send({url: `http://${location.host}/api/plain/`}),
  fetched,
}});
)JS");
    // The variables are added to the usual test environment, which the client still needs for its
    // display and session.
    auto environment = client_environment(m_env);
    environment["http_proxy"] = proxy.address();
    environment["https_proxy"] = proxy.address();
    start_client({}, environment);

    auto proxied = report_of("proxied");
    ASSERT_TRUE(proxied);
    const json& r = (*proxied)["results"];
    ASSERT_EQ(r["tls"].value("ok", false), true) << r["tls"];
    EXPECT_EQ(r["tls"]["value"]["data"], json({{"via", "module"}}));
    ASSERT_EQ(r["plain"].value("ok", false), true) << r["plain"];
    EXPECT_EQ(r["plain"]["value"]["data"], "plain");
    EXPECT_EQ(r["fetched"].value("ok", false), true) << r["fetched"];

    // The module's https request went through a tunnel, verified with the same trusted
    // certificates as the pages; its plain one as an absolute-form request; the page's own
    // fetch and the player page itself through tunnels too.
    std::set<std::pair<std::string, std::string>> seen;
    // A set is used because neither the order nor the number of requests is fixed: a connection
    // may be opened more than once.
    for (const auto& request : proxy.requests())
        seen.emplace(request.method, request.target);
    for (const std::pair<std::string, std::string>& expected :
         {std::pair<std::string, std::string>{"CONNECT", "sub." + host + ":443"},
          {"GET", "http://" + host + "/api/plain/"},
          {"CONNECT", "evil.example:443"},
          {"CONNECT", host + ":443"}})
        EXPECT_TRUE(seen.contains(expected)) << expected.first << " " << expected.second;
    // Seen from the other end of the proxy: a tunnel that was opened but carried no request would
    // pass the check above and fail here.
    for (const char* path : {"/api/module/", "/api/plain/", "/api/fetched/"}) {
        const auto requests = m_server->requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [&](const Request& request) { return request.path == path; }))
            << path;
    }
}

// Sends one notification through the bridge and one through the web's Notification class, and
// checks that both arrive at the session's service with the same identity.
TEST_F(Modules, notifications_reach_the_session_notification_service) {
    // The service is started before the client, so it is already on the bus when the first
    // notification is sent.
    auto notifications = NotificationServer::start();
    ASSERT_TRUE(notifications.ok()) << notifications.message();
    NotificationServer& service = *notifications.value();
    serve_ready_player(R"JS(
await mainShown();
report({kind: 'notified', results: {
  requestPermission: await settle(nativeBridge.notification.requestPermission()),
  isPermissionGranted: await settle(nativeBridge.notification.isPermissionGranted()),
  notify: await settle(nativeBridge.notification.notify({title: 'Сейчас играет', body: 'Утренний плейлист'})),
}});
// The bridge asks for the permission as the page starts, and the property follows its answer.
await until(() => Notification.permission !== 'default');
const permission = Notification.permission;
new Notification('t', {body: 'from the web API'});
report({kind: 'web-notification', permission});
)JS");
    start_client();

    auto notified = report_of("notified");
    ASSERT_TRUE(notified);
    const json& r = (*notified)["results"];
    expect_answer(r["requestPermission"], "granted");
    expect_answer(r["isPermissionGranted"], true);
    expect_answer(r["notify"], nullptr);
    // The page sends this report only after the permission has left its default state. If that
    // never happens there is no report, and the wait ends at the deadline.
    auto web = report_of("web-notification");
    ASSERT_TRUE(web) << "Notification.permission never left \"default\"";
    EXPECT_EQ((*web)["permission"], "granted");

    const std::string identifier = "ru.ritmolenta.player";
    struct Expected {
        const char* summary;
        const char* body;
    };
    for (const Expected& expected :
         {Expected{"Сейчас играет", "Утренний плейлист"}, Expected{"t", "from the web API"}}) {
        SCOPED_TRACE(expected.summary);
        // Notifications are found by their summary, so the test does not depend on the order in
        // which the two arrive.
        auto shown = service.wait_for(
            [&](const ShownNotification& n) { return n.summary == expected.summary; },
            generous_deadline);
        ASSERT_TRUE(shown) << service.describe();
        EXPECT_EQ(shown->body, expected.body);
        // The desktop shows the product's name and icon, and finds its desktop entry: the
        // installed icon by name, or the embedded one as image data where none is installed.
        EXPECT_EQ(shown->app_name, product_name) << service.describe();
        EXPECT_EQ(shown->hints["desktop-entry"], identifier) << service.describe();
        // Either form of the icon is enough, as which one is used depends on what is installed on
        // the machine.
        EXPECT_TRUE(shown->app_icon == identifier || shown->hints.count("image-data"))
            << service.describe();
    }
}

// A click on the popup of the desktop's real notification daemon brings the player window back
// and reaches the page, as a click event and through onclick.
TEST_F(Modules, a_click_on_a_notification_brings_the_player_forward_and_reaches_the_page) {
    // The daemon is a program of the desktop that may not be there, so the test is skipped rather
    // than failed when it cannot be started.
    auto daemon = DesktopProcess::start_notification_daemon(m_env);
    if (!daemon)
        GTEST_SKIP() << daemon.message();
    // The handlers are attached before the window is hidden, so a click cannot come too early for
    // them. The body holds markup characters on purpose.
    serve_ready_player(R"JS(
await mainShown();
const shown = new Notification('Сейчас играет', {body: 'Утренний эфир <b>& «Смена»</b>'});
shown.addEventListener('click', () => report({kind: 'click-event'}));
shown.onclick = (e) => report({kind: 'clicked', type: e.type, target: e.target === shown});
await nativeBridge.window.current().hide();
report({kind: 'notified-and-hidden'});
)JS");
    start_client();
    ASSERT_TRUE(report_of("notified-and-hidden"));
    // The window has to be seen hidden first. Otherwise the last check could be met by the player
    // window as it was before the click.
    ASSERT_TRUE(wait_until([&] {
        auto windows = client_window_states();
        return std::none_of(windows.begin(), windows.end(),
                            [](const WindowState& w) { return is_player(w) && w.mapped; });
    })) << "the player window did not hide";
    std::optional<WindowState> popup;
    // The popup belongs to the daemon and not to the client, so it is looked up by the daemon's
    // process and not among the client's windows.
    ASSERT_TRUE(poll_until(
        [&] {
            auto popups = client_popups(*m_x, daemon.value()->process().pid());
            if (!popups.empty())
                popup = popups.front();
            return popup.has_value();
        },
        generous_deadline))
        << "notification-daemon showed no popup";
    screenshot("-popup");
    // The middle of the popup is clicked, away from its edges.
    ASSERT_TRUE(click(*m_x, popup->x + popup->size.width / 2, popup->y + popup->size.height / 2));

    // The order of the two reports is not checked: onclick and the added listener must each have
    // run once the click arrived.
    auto clicked = report_of("clicked");
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["type"], "click");
    // The event's target has to be the very object the page created, not a copy made for the
    // event.
    EXPECT_EQ((*clicked)["target"], true);
    EXPECT_TRUE(report_of("click-event"));
    EXPECT_TRUE(wait_for_shown_player()) << "the click did not bring the player window back";
}

// Answers two dialogs from the keyboard, one with each result. The page awaits the first answer
// before it asks again, so there is one dialog at a time.
TEST_F(Modules, question_dialog_is_modal_over_the_player_and_answers_the_key_pressed) {
    serve_ready_player(R"JS(
await mainShown();
report({kind: 'titled', answer: await settle(nativeBridge.dialog.ask('Question?', {title: 'T'}))});
report({kind: 'untitled', answer: await settle(nativeBridge.dialog.ask('Another question?'))});
)JS");
    start_client();
    // The player window's id is needed to recognise the dialog, which is looked for as a child of
    // this window.
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was never shown";

    struct Case {
        const char* report;
        std::string title;
        const char* key;
        bool answer;
    };
    // Without a title the dialog has the product's name.
    const Case cases[] = {{"titled", "T", "Return", true},
                          {"untitled", product_name, "Escape", false}};
    // Weston tells no window's parent, and its protocols have no modal state: there the dialog
    // is the other window shown with the dialog's title, the loader being hidden by then. Its
    // surface may have the id of a window gone before, as a client's ids are used again.
    std::set<XWindowId> earlier;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        auto dialog = wait_for_window([&](const WindowState& w) {
            if (wayland_run())
                return w.mapped && w.id != player->id && w.title == c.title;
            return w.mapped && !earlier.count(w.id) && transient_for(*m_x, w.id) == player->id;
        });
        ASSERT_TRUE(dialog) << "no dialog over the player window";
        // Remembering the id keeps the second round from taking the first dialog for the new one.
        earlier.insert(dialog->id);
        EXPECT_EQ(dialog->title, c.title);
        auto states = net_wm_state(*m_x, dialog->id);
        if (!wayland_run()) {
            EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end())
                << "the dialog is not modal";
        }

        // Keys go to the active window, so the dialog is made active first; the key could
        // otherwise end up in the player page.
        ASSERT_TRUE(activate_window(*m_x, dialog->id));
        ASSERT_TRUE(press_key(*m_x, c.key));
        auto answered = report_of(c.report);
        ASSERT_TRUE(answered);
        expect_answer((*answered)["answer"], c.answer);
        // The answer may reach the page before the dialog's window has gone, so its end is waited
        // for.
        EXPECT_TRUE(wait_until([&] { return window_gone(*m_x, dialog->id); }))
            << "the answered dialog stayed";
    }
}

class LinkOpening : public Modules {
protected:
    // A failed ASSERT in the base set-up leaves only that function, so it is asked for here before
    // the session's environment is used.
    void SetUp() override {
        Modules::SetUp();
        if (HasFatalFailure())
            return;
        // The handlers are set up in the home directory of the test's own session, so the user's
        // settings are left alone.
        auto handlers = DesktopHandlers::make(m_env.session["HOME"]);
        ASSERT_TRUE(handlers.ok()) << handlers.message();
        m_handlers.emplace(std::move(handlers).value());
    }

    void start_client_with_handlers() {
        start_client({}, m_handlers->environment_for(client_environment(m_env)));
    }

    // Optional because it can only be made once the session exists. It is filled in SetUp, so the
    // tests can use it without a check: they do not run after a fatal failure there.
    std::optional<DesktopHandlers> m_handlers;
};

// Clicks a real link with the pointer and checks that the address goes to the desktop's handler,
// while the page neither navigates nor opens a window.
TEST_F(LinkOpening, new_window_link_clicked_opens_in_the_default_handler_and_the_page_stays) {
    // The position is measured two frames later, when the link has been laid out. The sum with
    // innerPosition takes a CSS pixel to be a display pixel. The link's own listener reads
    // defaultPrevented, so the click must have been cancelled before it reached the link.
    serve_ready_player(R"JS(
await mainShown();
document.body.insertAdjacentHTML('beforeend',
  '<a id="out" target="_blank" href="https://example.org/x" ' +
  'style="display:block;width:400px;height:120px;font-size:40px;background:#fc0">open</a>');
const link = document.getElementById('out');
link.addEventListener('click', (e) => report({kind: 'clicked', prevented: e.defaultPrevented}));
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const box = link.getBoundingClientRect();
const origin = await nativeBridge.window.current().innerPosition();
await report({kind: 'link', x: Math.round(origin.x + box.left + box.width / 2),
              y: Math.round(origin.y + box.top + box.height / 2),
              inPageX: Math.round(box.left + box.width / 2),
              fromPageBottom: Math.round(innerHeight - box.top - box.height / 2)});
await step('opened');
report({kind: 'still-here', href: location.href});
)JS");
    start_client_with_handlers();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was never shown";
    // Taken before the click, for the comparison at the end of the test.
    const std::set<XWindowId> windows_before = client_window_ids();

    auto link = report_of("link");
    ASSERT_TRUE(link);
    // A Wayland client knows no place on screen: there the point is found from the window the
    // compositor shows, whose page is at its bottom.
    const int x = wayland_run() ? player->x + (*link)["inPageX"].get<int>() : (*link)["x"].get<int>();
    // Counted from the bottom because the bars above the page have an unknown height. For a window
    // at y = 0 that is 626 high and a link 540 above the page's bottom, the point is 626 - 540 =
    // 86.
    const int y = wayland_run()
                      ? player->y + player->size.height - (*link)["fromPageBottom"].get<int>()
                      : (*link)["y"].get<int>();
    ASSERT_TRUE(click(*m_x, x, y));
    auto clicked = report_of("clicked");
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["prevented"], true) << "the click's own navigation was not cancelled";

    auto launches = m_handlers->wait_for_launches(1, generous_deadline);
    // The size is asserted before the element is used, since the wait may end at its deadline with
    // an empty list.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0],
              (Launch{DesktopHandlers::default_handler_name, {"https://example.org/x"}}));

    // The same document is still there to answer, at its own address, and no window came.
    ASSERT_TRUE(reached("opened"));
    release("opened");
    auto still = report_of("still-here");
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["href"], service_origin() + "/webplayer/");
    EXPECT_EQ(client_window_ids(), windows_before);
}

// Tries addresses and openers that are admitted and some that are refused, then compares the full
// list of launches. A refused address that was started all the same would be an extra entry there.
TEST_F(LinkOpening,
       addresses_open_in_the_default_handler_or_the_named_opener_and_the_rest_are_refused) {
    // A shell would split this address at its semicolon, spaces, ampersand and bar, and would run
    // the touch command, which creates the trap file. Passed on as one argument, it is only text.
    const std::string tricky =
        "https://example.org/a;b c$(touch " + m_handlers->trap_file() + ")&x=`id`|more";
    serve_ready_player(fill(R"JS(
await mainShown();
const open = (...args) => settle(nativeBridge.shell.open(...args));
report({kind: 'opened', results: {
  https: await open('https://example.org/'),
  mailto: await open('mailto:someone@example.org'),
  filePattern: await open('file:///etc/passwd'),
  upperCase: await open('HTTPS://example.org/'),
  plusTel: await open('tel:+74951234567'),
  unknownOpener: await open('https://example.org/', 'netscape'),
  unknownBeforeAddress: await open('file:///etc/passwd', 'Netscape Navigator'),
  firefox: await open(@TRICKY@, 'firefox'),
  firefoxAnyCase: await open('https://example.org/case', 'FireFox'),
}});
)JS",
                            {{"TRICKY", tricky}}));
    start_client_with_handlers();

    auto opened = report_of("opened");
    ASSERT_TRUE(opened);
    const json& r = (*opened)["results"];
    for (const char* admitted : {"https", "mailto", "firefox", "firefoxAnyCase"}) {
        SCOPED_TRACE(admitted);
        expect_answer(r[admitted], nullptr);
    }
    // The pattern is case-sensitive and wants a word character right after the prefix. HTTPS fails
    // for its capitals, tel:+7495... for the plus sign, and file: is not among the prefixes. The
    // mail address passes: \w+ takes "someone" and .+ the rest.
    const std::string pattern_refusal =
        "shell error: argument at position 0 failed validation against the pattern "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
    for (const char* refused : {"filePattern", "upperCase", "plusTel"}) {
        SCOPED_TRACE(refused);
        expect_refusal(r[refused], pattern_refusal);
    }
    // The address is an admitted one here, so the refusal is due to the opener alone.
    expect_refusal(r["unknownOpener"], "unknown program name: netscape");
    // Both the opener and the address are unacceptable in this call. The text names the opener, so
    // that is checked first.
    expect_refusal(r["unknownBeforeAddress"], "unknown program name: Netscape Navigator");

    // Exactly the admitted addresses were started, each as one argument: the default handler
    // through its desktop entry, firefox from PATH, never through a shell.
    const std::string handler = DesktopHandlers::default_handler_name;
    // FireFox in the call is expected as firefox here, since the opener's name is matched without
    // regard to case.
    std::vector<Launch> expected = {{handler, {"https://example.org/"}},
                                    {handler, {"mailto:someone@example.org"}},
                                    {"firefox", {tricky}},
                                    {"firefox", {"https://example.org/case"}}};
    auto launches = m_handlers->wait_for_launches(expected.size(), generous_deadline);
    // The launched programs are separate processes and may record themselves in a different order
    // from the calls, so both lists are sorted the same way before they are compared.
    auto order = [](const Launch& a, const Launch& b) {
        return std::tie(a.program, a.args) < std::tie(b.program, b.args);
    };
    std::sort(launches.begin(), launches.end(), order);
    std::sort(expected.begin(), expected.end(), order);
    EXPECT_EQ(launches, expected);
    // The comparison above shows the argument arrived whole; the missing file shows that no part
    // of it was run on the way.
    EXPECT_FALSE(std::filesystem::exists(m_handlers->trap_file())) << "a shell ran the address";
}

// Calls the three functions that a browser would answer with a box and checks that no window came
// of them. The page waits before the calls so that the test can note the state to compare with.
TEST_F(Modules, alert_print_and_confirm_show_nothing_and_confirm_rejects) {
    // A browser's confirm returns a boolean at once, while here it has to return a promise. The
    // page therefore reports the kind of the returned value separately from how it settled.
    serve_ready_player(R"JS(
await mainShown();
await step('boxes');
const alerted = alert('Hello?');
print();
const confirmed = confirm('Sure?');
const isPromise = typeof confirmed === 'object' && confirmed !== null && typeof confirmed.then === 'function';
const confirmResult = await settle(confirmed);
// One more round trip through the client's main loop, after which any box would exist.
await nativeBridge.window.current().title();
report({kind: 'boxes', alerted: alerted === undefined ? 'undefined' : String(alerted),
        isPromise, confirmResult});
)JS");
    start_client();
    ASSERT_TRUE(wait_for_shown_player()) << "the player window was never shown";
    ASSERT_TRUE(reached("boxes"));
    // Both are taken while the page is held at its step, after the player window has been shown,
    // so the windows of the start are not counted.
    const std::set<XWindowId> windows_before = client_window_ids();
    const size_t events_before = m_root_events->events().size();
    release("boxes");

    auto boxes = report_of("boxes");
    ASSERT_TRUE(boxes);
    EXPECT_EQ((*boxes)["alerted"], "undefined");
    EXPECT_EQ((*boxes)["isPromise"], true);
    expect_refusal((*boxes)["confirmResult"], "'dialog > confirm' is not in the permission table.");

    // This finds a box that is still open; the events below also find one that was opened and
    // closed again in between.
    EXPECT_EQ(client_window_ids(), windows_before);
    const std::vector<RootEvent>& events = m_root_events->events();
    // Only events since the noted count are looked at. Windows that bypass the window manager, as
    // menus and tooltips do, are left out.
    for (size_t i = events_before; i < events.size(); ++i)
        EXPECT_FALSE(events[i].kind == RootEvent::Kind::created && !events[i].override_redirect)
            << "a window was made: 0x" << std::hex << events[i].window;
}

// Calls operations of modules that the bridge does not offer, one of them with an invented name,
// and checks that all are refused alike. The name and version come from the app module, which is
// there.
TEST_F(Modules, absent_modules_are_refused_and_the_app_reports_its_identity) {
    serve_ready_player(R"JS(
await mainShown();
const absent = {};
for (const [module, op] of [['fs', 'readTextFile'], ['os', 'platform'], ['path', 'resolve'],
                            ['cli', 'getMatches'], ['globalShortcut', 'register'], ['teleport', 'go']])
  absent[module] = await settle(nativeBridge.call(module, op, {path: '/etc/hostname'}));
report({kind: 'modules', absent,
        version: await settle(nativeBridge.app.getVersion()),
        name: await settle(nativeBridge.app.getName())});
)JS");
    start_client();

    auto modules = report_of("modules");
    ASSERT_TRUE(modules);
    // As the loop checks only what is in the object, the number of entries is asserted first.
    ASSERT_EQ((*modules)["absent"].size(), 6u);
    for (const auto& [module, result] : (*modules)["absent"].items()) {
        SCOPED_TRACE(module);
        ASSERT_EQ(result.value("ok", true), false) << result;
        const std::string text = result.value("error", "");
        // Searching backwards from position 0 can only match at the very start, so this tests what
        // the text begins with. The rest of the message is held to mentioning the permission table
        // and may otherwise be reworded.
        EXPECT_EQ(text.rfind("The `" + module + "` module is not enabled.", 0), 0u) << text;
        EXPECT_NE(text.find("permission table"), std::string::npos) << text;
    }
    // The version is written out here, so it has to be changed together with the one the client
    // reports.
    expect_answer((*modules)["version"], "2.0.4");
    expect_answer((*modules)["name"], product_name);
}

} // namespace
} // namespace e2e
