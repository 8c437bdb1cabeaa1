// The client in a Wayland session, the default of Debian's GNOME: weston on the sandbox's X
// display is the compositor, with a seat, and the client gets no X display at all.
#include "support/client_test.h"
#include "support/compositor_scene.h"
#include "support/desktop_session.h"

namespace e2e {
namespace {

constexpr const char* socket_name = "wayland-ritmo";

class Wayland : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        auto weston = DesktopProcess::start_weston(m_env, socket_name);
        if (!weston)
            GTEST_SKIP() << weston.message();
        m_weston = std::move(weston).value();
    }

    std::unique_ptr<DesktopProcess> m_weston;
};

// The start and the ready path as a user sees them: both windows come with the application id
// that the desktop matches to the installed desktop entry, and their titles; the page's
// clipboard works; and a second launch hands the running client the activation token its
// launcher gave it, then ends with 0.
TEST_F(Wayland, both_windows_show_with_the_app_id_and_a_second_launch_hands_over_its_token) {
    auto environment = wayland_client_environment(m_env, socket_name);
    // The client's side of the protocol, as the compositor hears it.
    environment["WAYLAND_DEBUG"] = "client";
    environment["G_MESSAGES_DEBUG"] = "ritmolenta";
    serve_settled_player(R"JS(
if (playerSettled) (async () => {
  await nativeBridge.clipboard.writeText('Плейлист №1');
  report({kind: 'shown', visibility: document.visibilityState,
          clipboard: await nativeBridge.clipboard.readText()});
})().catch(e => report({kind: 'page-error', message: String(e)}));
)JS");
    start_client({}, environment);
    auto shown = wait_for_kind("shown");
    ASSERT_TRUE(shown) << m_server->describe_traffic() << m_client->stderr_text().substr(0, 4000);
    EXPECT_EQ(shown->body["visibility"], "visible");
    EXPECT_EQ(shown->body["clipboard"], "Плейлист №1");
    expect_no_page_errors();

    const std::string log = m_client->stderr_text();
    EXPECT_GE(count_of(log, "set_app_id(\"ru.ritmolenta.player\")"), 2u);
    for (const std::string& title : {product_name, player_title()})
        EXPECT_NE(log.find("set_title(\"" + title + "\")"), std::string::npos) << title;
    EXPECT_TRUE(client_window_states().empty()) << "the client opened X windows";

    auto second_environment = wayland_client_environment(m_env, socket_name);
    second_environment["XDG_ACTIVATION_TOKEN"] = "e2e-launcher-token";
    auto second = ClientProcess::spawn(build_paths().client, {}, second_environment);
    ASSERT_TRUE(second) << second.message();
    auto ended = second.value()->wait_for_exit(generous_deadline);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited_with(0)) << ended->describe() << second.value()->stderr_text();
    EXPECT_TRUE(poll_until(
        [&] {
            return m_client->stderr_text().find("comes forward with the launcher's token") !=
                   std::string::npos;
        },
        generous_deadline));
    EXPECT_TRUE(m_client->running());
}

// What weston's scene-graph stream says of each view, as the window helpers of a Wayland run
// read it: titles that hold quotes or no application id, boxes partly off the output, and the
// three ways weston writes opacity.
TEST(SceneGraph, reads_role_owner_title_app_id_and_places_of_every_view) {
    const char* text = R"(Weston scene graph at 10708.698787575:

Output 0 (screen0):
	position: (0, 0) -> (1280, 1000)
	mode: 1280x1000@60.000Hz

Layer 1 (pos 0xfffffffe):
	View 0 (role wl_pointer-cursor, PID 34, surface ID 22, cursor, 0x55eb2c1c8800):
		position: (-5, -5) -> (27, 27)
		[not opaque]
Layer 5 (pos 0x50000000):
	View 0 (role xdg_toplevel, PID 72, surface ID 23, top-level window 'It's 'quoted'' of ru.ritmolenta.player, 0x55eb2c366530):
		position: (327, 358) -> (679, 773)
		[opaque: (353, 381) -> (653, 744)]
		outputs: 0 (screen0) (primary)
	View 1 (role xdg_toplevel, PID 72, surface ID 30, top-level window 'Ритмолента | ritmolenta.ru', 0x55eb2c366531):
		position: (-20, 10) -> (100, 110)
		[fully opaque]
	View 2 (role xdg_popup, PID 72, surface ID 31, [no description available], 0x55eb2c366532):
		position: (1, 2) -> (3, 4)
)";
    const auto views = parse_scene_graph(text);
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].role, "wl_pointer-cursor");
    EXPECT_EQ(views[0].box, (ScreenRect{-5, -5, 32, 32}));
    EXPECT_FALSE(views[0].opaque);

    EXPECT_EQ(views[1].role, "xdg_toplevel");
    EXPECT_EQ(views[1].pid, 72);
    EXPECT_EQ(views[1].surface, 23u);
    EXPECT_EQ(views[1].title, "It's 'quoted'");
    EXPECT_EQ(views[1].app_id, "ru.ritmolenta.player");
    EXPECT_EQ(views[1].area(), (ScreenRect{353, 381, 300, 363}));

    EXPECT_EQ(views[2].title, "Ритмолента | ritmolenta.ru");
    EXPECT_EQ(views[2].app_id, "");
    EXPECT_EQ(views[2].area(), (ScreenRect{-20, 10, 120, 100}));

    EXPECT_EQ(views[3].role, "xdg_popup");
    EXPECT_EQ(views[3].title, "");
    EXPECT_NE(scene_window_id(views[1]), scene_window_id(views[2]));
}

} // namespace
} // namespace e2e
