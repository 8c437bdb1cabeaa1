// The visible start as the user and the player page live it: the loader, the polling of the player
// page, the switch to the player window, the clipboard rebinding and the ways the process ends.
#include "support/client_test.h"
#include "support/desktop_clipboard.h"
#include "support/page_scripts.h"
#include "support/x_input.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A stand-in player page that notes what happens to it. Each document counts itself as `load`
// (1, 2, ... in sessionStorage, which survives the controller's reloads) and sends beacons, which
// outlive the document, as {kind: 'player', what, load, at}, `at` in milliseconds since the
// epoch: 'load' (with `arrived`, when the document's first byte came), 'pagehide', 'visible',
// 'hidden' and 'resize' (with the viewport), and 'probe' with the answer the readiness
// probe got. `ready` is the expression `RitlenPlayer.isInitialized()` returns; without one the
// page defines no RitlenPlayer at all. `script` runs afterwards and finds `note` and `load`.
std::string observed_player(const std::optional<std::string>& ready,
                            const std::string& script = "") {
    std::string page = R"JS(
const now = () => performance.timeOrigin + performance.now();
const load = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(load));
const note = (what, extra) => navigator.sendBeacon('/report', JSON.stringify(
    Object.assign({kind: 'player', what, load, at: now()}, extra || {})));
const viewport = () => ({width: innerWidth, height: innerHeight});
const navigationEntry = performance.getEntriesByType('navigation')[0];
note('load', Object.assign({history: history.length, visibility: document.visibilityState,
                            arrived: performance.timeOrigin + navigationEntry.responseStart}, viewport()));
if (document.visibilityState === 'visible')
  note('visible', viewport());
document.addEventListener('visibilitychange', () => note(document.visibilityState, viewport()));
addEventListener('resize', () => note('resize', viewport()));
addEventListener('pagehide', () => note('pagehide'));
// Resolves once `done()` holds; notes 'stuck' and gives up after 30 s.
const until = (done, step) => new Promise((resolve) => {
  const started = now();
  const poll = () => {
    if (done())
      resolve();
    else if (now() - started > 30000)
      note('stuck', {step});
    else
      setTimeout(poll, 20);
  };
  poll();
});
)JS";
    if (ready)
        page += "window.RitlenPlayer = {isInitialized() {\n  const answer = (" + *ready +
                ");\n  note('probe', {answer});\n  return answer;\n}};\n";
    return page + script;
}

// The loader page reports every readiness event it hears, whatever the controller makes of it.
const char* loader_hears_readiness = R"JS(
nativeBridge.event.listen('RitlenPlayerInitialized',
    (e) => report({kind: 'loader-heard', payload: e.payload, from: e.windowLabel}));
)JS";

// Counts assignments to navigator.clipboard.writeText (the controller's clipboard rebinding) in
// this document; `rebinds()` reads the count.
const char* clipboard_rebinding_counter = R"JS(
let boundWriteText = navigator.clipboard.writeText;
let rebindCount = 0;
Object.defineProperty(navigator.clipboard, 'writeText', {
  configurable: true,
  get: () => boundWriteText,
  set: (f) => {
    boundWriteText = f;
    rebindCount += 1;
    note('rebound', {count: rebindCount, toBridge: f === nativeBridge.clipboard.writeText});
  },
});
const rebinds = () => rebindCount;
const bridgeReadText = () => navigator.clipboard.readText === nativeBridge.clipboard.readText;
)JS";

double epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

class LoaderController : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        m_system_minus_steady = std::chrono::system_clock::now().time_since_epoch() -
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    Clock::now().time_since_epoch());
    }

    void TearDown() override {
        if (HasFailure())
            for (const Json& note : notes())
                std::cout << "player note " << note.dump() << '\n';
        ClientTest::TearDown();
    }

    // Waits until `done` holds, looking again on every change on the display and at least every
    // 50 ms, so that the stand-in's reports count as well and the X event log stays current (its
    // times are when the test read each event).
    bool wait_for(const std::function<bool()>& done, Clock::duration deadline = generous_deadline) {
        auto until = Clock::now() + deadline;
        for (;;) {
            if (m_root_events->wait_for([&](const std::vector<RootEvent>&) { return done(); },
                                        std::chrono::milliseconds(50)))
                return true;
            if (Clock::now() >= until)
                return false;
        }
    }

    // A time of the stand-in's log (a steady clock) in the page's and the X log's terms.
    double epoch_ms_of(Clock::time_point at) const {
        return epoch_ms(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch()) +
            m_system_minus_steady));
    }

    // The player page's notes, in the order they were made (beacons may arrive out of order).
    std::vector<Json> notes(const std::string& what = "") const {
        std::vector<Json> found;
        for (const Report& r : m_server->reports())
            if (report_kind(r) == "player" && (what.empty() || r.body.value("what", "") == what))
                found.push_back(r.body);
        std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
            return a.value("at", 0.0) < b.value("at", 0.0);
        });
        return found;
    }

    std::optional<Json> first_note(const std::function<bool(const Json&)>& matches) const {
        for (const Json& note : notes())
            if (matches(note))
                return note;
        return std::nullopt;
    }

    // When the stand-in was asked for the player page, each time.
    std::vector<double> player_loads() const {
        std::vector<double> at;
        for (const Request& r : m_server->requests())
            if (r.method == "GET" && r.path == "/webplayer/")
                at.push_back(epoch_ms_of(r.at));
        return at;
    }

    std::optional<WindowState> window_now(bool (*matches)(const WindowState&)) {
        for (const WindowState& w : client_window_states())
            if (matches(w))
                return w;
        return std::nullopt;
    }

    std::vector<RootEvent> x_events(XWindowId window, RootEvent::Kind kind) {
        std::vector<RootEvent> found;
        for (const RootEvent& e : m_root_events->events())
            if (e.window == window && e.kind == kind)
                found.push_back(e);
        return found;
    }

    // How often the window went from hidden to shown (or back). The X log can repeat an event:
    // a toolkit that withdraws a window also sends the root a synthetic UnmapNotify.
    size_t times_shown(XWindowId window) { return transitions(window, true); }
    size_t times_hidden(XWindowId window) { return transitions(window, false); }

    size_t transitions(XWindowId window, bool to_shown) {
        bool shown = false;
        size_t count = 0;
        for (const RootEvent& e : m_root_events->events()) {
            if (e.window != window)
                continue;
            if (e.kind == RootEvent::Kind::mapped && !shown) {
                shown = true;
                count += to_shown;
            } else if (e.kind == RootEvent::Kind::unmapped && shown) {
                shown = false;
                count += !to_shown;
            }
        }
        return count;
    }

    // Index of the first event of this kind for the window in the log, or -1.
    long first_event_index(XWindowId window, RootEvent::Kind kind) {
        const auto& events = m_root_events->events();
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].window == window && events[i].kind == kind)
                return static_cast<long>(i);
        return -1;
    }

    std::chrono::system_clock::duration m_system_minus_steady{};
};

// --- The player becomes ready ---------------------------------------------------------------

// The page is ready from its k-th document on. The first document may miss its probe, which the
// shell runs as soon as the document has begun to arrive, possibly before the page's own script
// has defined RitlenPlayer; the checks below allow for that and for nothing else.
class PlayerReadyAtLoad : public LoaderController, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerReadyAtLoad, loader_gives_way_to_the_centred_player_window_and_polling_stops) {
    const int k = GetParam();
    serve_player(observed_player("load >= " + std::to_string(k)));
    start_client();

    // The ready probe, the loader's hiding and the player's showing.
    std::optional<Json> ready;
    std::optional<WindowState> player;
    ASSERT_TRUE(wait_for([&] {
        ready =
            first_note([](const Json& n) { return n["what"] == "probe" && n["answer"] == true; });
        player = window_now(is_player);
        auto loader = window_now(is_loader);
        return ready && player && player->mapped && loader && !loader->mapped;
    })) << "the player window was not shown in place of the loader";
    auto loader = window_now(is_loader);
    ASSERT_TRUE(loader);
    const double ready_at = (*ready)["at"].get<double>();

    for (const Json& probe : notes("probe")) {
        const int load = probe["load"].get<int>();
        EXPECT_EQ(probe["answer"], load >= k) << probe;
    }
    EXPECT_GE((*ready)["load"].get<int>(), k);

    // The loader was shown first, and hidden only once the page had answered true; the player
    // window appeared only then. Event times are when the test read them, never earlier than
    // the events themselves; the margin covers the page clock's resolution.
    auto loader_maps = x_events(loader->id, RootEvent::Kind::mapped);
    auto loader_unmaps = x_events(loader->id, RootEvent::Kind::unmapped);
    auto player_maps = x_events(player->id, RootEvent::Kind::mapped);
    ASSERT_FALSE(loader_maps.empty()) << "the loader window was never shown";
    ASSERT_FALSE(loader_unmaps.empty());
    ASSERT_EQ(times_shown(player->id), 1u);
    EXPECT_EQ(times_shown(loader->id), 1u);
    EXPECT_EQ(times_hidden(loader->id), 1u);
    EXPECT_LT(first_event_index(loader->id, RootEvent::Kind::mapped),
              first_event_index(player->id, RootEvent::Kind::mapped))
        << "the player window was shown before the loader";
    EXPECT_GE(epoch_ms(loader_unmaps.back().seen_at), ready_at - 20)
        << "the loader was hidden before the page was ready";
    EXPECT_GE(epoch_ms(player_maps.front().seen_at), ready_at - 20)
        << "the player window was shown before the page was ready";

    // The player window as the controller asks for it.
    EXPECT_EQ(player->title, player_title());
    // The engine may tell the page that it is visible before the shown window has given the view
    // its size (GTK 4 does on a busy machine, with a 0 x 0 viewport): the size comes with a
    // resize, which is what the page then lays itself out for.
    std::optional<Json> viewport;
    ASSERT_TRUE(wait_for([&] {
        if (notes("visible").empty())
            return false;
        for (const Json& note : notes())
            if (note["what"] == "visible" || note["what"] == "resize")
                viewport = note;
        return (*viewport)["width"] == 800 &&
               (page_loses_title_bar() || (*viewport)["height"] == 600);
    })) << "the visible player page never had the asked size: "
        << (viewport ? viewport->dump() : std::string("never visible"));
    EXPECT_EQ(player->size.width, 800);
    const int menu_bar = player->size.height - 600;
    EXPECT_GT(menu_bar, 0) << "the player window has no menu bar above its page";
    // A Wayland compositor places windows itself and keeps their size limits to itself.
    if (!wayland_run()) {
        EXPECT_EQ(player->min_size, (Size{640, 580 + menu_bar}));
        const Size screen = m_x->screen_size();
        EXPECT_LE(std::abs(player->x - (screen.width - player->size.width) / 2), 1)
            << "not centred across";
        EXPECT_LE(std::abs(player->y - (screen.height - player->size.height) / 2), 1)
            << "not centred down";
    }

    // The check that found the page ready reloaded it once more, and nothing followed: the next
    // check, 3 s later, found the page ready and scheduled none. Waiting for two more intervals
    // gives any further check ample time to show itself.
    ASSERT_TRUE(wait_for([&] {
        auto loads = player_loads();
        return std::count_if(loads.begin(), loads.end(),
                             [&](double at) { return at > ready_at; }) >= 1;
    })) << "the check that found the page ready did not reload it";
    EXPECT_FALSE(wait_for(
        [&] {
            auto loads = player_loads();
            return std::count_if(loads.begin(), loads.end(),
                                 [&](double at) { return at > ready_at; }) > 1;
        },
        std::chrono::seconds(7)))
        << "the page was reloaded again after the check that found it ready";
    const std::vector<double> loads = player_loads();

    // Each check probed the document it found, once, and then replaced it (location.replace
    // keeps the history at one entry); the last document, loaded by the ready check, was never
    // probed.
    const int documents = notes("load").back()["load"].get<int>();
    for (int load = 1; load <= documents; ++load) {
        SCOPED_TRACE("document " + std::to_string(load));
        std::vector<Json> probes, hides;
        for (const Json& n : notes())
            if (n["load"] == load) {
                if (n["what"] == "probe")
                    probes.push_back(n);
                if (n["what"] == "pagehide")
                    hides.push_back(n);
                if (n["what"] == "load") {
                    EXPECT_EQ(n["history"], 1) << "the reload added a history entry";
                }
            }
        if (load == documents) {
            EXPECT_TRUE(probes.empty());
        } else {
            EXPECT_LE(probes.size(), 1u);
            if (load > 1) {
                EXPECT_EQ(probes.size(), 1u);
            }
            ASSERT_EQ(hides.size(), 1u) << "the document was not replaced";
            if (!probes.empty()) {
                EXPECT_LT(probes[0]["at"].get<double>(), hides[0]["at"].get<double>());
            }
        }
    }

    // The first check came about 100 ms after the player window was made, and each later one
    // about 3 s after the previous. The shell holds scripts for a window until its first
    // document begins to arrive, so the first check's reload can come no earlier than 100 ms
    // after the window, and no later than shortly after the later of the two. The bounds only
    // say "about", and stay wide enough for a sanitizer build: they only tell the 100 ms wait from
    // the 3 s interval. A Wayland compositor tells no bystander when a window is made, only
    // when it is shown.
    if (wayland_run())
        return;
    auto created = x_events(player->id, RootEvent::Kind::created);
    ASSERT_EQ(created.size(), 1u);
    ASSERT_GE(loads.size(), 2u);
    const double created_at = epoch_ms(created[0].seen_at);
    EXPECT_GE(loads[1] - created_at, 50) << "the first check came too early";
    auto first_document = first_note([](const Json& n) { return n["what"] == "load"; });
    // Known only when the first document got as far as running its script before the check's
    // reload replaced it.
    if (first_document && (*first_document)["arrived"].get<double>() < loads[1]) {
        const double arrived = (*first_document)["arrived"].get<double>();
        EXPECT_LE(loads[1] - std::max(created_at, arrived), 2500) << "the first check came late";
    }
    // The interval after the first check may be shorter by the time the first document took
    // to arrive, since its probe and reload waited for it; from the second check on they are
    // the timer's own.
    for (size_t i = 2; i + 1 < loads.size(); ++i) {
        EXPECT_GE(loads[i + 1] - loads[i], 2000) << "between reloads " << i << " and " << i + 1;
        EXPECT_LE(loads[i + 1] - loads[i], 6000) << "between reloads " << i << " and " << i + 1;
    }
    if (loads.size() >= 3) {
        EXPECT_LE(loads[2] - loads[1], 6000);
    }
}

INSTANTIATE_TEST_SUITE_P(, PlayerReadyAtLoad, ::testing::Values(1, 3),
                         [](const auto& info) { return "load_" + std::to_string(info.param); });

// --- The player does not become ready -------------------------------------------------------

struct NotReadyCase {
    const char* name;
    std::optional<std::string> answer; // what isInitialized() returns; none: no RitlenPlayer
    Json heard;                        // the payload the loader hears
};

void PrintTo(const NotReadyCase& c, std::ostream* out) {
    *out << c.name;
}

class PlayerNotReady : public LoaderController,
                       public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(PlayerNotReady, loader_stays_and_the_page_is_probed_and_reloaded_every_3_s) {
    const NotReadyCase& c = GetParam();
    serve_player(
        observed_player(c.answer, "if (load === 1) " + run_in_loader(loader_hears_readiness)));
    start_client();
    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader) << "the loader window was not shown";

    ASSERT_TRUE(wait_for([&] { return player_loads().size() >= 5; }))
        << "the player page was not reloaded four times";
    if (c.answer) {
        // The loader heard the answers and the controller took them for "not ready".
        EXPECT_TRUE(wait_for([&] {
            for (const Report& r : reports_of("loader-heard"))
                if (r.body["payload"] == c.heard && r.body["from"] == "main")
                    return true;
            return false;
        })) << "the loader never heard the page's answer";
        for (const Json& probe : notes("probe"))
            EXPECT_EQ(probe["answer"], c.heard);
    }
    EXPECT_TRUE(window_now(is_loader) && window_now(is_loader)->mapped)
        << "the loader window was hidden";
    auto player = window_now(is_player);
    // A Wayland compositor knows a window only once it is shown: there a player window that
    // is never shown is never seen.
    if (wayland_run()) {
        EXPECT_FALSE(player) << "the player window was shown";
    } else {
        ASSERT_TRUE(player) << "the player window was not made";
        EXPECT_TRUE(x_events(player->id, RootEvent::Kind::mapped).empty())
            << "the player window was shown";
    }

    const std::vector<double> loads = player_loads();
    for (size_t i = 2; i + 1 < loads.size(); ++i) {
        EXPECT_GE(loads[i + 1] - loads[i], 2000) << "between reloads " << i << " and " << i + 1;
        EXPECT_LE(loads[i + 1] - loads[i], 6000) << "between reloads " << i << " and " << i + 1;
    }
    EXPECT_TRUE(m_client->running());
}

INSTANTIATE_TEST_SUITE_P(, PlayerNotReady,
                         ::testing::Values(NotReadyCase{"string_true", "'true'", "true"},
                                           NotReadyCase{"number_1", "1", 1},
                                           NotReadyCase{"null", "null", nullptr},
                                           NotReadyCase{"false", "false", false},
                                           NotReadyCase{"no_player_object", std::nullopt, nullptr}),
                         case_name);

// --- Ready reports the page sends itself ----------------------------------------------------

// Its probes always answer false; its second document, which no check will reload, says it is
// ready by itself. The next check, 3 s after the one that loaded it, then finds the page ready.
const char* self_reported_ready_prelude = R"JS(
const readyReport = () => nativeBridge.event.emit('RitlenPlayerInitialized', true);
)JS";

TEST_F(LoaderController, every_true_report_rebinds_the_clipboard_and_shows_the_player_again) {
    serve_player(observed_player("false", std::string(self_reported_ready_prelude) +
                                              "if (load === 2) {\n" + clipboard_rebinding_counter +
                                              R"JS(
(async () => {
  await readyReport();
  await until(() => rebinds() === 1 && document.visibilityState === 'visible', 'first report');
  note('shown', {round: 1, rebinds: rebinds(), readTextToBridge: bridgeReadText()});
  // Back to the loading state by the page's own hand, so the second report has something to
  // undo, and readText forgotten, so that the second rebinding has to set it again.
  navigator.clipboard.readText = undefined;
  await nativeBridge.window.current().hide();
  await nativeBridge.window.get('loader').show();
  await until(() => document.visibilityState === 'hidden', 'hiding');
  await readyReport();
  await until(() => rebinds() === 2 && document.visibilityState === 'visible', 'second report');
  note('shown', {round: 2, rebinds: rebinds(), readTextToBridge: bridgeReadText()});
})();
}
)JS"));
    start_client();

    ASSERT_TRUE(wait_for([&] { return notes("shown").size() == 2 || !notes("stuck").empty(); }))
        << "the page was not shown twice";
    ASSERT_TRUE(notes("stuck").empty()) << notes("stuck")[0];
    auto player = window_now(is_player);
    auto loader = window_now(is_loader);
    ASSERT_TRUE(player && loader);
    EXPECT_TRUE(player->mapped);
    EXPECT_FALSE(loader->mapped);

    // Two rebindings, each to the bridge's clipboard functions.
    auto rebound = notes("rebound");
    ASSERT_EQ(rebound.size(), 2u);
    for (const Json& r : rebound)
        EXPECT_EQ(r["toBridge"], true) << r;
    for (const Json& shown : notes("shown"))
        EXPECT_EQ(shown["readTextToBridge"], true) << shown;
    // Two show/hide pairs: each report showed the player and hid the loader. The compositor of
    // a Wayland run is looked at, not heard, and the page's round trip through the loader is
    // quicker than two looks.
    if (!wayland_run()) {
        EXPECT_EQ(times_shown(player->id), 2u);
        EXPECT_EQ(times_shown(loader->id), 2u);
        EXPECT_EQ(times_hidden(loader->id), 2u);
    }
    // No check reloaded the page after it had said it was ready.
    for (const Json& n : notes("load"))
        EXPECT_LE(n["load"].get<int>(), 2);
}

TEST_F(LoaderController, after_the_ready_report_the_page_clipboard_is_the_desktop_clipboard) {
    RITMO_SKIP_ON_WAYLAND(no_desktop_clipboard_on_wayland);
    const std::string from_page = "Из плеера: «тишина» №1";
    const std::string from_desktop = "С рабочего стола: ♪ 2";
    serve_player(
        observed_player("false", std::string(self_reported_ready_prelude) +
                                     "const fromPage = " + Json(from_page).dump() +
                                     ";\nconst fromDesktop = " + Json(from_desktop).dump() + ";\n" +
                                     "if (load === 2) {\n" + clipboard_rebinding_counter + R"JS(
(async () => {
  await readyReport();
  await until(() => rebinds() === 1, 'rebinding');
  try {
    await navigator.clipboard.writeText(fromPage);
    note('wrote');
  } catch (e) {
    note('write-failed', {message: String(e)});
    return;
  }
  // The test puts its own text on the desktop's clipboard once it has seen ours there.
  for (;;) {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (e) {
      note('read-failed', {message: String(e)});
      return;
    }
    if (text === fromDesktop) {
      note('read', {text});
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})();
}
)JS"));
    start_client();

    ASSERT_TRUE(wait_for([&] {
        return !notes("wrote").empty() || !notes("write-failed").empty() || !notes("stuck").empty();
    })) << "the page never wrote to the clipboard";
    ASSERT_TRUE(notes("stuck").empty()) << "the clipboard functions were never rebound";
    ASSERT_TRUE(notes("write-failed").empty()) << notes("write-failed")[0];
    auto pasted = read_desktop_clipboard(client_environment(m_env));
    ASSERT_TRUE(pasted.ok()) << pasted.message();
    EXPECT_EQ(pasted.value(), from_page);

    auto owner = offer_desktop_clipboard(client_environment(m_env), from_desktop);
    ASSERT_TRUE(owner.ok()) << owner.message();
    EXPECT_TRUE(wait_for([&] { return !notes("read").empty() || !notes("read-failed").empty(); }))
        << "the page never read the desktop's text";
    EXPECT_TRUE(notes("read-failed").empty()) << notes("read-failed")[0];
}

// The loader's `load` cannot be delayed from outside, so the page reports ready as early as it
// can: at the start of its first document, before any probe. Whichever came first on this
// machine decides what the loader must have done.
TEST_F(LoaderController,
       a_ready_report_before_any_probe_shows_the_player_and_the_loader_only_if_it_had_loaded) {
    serve_player("nativeBridge.event.emit('RitlenPlayerInitialized', true);\n" +
                 observed_player("true", "note('reported-ready');\n"
                                         "if (load === 1) " +
                                             run_in_loader(R"JS(
const navigation = performance.getEntriesByType('navigation')[0];
report({kind: 'loader-loaded', at: performance.timeOrigin + navigation.loadEventStart});
)JS")));
    start_client();

    // The page's notes travel by fetch and may reach the stand-in after the window is shown.
    auto is_ready_note = [](const Json& n) { return n["what"] == "reported-ready"; };
    std::optional<WindowState> player;
    ASSERT_TRUE(wait_for([&] {
        player = window_now(is_player);
        return player && player->mapped && !reports_of("loader-loaded").empty() &&
               first_note(is_ready_note);
    })) << "the player window was not shown";
    // The report is the page's first statement, so the note just after it bounds its time from
    // above.
    auto reported = first_note(is_ready_note);
    ASSERT_TRUE(reported);
    auto first_probe = first_note([](const Json& n) { return n["what"] == "probe"; });
    if (first_probe) {
        EXPECT_LT((*reported)["at"].get<double>(), (*first_probe)["at"].get<double>());
    }

    const double loader_loaded = reports_of("loader-loaded")[0].body["at"].get<double>();
    const double ready_reported = (*reported)["at"].get<double>();
    // A Wayland compositor knows a window only once it is shown: there a loader that was never
    // shown is not found.
    auto loader = window_now(is_loader);
    ASSERT_TRUE(loader || wayland_run());
    ASSERT_TRUE(wait_for([&] {
        auto now = window_now(is_loader);
        return now ? !now->mapped : wayland_run();
    })) << "the loader stayed on screen";
    auto times_loader = [&](bool shown) -> size_t {
        return !loader ? 0 : shown ? times_shown(loader->id) : times_hidden(loader->id);
    };
    if (ready_reported < loader_loaded) {
        // The report left before the loader's load, but it reaches the loader's controller a
        // moment later: when it arrives after the load, the loader was shown and then hidden,
        // once each; when it arrives before, the loader was never shown.
        const size_t shown = times_loader(true);
        std::cout << "the player page reported ready " << loader_loaded - ready_reported
                  << " ms before the loader's page loaded; the loader was shown " << shown
                  << " times\n";
        RecordProperty("order", "ready report first");
        EXPECT_LE(shown, 1u);
        EXPECT_EQ(times_loader(false), shown);
    } else {
        std::cout << "the loader's page loaded " << ready_reported - loader_loaded
                  << " ms before the player page could report ready\n";
        RecordProperty("order", "loader load first");
        EXPECT_EQ(times_loader(true), 1u);
        EXPECT_EQ(times_loader(false), 1u);
    }
}

// --- Ending ---------------------------------------------------------------------------------

struct CloseCase {
    const char* name;
    bool player_ready;
    bool (*window)(const WindowState&); // the window the user closes
};

void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

class ClosingAWindow : public LoaderController, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingAWindow, ends_the_process_with_status_0) {
    const CloseCase& c = GetParam();
    serve_player(observed_player(c.player_ready ? "true" : "false"));
    start_client();
    std::optional<WindowState> target;
    ASSERT_TRUE(wait_for([&] {
        target = window_now(c.window);
        return target && target->mapped;
    })) << "the window to close was not shown";

    ASSERT_TRUE(request_close(*m_x, target->id));
    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs after the close request";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(, ClosingAWindow,
                         ::testing::Values(CloseCase{"shown_player", true, is_player},
                                           CloseCase{"shown_loader", false, is_loader}),
                         case_name);

// --- The loader page itself -----------------------------------------------------------------

// The loader page reports each contextmenu event and whether it was cancelled, after a round
// trip through the native side, which handles the page's menu request before that call. After
// the first one it drops the controller's handler, so the second right click shows what the page
// would show without it: the test's own proof that a menu would be seen.
const char* loader_context_menu_probe = R"JS(
let clicks = 0;
document.addEventListener('contextmenu', (e) => {
  clicks += 1;
  const n = clicks;
  const prevented = e.defaultPrevented;
  if (n === 1)
    document.oncontextmenu = null;
  setTimeout(() => nativeBridge.app.getName().then(() => report({kind: 'contextmenu', n, prevented})), 0);
});
report({kind: 'contextmenu-armed'});
)JS";

TEST_F(LoaderController, right_click_on_the_loader_opens_no_context_menu) {
    serve_player(observed_player(std::nullopt,
                                 "if (load === 1) " + run_in_loader(loader_context_menu_probe)));
    start_client();
    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader);
    ASSERT_TRUE(wait_for([&] { return !reports_of("contextmenu-armed").empty(); }));
    ASSERT_TRUE(client_popup_states().empty());

    auto clicked = [&](int n) {
        return wait_for([&] {
            for (const Report& r : reports_of("contextmenu"))
                if (r.body["n"] == n)
                    return true;
            return false;
        });
    };
    const ScreenRect loader_area = loader->area();
    ASSERT_TRUE(click(*m_x, loader_area.centre_x(), loader_area.centre_y(), MouseButton::right));
    ASSERT_TRUE(clicked(1)) << "the loader page saw no right click";
    EXPECT_EQ(reports_of("contextmenu")[0].body["prevented"], true);
    auto popups = client_popup_states();
    EXPECT_TRUE(popups.empty()) << "a pop-up of " << popups[0].size << " appeared";
    screenshot("-after-right-click");

    // Without the controller's handler a menu does appear, so the check above can see one.
    ASSERT_TRUE(click(*m_x, loader_area.centre_x(), loader_area.centre_y(), MouseButton::right));
    ASSERT_TRUE(clicked(2));
    EXPECT_TRUE(wait_for_popup())
        << "no context menu even without the handler: this test cannot see menus";
}

// --- Pictures for the README ----------------------------------------------------------------

// Writes docs/screenshots/loader.png and player.png into the directory that
// RITMO_E2E_README_SCREENSHOTS names (tests/e2e/take_screenshots.sh sets it); skipped otherwise.
const char* screenshot_player_page = R"JS(
document.addEventListener('DOMContentLoaded', () => {
  document.body.innerHTML = `
    <style>
      body { margin: 0; font: 15px/1.4 sans-serif; background: #f4f1ec; color: #222; }
      header { background: #1f2a44; color: #fff; padding: 14px 24px; font-size: 18px; }
      main { padding: 20px 24px; }
      .now { background: #fff; border-radius: 10px; padding: 16px 20px; margin-bottom: 18px;
             box-shadow: 0 1px 3px rgba(0,0,0,.15); }
      .now b { font-size: 17px; }
      .bar { height: 6px; background: #ddd; border-radius: 3px; margin-top: 12px; }
      .bar i { display: block; width: 38%; height: 100%; background: #e4572e; border-radius: 3px; }
      li { padding: 6px 0; border-bottom: 1px solid #e2ddd5; list-style: none; }
      ul { padding: 0; }
      .note { color: #777; font-size: 13px; margin-top: 18px; }
    </style>
    <header>Stand-in player page</header>
    <main>
      <div class="now"><div>Now playing</div><b>Morning playlist — track 3</b>
        <div class="bar"><i></i></div></div>
      <ul><li>Track 4</li><li>Track 5</li><li>Track 6</li><li>Track 7</li></ul>
      <div class="note">The service's web player appears here. This page is the test suite's
        stand-in for it.</div>
    </main>`;
});
let goAhead = false;
const poll = () => fetch('/screenshots-go/').then((r) => { if (r.ok) goAhead = true; else setTimeout(poll, 100); },
                                                 () => setTimeout(poll, 100));
poll();
// Documents after the one that answered true are the ones that stay on screen.
const afterReady = sessionStorage.getItem('ready') === '1';
window.RitlenPlayer = {isInitialized() {
  if (goAhead)
    sessionStorage.setItem('ready', '1');
  return goAhead;
}};
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const whenVisible = () => new Promise((resolve) => {
  if (document.visibilityState === 'visible')
    resolve();
  else
    document.addEventListener('visibilitychange', () => resolve(), {once: true});
});
if (Number(sessionStorage.getItem('loads') || 0) === 0) {
  sessionStorage.setItem('loads', '1');
  nativeBridge.invoke('evaluate_javascript', {windowLabel: 'loader', payload: `
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const loaded = () => new Promise((resolve) => document.readyState === 'complete' ? resolve() : addEventListener('load', resolve));
    loaded().then(() => document.fonts.ready).then(painted).then(() =>
      fetch('https://${location.host}/report', {method: 'POST', body: JSON.stringify({kind: 'loader-painted'})}));
  `});
}
addEventListener('load', () => whenVisible().then(painted).then(() => report({kind: 'player-painted', afterReady})));
)JS";

TEST_F(LoaderController, readme_screenshots) {
    const char* directory = std::getenv("RITMO_E2E_README_SCREENSHOTS");
    if (!directory || !*directory)
        GTEST_SKIP() << "set RITMO_E2E_README_SCREENSHOTS to a directory to take the pictures";
    std::filesystem::create_directories(directory);
    serve_player(screenshot_player_page);
    start_client();

    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader);
    ASSERT_TRUE(wait_for([&] { return !reports_of("loader-painted").empty(); }));
    ws::Status saved =
        save_window_screenshot(*m_x, loader->id, std::string(directory) + "/loader.png");
    ASSERT_TRUE(saved) << saved.message();

    m_server->set_page(build_paths().service_host, "/screenshots-go/", {.body = "go"});
    std::optional<WindowState> player;
    ASSERT_TRUE(wait_for([&] {
        player = window_now(is_player);
        return player && player->mapped;
    }));
    // The ready check reloads the page once more; the picture shows the document after that.
    ASSERT_TRUE(wait_for([&] {
        player = window_now(is_player);
        for (const Report& r : reports_of("player-painted"))
            if (r.body["afterReady"] == true)
                return player && player->mapped;
        return false;
    }));
    saved = save_window_screenshot(*m_x, player->id, std::string(directory) + "/player.png");
    ASSERT_TRUE(saved) << saved.message();
}

} // namespace
} // namespace e2e
