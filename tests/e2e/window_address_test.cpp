// Windows the player makes at addresses that GLib's strict parser refuses: they load the site,
// never a page of the client's own.
#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"

namespace e2e {
namespace {

class WindowAddressTest : public ClientTest {};

TEST_F(WindowAddressTest, a_window_at_an_address_with_a_bare_percent_loads_the_site) {
    // The stand-in sees the path decoded.
    m_server->set_page(service_host(), "/100%",
                       {.body = stand_in_page("report({kind: 'loaded', href: location.href});")});
    serve_settled_player(R"JS(
if (playerSettled) {
  nativeBridge.call('window', 'create', {options: {label: 'extra', url: location.origin + '/100%',
                                                   visible: false}})
    .then(() => report({kind: 'created'}), (e) => report({kind: 'refused', message: String(e)}));
}
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("created")) << m_server->describe_traffic();
    auto loaded = wait_for_kind("loaded");
    ASSERT_TRUE(loaded) << "the window did not load the site's page\n"
                        << m_server->describe_traffic() << m_client->stderr_text();
    EXPECT_EQ(loaded->body.value("href", ""), service_origin() + "/100%25");
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
