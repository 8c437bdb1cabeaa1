// A page that changes a window and asks at once gets what it set, although the toolkit and the
// display take the change some moments later (a shown window) or only when the window is shown
// (a hidden one); and the window then has what the page was told.
#include "support/client_test.h"

#include <nlohmann/json.hpp>

namespace e2e {
namespace {

using nlohmann::json;

class WindowChanges : public ClientTest {};

TEST_F(WindowChanges, a_size_and_a_place_set_are_answered_at_once_for_shown_and_hidden_windows) {
    RITMO_SKIP_ON_WAYLAND("a Wayland client has no place on screen to answer, and its outer size "
                          "holds the shadow the toolkit draws around it");
    serve_settled_player(R"JS(
if (playerSettled) (async () => {
  const tick = () => new Promise((resolve) => setTimeout(resolve, 50));
  const answers = {};
  // The menu bar's height, which the outer sizes add: read off a window that has settled.
  const probe = nativeBridge.window.get('probe');
  await nativeBridge.call('window', 'create', {options: {label: 'probe', url: 'nothing-here.html'}});
  for (let s = await probe.innerSize(); s.width !== 800 || s.height !== 600;
       s = await probe.innerSize())
    await tick();
  const menu = (await probe.outerSize()).height - 600;
  for (const [label, visible] of [['shown', true], ['hidden', false]]) {
    await nativeBridge.call('window', 'create',
                            {options: {label, url: 'nothing-here.html', title: label, visible}});
    const w = nativeBridge.window.get(label);
    const a = answers[label] = {};
    await w.setSize({width: 640, height: 480});
    a.innerSize = await w.innerSize();
    a.outerSize = await w.outerSize();
    await w.setPosition({x: 100, y: 120});
    a.outerPosition = await w.outerPosition();
    a.innerPosition = await w.innerPosition();
    await w.setSize({width: 500, height: 400});
    a.innerSizeAgain = await w.innerSize();
  }
  report({kind: 'answers', menu, answers});
  await nativeBridge.window.get('hidden').show();
  report({kind: 'hidden-shown'});
})();
)JS");
    start_client();

    auto answered = wait_for_kind("answers");
    ASSERT_TRUE(answered);
    const int menu = answered->body["menu"];
    const json expected = {
        {"innerSize", {{"width", 640}, {"height", 480}}},
        {"outerSize", {{"width", 640}, {"height", 480 + menu}}},
        {"outerPosition", {{"x", 100}, {"y", 120}}},
        {"innerPosition", {{"x", 100}, {"y", 120 + menu}}},
        {"innerSizeAgain", {{"width", 500}, {"height", 400}}},
    };
    for (const char* label : {"shown", "hidden"}) {
        SCOPED_TRACE(label);
        const json& got = answered->body["answers"][label];
        for (const auto& [query, value] : expected.items())
            EXPECT_EQ(got[query], value) << query;
    }

    // Both windows come to have what their page was told, the hidden one once it is shown.
    ASSERT_TRUE(wait_for_kind("hidden-shown"));
    for (const char* label : {"shown", "hidden"}) {
        EXPECT_TRUE(wait_for_window([&](const WindowState& w) {
            return w.title == label && w.mapped && w.x == 100 && w.y == 120 &&
                   w.size == Size{500, 400 + menu};
        })) << label << " is not 500 x 400 at (100, 120) on the display";
    }
}

} // namespace
} // namespace e2e
