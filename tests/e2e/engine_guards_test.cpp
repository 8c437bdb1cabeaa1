// What the web engine would do on its own, tried from outside: drags from another application
// onto the client's windows, dialogs from frames and unload prompts, the engine's inspector
// switched on from the environment, and a page that makes windows without end.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/process_tree.h"
#include "support/settled_player.h"
#include "support/x_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace e2e {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A place in the X server's screen pixels, or an offset added to one. It carries no window of its
// own, so a place measured inside a page has to go through at() first.
struct Point {
    int x = 0;
    int y = 0;
};

// Where the drag source's square sits: clear of both client windows, which the pages move to
// the left and the top right.
constexpr Point source_at{1000, 700};

// The player's page for the drop tests, in the document the loader controller has finished
// with: a text field at the top, a plain area under it, the player at the top left and the
// loader shown again at the top right. Both pages report every drag that reaches them; on
// `drops-done` both report what they hold.
const char* drop_player_script = R"JS(
if (playerSettled) (async () => {
  const tick = () => new Promise((resolve) => setTimeout(resolve, 50));
  const watch = "let drags = 0, entered = false; addEventListener('dragenter', () => { entered = true; }, true);" +
                "addEventListener('dragover', () => { if (entered) { entered = false; " +
                "report({kind: 'drag-seen', where: WHERE, n: ++drags}); } }, true);";
  await new Promise((resolve) => addEventListener('DOMContentLoaded', resolve));
  document.body.innerHTML =
      '<input id="field" style="position:fixed;left:20px;top:20px;width:300px;height:40px">' +
      '<div style="position:fixed;left:0;top:100px;right:0;bottom:0;background:#ccd">plain</div>';
  const field = document.getElementById('field');
  field.addEventListener('input', () => report({kind: 'field', value: field.value}));
  new Function('WHERE', watch)('main');
  nativeBridge.event.listen('window:file-drop', (e) =>
      report({kind: 'file-drop', from: e.windowLabel, payload: e.payload}));
  const main = nativeBridge.window.current();
  const loader = nativeBridge.window.get('loader');
  // The controller shows the player and then hides the loader, once; after that it leaves
  // both alone.
  while (!(await main.isVisible()) || (await loader.isVisible())) await tick();
  await main.setPosition({x: 0, y: 0});
  await loader.setPosition({x: 900, y: 40});
  await loader.show();
  await inLoader(watch.replace('WHERE', "'loader'"));
  if (typeof EXTRA === 'function') await EXTRA();
  report({kind: 'drops-ready', main: await main.innerPosition(), loader: await loader.innerPosition(),
          field: field.getBoundingClientRect().toJSON()});
  await untilControl('drops-done');
  await inLoader("report({kind: 'loader-after', href: location.href, " +
                 "breach: document.documentElement.dataset.breach || null})");
  report({kind: 'main-after', href: location.href, field: field.value,
          breach: document.documentElement.dataset.breach || null});
})();
)JS";

// A drag test hands drag() the data to offer, a place on the screen and a condition for letting
// go. seen_by() serves as that condition where the page itself should notice the drag, accepted()
// where the target's answer to the source is what counts. The helpers assert, and a failed
// assertion leaves just the helper, so a test has to look at HasFatalFailure() before it goes on.
class EngineGuards : public ClientTest {
protected:
    // Drags from a new source window offering `offers` (TYPE=DATA) to `to`, and lets go once
    // `arrived` holds there. The source is gone again when this returns.
    void drag(const std::vector<std::string>& offers, Point to,
              const std::function<bool(const std::string& source_output)>& arrived) {
        // The drag source takes X and Y first and splits each later argument at its first equals
        // sign, so data may hold further ones: text/html=<a href="..."> becomes the type text/html
        // and the markup whole.
        std::vector<std::string> args = {std::to_string(source_at.x), std::to_string(source_at.y)};
        args.insert(args.end(), offers.begin(), offers.end());
        auto spawned =
            ClientProcess::spawn(RITMO_DRAG_SOURCE_PATH, args, client_environment(m_env));
        ASSERT_TRUE(spawned.ok()) << spawned.message();
        std::unique_ptr<ClientProcess> source = std::move(spawned).value();
        // Looks through all the source has printed since it started, not just its newest line.
        // Callers pass the newline as well, so that a line still being written does not match.
        auto said = [&](const std::string& line) { return contains(source->stdout_text(), line); };
        // The source prints "ready" when its window is mapped. A button pressed before that would
        // land on whatever lies at that place instead.
        ASSERT_TRUE(poll_until([&] { return said("ready\n"); }, generous_deadline))
            << "the drag source never showed: " << source->stderr_text();

        // The source window asks for 120 by 120 pixels, so 40 pixels in from its corner is well
        // inside it: the press lands at (1040, 740).
        const Point start{source_at.x + 40, source_at.y + 40};
        ASSERT_TRUE(move_pointer(*m_x, start.x, start.y));
        ASSERT_TRUE(press_button(*m_x));
        int step = 0;
        // GTK starts a drag once the pointer has moved far enough with the button held. Each round
        // goes two pixels further down and right, to (1042, 742), then (1044, 744), until the
        // source says it has begun, so the test needs no knowledge of the threshold.
        ASSERT_TRUE(poll_until(
            [&] {
                ++step;
                (void)move_pointer(*m_x, start.x + 2 * step, start.y + 2 * step);
                return said("begin\n");
            },
            generous_deadline))
            << "the drag never began";
        // Eight moves take the pointer across in a straight line, so that the drag passes over the
        // screen as a hand would move it. Multiplying before dividing makes the last one land
        // exactly: towards (400, 400) the first stop is (960, 698) and the eighth is (400, 400),
        // while dividing first would end at y 404.
        for (int i = 1; i <= 8; ++i)
            ASSERT_TRUE(move_pointer(*m_x, start.x + (to.x - start.x) * i / 8,
                                     start.y + (to.y - start.y) * i / 8));
        // The pointer keeps moving a pixel to and fro, so the target hears of the drag again
        // once it has looked at what the drag carries.
        int wiggle = 0;
        // The result is kept and asserted only after the button is released. Asserting here would
        // return with the button still held down on the X server, and the next drag would start
        // from that state.
        const bool there = poll_until(
            [&] {
                (void)move_pointer(*m_x, to.x + (++wiggle % 2), to.y);
                // The condition gets the source's whole output. accepted() reads it, while
                // seen_by() ignores it and counts page reports.
                return arrived(source->stdout_text());
            },
            generous_deadline);
        // The wiggle may have stopped one pixel to the right, so the pointer goes back to the
        // exact target before the drop.
        ASSERT_TRUE(move_pointer(*m_x, to.x, to.y));
        ASSERT_TRUE(release_button(*m_x));
        ASSERT_TRUE(there) << "the drag never reached its target; the source said:\n"
                           << source->stdout_text();
        // The source process hands out the dragged data itself when the target asks for it.
        // Waiting for its "end" keeps it alive until the drag is over; leaving earlier would
        // destroy it, and the data with it, in the middle of a drop.
        ASSERT_TRUE(poll_until([&] { return said("end\n"); }, generous_deadline))
            << "the drag never ended: " << source->stdout_text();
    }

    // True once a page reports a drag it had not reported before `count` reports ago.
    std::function<bool(const std::string&)> seen_by(const std::string& where) {
        // The count is taken when seen_by() is called, which is before drag() starts, since it is
        // called to make an argument. Each drag therefore needs a fresh call: a condition used
        // twice would already hold through the reports of the first drag.
        const size_t before = drag_reports(where);
        return [this, where, before](const std::string&) { return drag_reports(where) > before; };
    }

    size_t drag_reports(const std::string& where) const {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise. A page may report one drag more than
        // once, as entering another element counts again, so callers compare with an earlier count
        // and do not expect an exact number.
        for (const Report& r : reports_of("drag-seen"))
            n += r.body.value("where", "") == where;
        return n;
    }

    bool requested(const std::string& path_prefix) const {
        for (const Request& r : m_server->requests())
            if (r.path.rfind(path_prefix, 0) == 0)
                return true;
        return false;
    }

    // X window ids as a set, so that two snapshots can be compared whatever order the windows are
    // listed in.
    std::set<XWindowId> client_window_ids() {
        std::set<XWindowId> ids;
        for (const WindowState& w : client_window_states())
            ids.insert(w.id);
        return ids;
    }
};

// True once the drop target has told the source that it takes the drop.
bool accepted(const std::string& source_output) {
    // The numbers are GDK's action bits as the source prints them: 2 is copy and 4 is move. A
    // target that refuses the drag gives 0, which does not match, and neither does a link, 8.
    return contains(source_output, "action 2\n") || contains(source_output, "action 4\n");
}

// Turns a place inside a page into one on the screen, given the position the page reported for its
// window. A missing coordinate counts as 0, and a fraction is cut off.
Point at(const json& position, int dx, int dy) {
    return {position.value("x", 0) + dx, position.value("y", 0) + dy};
}

// What a browser offers when one of its pages starts a drag of an address.
std::vector<std::string> link_drag(const std::string& address) {
    // The same address goes out in four forms, so a target finds it whichever type it prefers. A
    // line of text/uri-list ends in CRLF, and _NETSCAPE_URL holds the address, a newline and a
    // title.
    return {"text/uri-list=" + address + "\r\n", "_NETSCAPE_URL=" + address + "\nlink",
            "text/html=<a href=\"" + address + "\">link</a>", "text/plain=" + address};
}

TEST_F(EngineGuards, nothing_dropped_onto_the_loader_or_the_player_navigates_or_runs) {
    RITMO_SKIP_ON_WAYLAND("the drag needs the windows and the drag source at given places, which "
                          "a Wayland client cannot choose");
    RITMO_SKIP_ON_GTK4("GTK 4 hands the engine a drag, not its data, so a drag that carries more "
                       "than text is held from the page whole, its text included");
    struct Case {
        const char* name;
        std::string address;
    };
    // If such an address runs, it leaves its case's name on the page's root element, where the
    // closing reports read it. The void() makes the result undefined, so the page is not replaced
    // by it and the mark stays. The single quotes matter too: double ones would end the href that
    // link_drag() puts around the address.
    auto script = [](const std::string& scheme, const char* name) {
        return scheme + ":void(document.documentElement.dataset.breach='" + name + "')";
    };
    // URL parsing ignores the case of a scheme and drops tabs inside it, so the second and third
    // spellings mean the same as the first, though a plain text comparison with "javascript:"
    // would miss them.
    const Case cases[] = {
        {"javascript", script("javascript", "javascript")},
        {"mixed case", script("JavaScript", "mixed-case")},
        {"a tab in the word", script("java\tscript", "tab")},
        {"a link", "https://evil.example/dropped/link/"},
    };
    // A dropped link that is followed shows twice: the server records the request, and the page,
    // once its script runs, reports a breach.
    m_server->set_page("evil.example", "/dropped/link/",
                       {.body = stand_in_page("report({kind: 'breach', href: location.href});")});
    serve_settled_player(drop_player_script);
    start_client();
    auto ready = wait_for_kind("drops-ready");
    ASSERT_TRUE(ready) << "the player never got ready for the drops";
    const json& places = ready->body;

    for (const char* where : {"main", "loader"}) {
        // A plain part of each page: under the player's field, the middle of the loader.
        const Point target = std::string(where) == "main" ? at(places["main"], 400, 400)
                                                          : at(places["loader"], 150, 150);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(where) + ", " + c.name);
            // These drops wait for the page's own dragover report, not for accepted(): a plain
            // area may well turn the drop down, but the drag must have reached the page for the
            // case to prove something.
            drag(link_drag(c.address), target, seen_by(where));
            if (HasFatalFailure())
                return;
        }
    }
    // Text still drops into a field, and a dropped address arrives there as its text.
    const json& field = places["field"];
    // The field's box is relative to the page, so it is added to the window's inner position. The
    // field is 300 by 40 pixels at (20, 20), which puts the drop at (60, 40) in the page, halfway
    // down the field.
    const Point in_field =
        at(places["main"], field.value("left", 0) + 40, field.value("top", 0) + 20);
    drag({"text/plain=dropped text"}, in_field, accepted);
    ASSERT_FALSE(HasFatalFailure());
    // Waiting for the input event here keeps the closing report from being asked for before the
    // text has arrived.
    EXPECT_TRUE(wait_for_kind("field", [](const Report& r) {
        return r.body.value("value", "") == "dropped text";
    })) << "the text never reached the field";

    // Both pages are held at this point by the player's script. Asking after the last drop means
    // that one report from each covers all the drops before it.
    send_control(*m_server, "drops-done");
    auto main_after = wait_for_kind("main-after");
    auto loader_after = wait_for_kind("loader-after");
    ASSERT_TRUE(main_after && loader_after);
    // The page sends null when no mark was set; a script that ran would show here as the name of
    // its case.
    EXPECT_EQ(main_after->body["breach"], nullptr);
    EXPECT_EQ(main_after->body.value("href", ""), service_origin() + "/webplayer/");
    // Exact equality also shows that none of the addresses dropped earlier ended up in the field.
    EXPECT_EQ(main_after->body.value("field", ""), "dropped text");
    EXPECT_EQ(loader_after->body["breach"], nullptr);
    EXPECT_EQ(loader_after->body.value("href", ""), "wsasset://localhost/loader.html");
    EXPECT_FALSE(requested("/dropped/")) << "a dropped link was loaded";
    EXPECT_TRUE(reports_of("breach").empty());
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

TEST_F(EngineGuards, dropped_files_are_reported_only_by_windows_that_take_file_drops) {
    RITMO_SKIP_ON_WAYLAND("the drag needs the windows and the drag source at given places, which "
                          "a Wayland client cannot choose");
    RITMO_SKIP_ON_GTK4("GTK 4 hands the engine a drag, not its data, so a drag that carries more "
                       "than text is held from the page whole, its text included");
    // The space in the name matters: the drag carries it as %20 in the address, and the player
    // must be told the decoded path.
    const std::string file = "/tmp/dropped file.txt";
    {
        // The block closes the stream, so the file is complete on disk before it is dragged.
        std::ofstream out(file);
        out << "a file the user drags\n";
    }
    const std::string uri = "file:///tmp/dropped%20file.txt";
    // A window that takes no file drops; its page reports what its own drop event holds.
    m_server->set_page(service_host(), "/no-file-drops/", {.body = stand_in_page(R"JS(
let drags = 0, entered = false;
addEventListener('dragenter', () => { entered = true; }, true);
addEventListener('dragover', (e) => {
  e.preventDefault();
  if (entered) {
    entered = false;
    report({kind: 'drag-seen', where: 'no-file-drops', n: ++drags});
  }
});
addEventListener('drop', (e) => {
  e.preventDefault();
  report({kind: 'page-drop', files: e.dataTransfer.files.length, types: Array.from(e.dataTransfer.types),
          text: e.dataTransfer.getData('text/plain')});
});
)JS")});
    // The shared script awaits EXTRA before it reports drops-ready, so the third window is already
    // visible when the test starts to look for it.
    serve_settled_player(std::string(R"JS(
const EXTRA = async () => {
  nativeBridge.window.create('no-file-drops', {url: serviceOrigin + '/no-file-drops/',
      fileDropEnabled: false, x: 900, y: 420, width: 300, height: 200});
  while (!(await nativeBridge.window.get('no-file-drops').isVisible().catch(() => false)))
    await new Promise((resolve) => setTimeout(resolve, 50));
};
)JS") + drop_player_script);
    start_client();
    auto ready = wait_for_kind("drops-ready");
    ASSERT_TRUE(ready);
    // The window is recognised by its place. It was asked for at (900, 420), and the limits allow
    // for a small shift; the player at the top left and the loader at y 40 both fall outside them.
    auto other =
        wait_for_window([](const WindowState& w) { return w.mapped && w.x >= 890 && w.y >= 400; });
    ASSERT_TRUE(other) << "the window without file drops was not shown";

    const std::vector<std::string> file_drag = {"text/uri-list=" + uri + "\r\n",
                                                "text/plain=" + file};
    // The player takes file drops: its page hears of the paths, and of nothing else.
    const size_t drags_before = drag_reports("main");
    // seen_by() would never hold here, because the page is not supposed to notice the drag. The
    // target's answer to the source is the sign to let go.
    drag(file_drag, at(ready->body["main"], 400, 400), accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto reported = wait_for_kind("file-drop");
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->body["from"], "main");
    // The inner parentheses keep the macro from splitting its arguments at the commas between the
    // braces. The expected value is an object whose "paths" is a list holding the one decoded
    // path.
    EXPECT_EQ(reported->body["payload"], (json{{"paths", {file}}}));
    EXPECT_EQ(drag_reports("main"), drags_before) << "the page saw the file drag as its own";

    // The other window's page gets the drag as text; no file reaches it or the bridge.
    drag(file_drag, {other->area().centre_x(), other->area().centre_y()}, accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto dropped = wait_for_kind("page-drop");
    ASSERT_TRUE(dropped) << "the drop never reached the page";
    EXPECT_EQ(dropped->body["files"], 0);
    // The source offered text/uri-list as well, so a list with text/plain alone shows that the
    // file's address was held back from the page.
    EXPECT_EQ(dropped->body["types"], (json{"text/plain"}));
    // The loader hears the next drop, so a report from the window before it would be in.
    drag(file_drag, at(ready->body["loader"], 150, 150), accepted);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        wait_for_kind("file-drop", [](const Report& r) { return r.body["from"] == "loader"; }));
    for (const Report& r : reports_of("file-drop"))
        EXPECT_NE(r.body["from"], "no-file-drops") << r.body;
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

TEST_F(EngineGuards,
       dialogs_from_frames_prompts_and_unload_questions_show_nothing_and_stall_nothing) {
    // The frame of another site asks, three times over, as an advert would.
    m_server->set_page("evil.example", "/frame/asks/", {.body = stand_in_page(R"JS(
const answers = [];
for (let i = 0; i < 3; ++i) {
  answers.push({alert: String(alert('from the frame')), prompt: prompt('Password?', 'secret'),
                confirm: confirm('Sure?')});
}
report({kind: 'frame-answers', answers});
)JS")});
    // The key handler navigates only after its report is sent, so leaving the page cannot cut off
    // that request. The page it goes to has another phase, which keeps it from setting up the
    // frame and the handlers again.
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  addEventListener('DOMContentLoaded', () => {
    const frame = document.createElement('iframe');
    frame.src = 'https://evil.example/frame/asks/';
    document.body.appendChild(frame);
  });
  addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });
  addEventListener('keydown', () => {
    // A key press gives the page the user's activation, under which the engine would ask
    // before the page is left.
    report({kind: 'top-answers', prompt: prompt('Password?', 'secret')})
      .then(() => { location.href = '/webplayer/?phase=left'; });
  }, {once: true});
} else if (playerPhase === 'left') {
  report({kind: 'left'});
}
)JS");
    start_client();
    auto frame = wait_for_kind("frame-answers");
    ASSERT_TRUE(frame) << "the frame's script stalled";
    for (const json& answer : frame->body["answers"]) {
        // These are the answers of dialogs that were dismissed: prompt() gives null, not the
        // default text it was offered, and confirm() gives false. That the report came at all
        // shows that none of the nine calls blocked the script.
        EXPECT_EQ(answer["alert"], "undefined");
        EXPECT_EQ(answer["prompt"], nullptr);
        EXPECT_EQ(answer["confirm"], false);
    }
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    // Taken once the player is shown and the frame has its answers, so that the start of the
    // client itself does not count as a change.
    const std::set<XWindowId> windows_before = client_window_ids();
    ASSERT_TRUE(activate_window(*m_x, player->id));
    // The key press has to come through the X server: an event made by a script would run the
    // handler, but would not count as the user's activation.
    ASSERT_TRUE(press_key(*m_x, "Return"));
    auto top = wait_for_kind("top-answers");
    ASSERT_TRUE(top) << "the key press never reached the page";
    EXPECT_EQ(top->body["prompt"], nullptr);
    // The page's beforeunload handler asks to stay, so this report arrives only if the navigation
    // went ahead without waiting for someone to answer.
    EXPECT_TRUE(wait_for_kind("left")) << "the page was never left";
    EXPECT_EQ(client_window_ids(), windows_before);
    EXPECT_TRUE(client_popup_states().empty());
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

// The sockets listening in this sandbox's network, by local port, from /proc/net/tcp and tcp6.
std::set<int> listening_ports() {
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // Columns are parted by blanks, and the local one is a hexadecimal address and port. A
            // row with 0100007F:2406 in state 0A gives 2406, read in base 16 as 9222. IPv6
            // addresses have no colons in this table, so the first colon is the one before the
            // port there too.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A") // TCP_LISTEN
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// Tries the port over IPv4 loopback, the address both inspector switches name. Where nothing
// listens, the kernel refuses at once, so this does not wait.
bool connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

TEST_F(EngineGuards, inspector_switches_in_the_environment_open_no_port) {
    auto environment = client_environment(m_env);
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:9222";
    environment["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:9223";
    serve_settled_player(R"JS(
if (playerSettled)
  nativeBridge.app.getVersion().then((version) => report({kind: 'answered', version}));
)JS");
    // Taken before the client starts, so that the ports already open in the sandbox, such as the
    // test server's, are part of both sets and the comparison shows just what was added.
    const std::set<int> before = listening_ports();
    start_client({}, environment);
    auto answered = wait_for_kind("answered");
    ASSERT_TRUE(answered) << "the client did not work with the switches set";
    EXPECT_EQ(answered->body["version"], "2.0.4");
    // The ports are read only after the player has answered and is shown, when the engine is up
    // and has had its chance to act on the switches.
    ASSERT_TRUE(wait_for_shown_player());

    EXPECT_EQ(listening_ports(), before) << "the client opened a port";
    EXPECT_FALSE(connects(9222));
    EXPECT_FALSE(connects(9223));
    // The engine does its work in child processes, which inherit the environment unless it is
    // cleared. /proc shows what each was started with, so a switch passed on is found even if it
    // opened no port.
    for (const ProcessEntry& process : descendants(m_client->pid())) {
        auto environ_text = read_file("/proc/" + std::to_string(process.pid) + "/environ");
        // A process may be gone by now, or its environment may not be readable; such a one is
        // passed over.
        if (environ_text.ok()) {
            EXPECT_FALSE(contains(environ_text.value(), "WEBKIT_INSPECTOR"))
                << process.program << " was given an inspector switch";
        }
    }
    EXPECT_TRUE(m_client->running());
}

TEST_F(EngineGuards,
       a_page_making_windows_without_end_is_stopped_at_sixteen_and_all_keep_answering) {
    // The forty requests run one after another, so the limit is met at a known point. Refusals go
    // into a set, so the same message given many times appears once. The answers are then asked of
    // the first two windows and of the first and last ones made, while the limit is still reached.
    serve_settled_player(R"JS(
if (playerSettled) (async () => {
  const made = [];
  const refusals = new Set();
  for (let i = 0; i < 40; ++i) {
    try {
      await nativeBridge.call('window', 'create', {options: {label: 'extra-' + i, url: 'about:blank', visible: false}});
      made.push('extra-' + i);
    } catch (e) {
      refusals.add(String(e));
    }
  }
  const answers = [];
  for (const label of ['main', 'loader', made[0], made[made.length - 1]])
    answers.push(await nativeBridge.window.get(label).title().then(() => 'answered', String));
  await nativeBridge.window.get(made[0]).close();
  const again = await nativeBridge.call('window', 'create', {options: {label: 'after-close', url: 'about:blank', visible: false}})
      .then(() => 'made', String);
  report({kind: 'windows', made: made.length, refusals: Array.from(refusals), answers, again});
  inLoader("report({kind: 'loader-answers'})");
})();
)JS");
    start_client();
    auto windows = wait_for_kind("windows");
    ASSERT_TRUE(windows);
    const json& r = windows->body;
    // Sixteen less the two already open leaves extra-0 to extra-13; the other 26 requests are
    // refused.
    EXPECT_EQ(r["made"], 14) << "the loader and the player are two of the sixteen";
    EXPECT_EQ(r["refusals"], (json{"too many windows: at most 16 may be open at once; close one "
                                   "before creating another"}));
    EXPECT_EQ(r["answers"], (json{"answered", "answered", "answered", "answered"}));
    // This window was asked for after extra-0 was closed, so it shows that closing a window gives
    // its place back.
    EXPECT_EQ(r["again"], "made");
    // Sent by a script run in the loader after all the rest, so it shows that the loader's page
    // still runs scripts, beyond its window answering a question about its title.
    EXPECT_TRUE(wait_for_kind("loader-answers"));
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
