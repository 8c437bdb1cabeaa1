// The client across starts and launches: the service's website data survives a restart in the
// application's own folders, other sites' data does not, and a second launch hands over to the
// running client.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"

#include <glib.h>
#include <cstdio>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <thread>
#include <sys/stat.h>

namespace e2e {
namespace {

// The player stores a login cookie and a local-storage value and, where `withFrame` is true,
// holds a frame of another site that stores its own; each document reports what it found from
// earlier starts.
constexpr const char* storing_player = R"JS(
if (playerSettled) (async () => {
  const found = {cookie: document.cookie, stored: localStorage.getItem('login')};
  document.cookie = 'login=ok; max-age=86400; path=/; secure';
  localStorage.setItem('login', 'kept');
  // The service worker's cache: the engine keeps it in a folder of its own.
  try {
    await (await caches.open('player')).put('/webplayer/cached', new Response('kept'));
  } catch (e) {
    report({kind: 'page-error', message: 'caches: ' + e});
  }
  if (withFrame) {
    const frame = document.createElement('iframe');
    frame.src = 'https://evil.example/frame';
    document.documentElement.appendChild(frame);
  }
  report(Object.assign({kind: 'player-found'}, found));
})();
)JS";

constexpr const char* storing_frame = R"JS(
const found = localStorage.getItem('tracker');
localStorage.setItem('tracker', 'kept');
indexedDB.open('tracker').onsuccess = () =>
  report({kind: 'frame-found', stored: found});
)JS";

// The files under `dir` whose bytes name `text` (every file for an empty text).
std::vector<std::string> files_naming(const std::string& dir, const std::string& text) {
    std::vector<std::string> found;
    GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
    if (!listing)
        return found;
    while (const char* name = g_dir_read_name(listing)) {
        const std::string path = dir + "/" + name;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            auto inner = files_naming(path, text);
            found.insert(found.end(), inner.begin(), inner.end());
        } else if (auto bytes = read_file(path); bytes && bytes.value().find(text) != std::string::npos) {
            found.push_back(path);
        }
    }
    g_dir_close(listing);
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string with_mode(const std::string& path) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(mode_of(path)));
    return path + " " + mode;
}

// The folders and files under `dir` (itself included) that others than the user may read,
// enter or write, each with its mode.
std::vector<std::string> open_to_others(const std::string& dir) {
    std::vector<std::string> found;
    if (mode_of(dir) & 0077)
        found.push_back(with_mode(dir));
    GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
    if (!listing)
        return found;
    while (const char* name = g_dir_read_name(listing)) {
        const std::string path = dir + "/" + name;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
            !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            auto inner = open_to_others(path);
            found.insert(found.end(), inner.begin(), inner.end());
        } else if (mode_of(path) & 0077) {
            found.push_back(with_mode(path));
        }
    }
    g_dir_close(listing);
    return found;
}

class Session : public ClientTest {
protected:
    // Runs the client until the player, and its frame if it has one, have reported, then
    // ends it. Returns the player's report of this run.
    nlohmann::json run_once(std::size_t run, bool with_frame) {
        serve_settled_player(std::string("const withFrame = ") + (with_frame ? "true" : "false") +
                             ";\n" + storing_player);
        start_client();
        const bool reported = poll_until(
            [&] {
                return reports_of("player-found").size() >= run &&
                       (!with_frame || !reports_of("frame-found").empty());
            },
            generous_deadline);
        if (!reported) {
            ADD_FAILURE() << m_server->describe_traffic();
            return {};
        }
        // The engine writes storage in batches within a second or so.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        m_client.reset();
        return reports_of("player-found").at(run - 1).body;
    }
};

TEST_F(Session, the_service_keeps_its_login_across_a_restart_and_a_foreign_frame_keeps_nothing) {
    m_server->set_page("evil.example", "/frame", {.body = stand_in_page(storing_frame)});
    nlohmann::json player = run_once(1, true);
    EXPECT_EQ(player["stored"], nullptr) << "data from before the first start";

    const std::string home = m_env.session.at("HOME");
    const std::string data = home + "/.local/share/ru.ritmolenta.player";
    const std::string cache = home + "/.cache/ru.ritmolenta.player";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    // So is everything the engine made in them: caches, storage, cookies.
    EXPECT_TRUE(g_file_test((cache + "/CacheStorage").c_str(), G_FILE_TEST_IS_DIR));
    for (const std::string& dir : {data, cache})
        for (const std::string& open : open_to_others(dir))
            ADD_FAILURE() << "readable by others: " << open;
    EXPECT_TRUE(g_file_test((data + "/cookies.sqlite").c_str(), G_FILE_TEST_EXISTS));
    // The engine did keep something for the frame's site: the folders name it.
    EXPECT_FALSE(files_naming(data, "evil.example").empty());

    // The second start shows no frame, so whatever names the frame's site afterwards is what
    // the first start left.
    player = run_once(2, false);
    EXPECT_EQ(player["cookie"], "login=ok");
    EXPECT_EQ(player["stored"], "kept");
    const auto left = files_naming(home, "evil.example");
    EXPECT_TRUE(left.empty()) << "another site's data survived the restart: " << left.front();
    // Nothing is written outside the application's own folders.
    for (const std::string& file : files_naming(home, ""))
        EXPECT_TRUE(file.rfind(data + "/", 0) == 0 || file.rfind(cache + "/", 0) == 0) << file;
    expect_no_page_errors();
}

// The topmost mapped top-level window on the display.
XWindowId topmost_window(Display* display) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XWindowId top = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && !attributes.override_redirect)
                top = children[i];
        }
        XFree(children);
    }
    return top;
}

TEST_F(Session, a_second_launch_brings_the_running_client_to_the_front_and_ends_with_0) {
    RITMO_SKIP_ON_WAYLAND("weston 10 offers no client a way to come forward (xdg-activation), and "
                          "the window that covers the player here is an X window over the "
                          "compositor's");
    serve_settled_player("");
    start_client();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);

    // Another program's window covers the player.
    auto cover = ClientProcess::spawn("/usr/bin/xclock", {"-geometry", "1200x1000+0+0"},
                                      client_environment(m_env));
    ASSERT_TRUE(cover) << cover.message();
    Display* display = XOpenDisplay(m_env.session.at("DISPLAY").c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(poll_until([&] { return topmost_window(display) != player->id &&
                                        topmost_window(display) != 0; },
                           generous_deadline));

    auto second = ClientProcess::spawn(build_paths().client, {}, client_environment(m_env));
    ASSERT_TRUE(second) << second.message();
    auto status = second.value()->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the second launch kept running";
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << second.value()->stderr_text();
    EXPECT_TRUE(poll_until([&] { return topmost_window(display) == player->id; },
                           generous_deadline))
        << "the running client's player did not come to the front";
    EXPECT_TRUE(m_client->running());
    XCloseDisplay(display);
}

TEST_F(Session, of_two_launches_at_once_one_runs_and_the_other_hands_over_with_0) {
    serve_settled_player("");
    auto first = ClientProcess::spawn(build_paths().client, {}, client_environment(m_env));
    auto second = ClientProcess::spawn(build_paths().client, {}, client_environment(m_env));
    ASSERT_TRUE(first && second);
    // One of them ends with 0 at once; the other keeps running and shows the player.
    std::optional<ExitStatus> ended;
    ClientProcess* running = nullptr;
    ASSERT_TRUE(poll_until(
        [&] {
            if (!first.value()->running()) {
                ended = first.value()->wait_for_exit(std::chrono::seconds(1));
                running = second.value().get();
            } else if (!second.value()->running()) {
                ended = second.value()->wait_for_exit(std::chrono::seconds(1));
                running = first.value().get();
            }
            return running != nullptr;
        },
        generous_deadline))
        << "both launches kept running";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited_with(0)) << ended->describe();
    EXPECT_TRUE(poll_until(
        [&] {
            for (XWindowId id : client_windows(*m_x, running->pid()))
                if (auto state = window_state(*m_x, id); state && is_player(*state) && state->mapped)
                    return true;
            return false;
        },
        generous_deadline));
    EXPECT_TRUE(running->running());
}

TEST_F(Session, every_window_carries_the_application_icon) {
    serve_settled_player("");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    if (wayland_run()) {
        // A Wayland window carries no icon: the desktop takes it from the entry its application
        // id names.
        const auto windows = client_window_states();
        ASSERT_FALSE(windows.empty());
        for (const WindowState& w : windows)
            EXPECT_EQ(w.app_id, "ru.ritmolenta.player") << w.title;
        return;
    }
    Display* display = XOpenDisplay(m_env.session.at("DISPLAY").c_str());
    ASSERT_NE(display, nullptr);
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    const auto windows = client_windows(*m_x, m_client->pid());
    ASSERT_FALSE(windows.empty());
    for (XWindowId window : windows) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, icon, 0, 2, False, AnyPropertyType, &type, &format,
                           &items, &left, &data);
        // The first two items are the icon's width and height.
        EXPECT_EQ(items, 2u) << "window " << window << " has no icon";
        if (data && items == 2) {
            const auto* size = reinterpret_cast<const unsigned long*>(data);
            EXPECT_GT(size[0], 0u);
            EXPECT_GT(size[1], 0u);
        }
        if (data)
            XFree(data);
    }
    XCloseDisplay(display);
}

} // namespace
} // namespace e2e
