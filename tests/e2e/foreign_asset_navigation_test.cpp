// A foreign page in the player's window sends that window to the client's own origin. The
// client's pages have every right of the bridge in any window, so such a page must never come
// up where a foreign page asked for it.

#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/settled_player.h"
#include "support/stand_in_server.h"
#include "support/x_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

struct Way {
    const char* name;
    const char* refresh; // the foreign page's Refresh header, "" for none
    const char* script;  // run by the foreign page
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class ForeignAssetNavigation : public ClientTest, public ::testing::WithParamInterface<Way> {};

TEST_P(ForeignAssetNavigation,
       the_foreign_page_stays_and_no_client_page_runs_in_the_player_window) {
    const Way& way = GetParam();
    const std::string foreign = "https://evil.example/away/";
    // The settled player follows a link away once. A client page that comes up in `main` runs
    // the loader's script there, which sends the window back to the player address with the
    // standing of the client's own origin: that document reports `returned`.
    serve_settled_player("if (playerSettled && sessionStorage.getItem('went') === '1') {\n"
                         "  report({kind: 'outcome', what: 'returned'});\n"
                         "} else if (playerSettled) {\n"
                         "  sessionStorage.setItem('went', '1');\n"
                         "  setTimeout(() => location.assign(" + js(foreign) + "), 300);\n"
                         "}\n");
    Page page{.body = stand_in_page(
                  std::string(way.script) +
                  "\nsetTimeout(() => report({kind: 'outcome', what: 'stayed'}), 2500);\n")};
    if (*way.refresh)
        page.headers.emplace_back("Refresh", way.refresh);
    m_server->set_page("evil.example", "/away/", page);
    start_client();

    const auto outcome = wait_for_kind("outcome");
    ASSERT_TRUE(outcome) << "neither the foreign page nor the player reported";
    EXPECT_EQ(outcome->body.value("what", ""), "stayed")
        << "the client's own page came up in `main` on a foreign page's navigation and used the "
           "bridge there";
    expect_no_page_errors();
}

const Way ways[] = {
    {"location_assignment", "",
     "setTimeout(() => { location.href = 'wsasset://localhost/loader.html'; }, 200);"},
    {"refresh_header", "0; url=wsasset://localhost/loader.html", ""},
    {"meta_refresh", "",
     "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" "
     "content=\"0; url=wsasset://localhost/loader.html\">');"},
    {"form_post", "",
     "addEventListener('load', () => { const f = document.createElement('form'); "
     "f.method = 'POST'; f.action = 'wsasset://localhost/loader.html'; document.body.append(f); "
     "f.submit(); });"},
    // A frame of the client's origin inside the foreign page would be cross-origin to it; a
    // refused one stays the empty document of the page's own origin.
    {"asset_frame", "",
     "addEventListener('load', () => { const f = document.createElement('iframe'); "
     "f.src = 'wsasset://localhost/loader.html'; document.body.append(f); "
     "setTimeout(() => report({kind: 'outcome', what: f.contentDocument ? 'stayed' : "
     "'asset frame loaded'}), 1500); });"},
};

INSTANTIATE_TEST_SUITE_P(, ForeignAssetNavigation, ::testing::ValuesIn(ways), case_name);

// An advert frame in the player sends the top page there when the user clicks it, as the web
// lets a frame do after a click.
class AdvertFrame : public ClientTest {};

TEST_F(AdvertFrame, a_click_does_not_bring_the_clients_own_page_into_the_player_window) {
    serve_settled_player(R"JS(
if (playerSettled && sessionStorage.getItem('framed') === '1') {
  report({kind: 'outcome', what: 'returned'});
} else if (playerSettled) {
  sessionStorage.setItem('framed', '1');
  addEventListener('DOMContentLoaded', () => {
    document.body.style.margin = '0';
    document.body.insertAdjacentHTML('beforeend', '<iframe src="https://evil.example/ad/" ' +
        'style="position:fixed;left:0;top:0;width:100vw;height:100vh;border:0"></iframe>');
  });
}
)JS");
    m_server->set_page("evil.example", "/ad/", {.body = stand_in_page(R"JS(
report({kind: 'ad-shown'});
addEventListener('click', () => {
  top.location = 'wsasset://localhost/loader.html';
  setTimeout(() => report({kind: 'outcome', what: 'stayed'}), 2500);
});
)JS", "<div style='height:100vh'>advert</div>")});
    start_client();
    ASSERT_TRUE(wait_for_kind("ad-shown"));
    const auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    // The frame has been laid out over the whole page by the time the window is mapped and the
    // advert has reported; a short pause lets the first paint land before the click.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(activate_window(*m_x, player->id).ok());
    ASSERT_TRUE(click(*m_x, player->x + player->size.width / 2,
                      player->y + player->size.height / 2)
                    .ok());

    const auto outcome = wait_for_kind("outcome");
    ASSERT_TRUE(outcome) << "neither the advert nor the player reported after the click";
    EXPECT_EQ(outcome->body.value("what", ""), "stayed")
        << "the advert frame brought the client's own page into `main`, where it used the bridge";
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
