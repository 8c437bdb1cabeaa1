// The client under a real window manager (Debian's openbox), which, unlike the bare display of
// the other tests, decides which window is in front and which has the focus.
#include "support/client_test.h"
#include "support/desktop_session.h"

#include <filesystem>

namespace e2e {
namespace {

class WindowManager : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        RITMO_SKIP_ON_WAYLAND("openbox manages X windows; there the compositor decides, and "
                              "weston 10 offers no client a way to come forward (xdg-activation)");
        const std::string openbox = "/usr/bin/openbox";
        if (!std::filesystem::exists(openbox))
            GTEST_SKIP() << "openbox is not installed (Debian's openbox)";
        auto started = DesktopProcess::start(openbox, {"--sm-disable"}, client_environment(m_env));
        ASSERT_TRUE(started) << started.message();
        m_window_manager = std::move(started).value();
        ASSERT_TRUE(poll_until([&] { return window_manager_runs(*m_x); }, generous_deadline))
            << m_window_manager->process().stderr_text();
    }

    std::unique_ptr<DesktopProcess> m_window_manager;
};

// A shop's IT person starts the client again from the menu while another program is in front:
// the window manager gives the running client's player the focus, with the launcher's startup
// id handed over, and the second launch ends with 0.
TEST_F(WindowManager, a_second_launch_brings_the_player_in_front_of_another_application) {
    serve_settled_player("if (playerSettled) report({kind: 'shown'});");
    start_client();
    ASSERT_TRUE(wait_for_kind("shown"));
    // The window manager has taken the player into a frame of its own: it is found among the
    // windows it manages, by its title.
    std::optional<XWindowId> player;
    ASSERT_TRUE(poll_until(
        [&] {
            for (XWindowId window : managed_windows(*m_x))
                if (text_property(*m_x, window, "_NET_WM_NAME") == player_title())
                    player = window;
            return player.has_value();
        },
        generous_deadline));
    auto other = ClientProcess::spawn(RITMO_DRAG_SOURCE_PATH, {"100", "100", "text/plain=x"},
                                      client_environment(m_env));
    ASSERT_TRUE(other) << other.message();
    ASSERT_TRUE(poll_until(
        [&] { return other.value()->stdout_text().find("ready\n") != std::string::npos; },
        generous_deadline));
    ASSERT_TRUE(poll_until(
        [&] {
            auto active = active_window(*m_x);
            return active && *active != *player;
        },
        generous_deadline))
        << "the other application never took the focus";

    auto environment = client_environment(m_env);
    environment["DESKTOP_STARTUP_ID"] = "e2e-launcher-1_TIME0";
    auto second = ClientProcess::spawn(build_paths().client, {}, environment);
    ASSERT_TRUE(second) << second.message();
    auto ended = second.value()->wait_for_exit(generous_deadline);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited_with(0)) << ended->describe() << second.value()->stderr_text();
    EXPECT_TRUE(poll_until([&] { return active_window(*m_x) == player; }, generous_deadline))
        << "the player window did not come to the front";
}

// The window manager takes a window's states and sizes some moments after the client asks for
// them. A page that changes one and asks at once gets what it set, and a toggle made twice in a
// row goes there and back.
TEST_F(WindowManager, a_page_that_changes_a_window_and_asks_at_once_gets_what_it_set) {
    serve_settled_player(R"JS(
if (playerSettled) (async () => {
  await nativeBridge.call('window', 'create', {options: {label: 'tool', url: 'nothing-here.html'}});
  const w = nativeBridge.window.get('tool');
  const answers = [];
  const change = async (name, args, query) => {
    await w[name](...args);
    answers.push([name, JSON.stringify(args), await w[query]()]);
  };
  await change('setSize', [{width: 640, height: 480}], 'innerSize');
  await change('maximize', [], 'isMaximized');
  await change('unmaximize', [], 'isMaximized');
  await w.toggleMaximize();
  await change('toggleMaximize', [], 'isMaximized');
  await change('setFullscreen', [true], 'isFullscreen');
  await change('setFullscreen', [false], 'isFullscreen');
  await change('minimize', [], 'isMinimized');
  await change('unminimize', [], 'isMinimized');
  report({kind: 'answers', answers});
})();
)JS");
    start_client();
    auto answered = wait_for_kind("answers");
    ASSERT_TRUE(answered);
    const nlohmann::json expected = nlohmann::json::parse(R"([
        ["setSize", "[{\"width\":640,\"height\":480}]", {"width": 640, "height": 480}],
        ["maximize", "[]", true],
        ["unmaximize", "[]", false],
        ["toggleMaximize", "[]", false],
        ["setFullscreen", "[true]", true],
        ["setFullscreen", "[false]", false],
        ["minimize", "[]", true],
        ["unminimize", "[]", false]
    ])");
    EXPECT_EQ(answered->body["answers"], expected);
}

} // namespace
} // namespace e2e
