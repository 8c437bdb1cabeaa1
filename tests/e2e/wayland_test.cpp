// The client in a Wayland session, the default of Debian's GNOME: weston on the sandbox's X
// display is the compositor, with a seat, and the client gets no X display at all.
#include "support/client_test.h"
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

} // namespace
} // namespace e2e
