/*
 * Pins down the values that ritmo::build_start_record hands to the shell (identity, windows,
 * scopes, security rules, packaging), together with the defaults and helpers of
 * ws::WindowDescription. The build can fail, so the tests that use the record assert it before
 * reading through it. Several checks join many fields with || or && in one expectation; a failure
 * there tells that some field differs but not which.
 */
#include "app_menu.h"
#include "start_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(StartRecord, identity_and_product_carry_the_fixed_values) {
    auto record = ritmo::build_start_record();
    ASSERT_TRUE(record) << record.message();
    EXPECT_EQ(record->identity.name, "Ритмолента");
    EXPECT_EQ(record->identity.authors, "Ритмолента");
    EXPECT_EQ(record->identity.description, "Ритмолента");
    // The version is held twice, as parsed parts here and as product text below, and the two must
    // change together.
    EXPECT_EQ(record->identity.version, (ws::SemVer{2, 0, 4, "", ""}));
    EXPECT_EQ(record->config.product.product_name, "Ритмолента");
    EXPECT_EQ(record->config.product.version, "2.0.4");
    EXPECT_FALSE(record->has_window_icon || record->has_app_icon || record->has_tray_icon);
    EXPECT_TRUE(record->runnable_programs.empty());
}

TEST(StartRecord, lists_only_the_hidden_loader_window) {
    auto record = ritmo::build_start_record();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->config.windows.size(), 1u);
    ws::WindowDescription expected; // every field not named below keeps its default
    expected.label = "loader";
    expected.address = ws::WindowAddress::relative("loader.html");
    expected.center = true;
    expected.width = 300;
    expected.height = 300;
    expected.resizable = false;
    expected.maximizable = false;
    expected.minimizable = false;
    expected.title = "Ритмолента";
    expected.visible = false;
    // A changed default would reach both sides alike and go unnoticed here; the next test is the
    // one that holds the defaults.
    EXPECT_EQ(record->config.windows[0], expected);
}

TEST(StartRecord, window_defaults_are_those_a_page_gets) {
    ws::WindowDescription d;
    EXPECT_EQ(d.label, "main");
    EXPECT_EQ(d.address, ws::WindowAddress::relative("index.html"));
    EXPECT_EQ(d.width, 800);
    EXPECT_EQ(d.height, 600);
    EXPECT_TRUE(d.file_drop_enabled && d.resizable && d.maximizable && d.minimizable &&
                d.closable && d.focus && d.visible && d.decorations);
    EXPECT_FALSE(d.center || d.fullscreen || d.transparent || d.maximized || d.always_on_top ||
                 d.content_protected || d.skip_taskbar || d.hidden_title || d.accept_first_mouse);
    EXPECT_FALSE(d.x || d.y || d.min_width || d.min_height || d.max_width || d.max_height ||
                 d.user_agent || d.tabbing_identifier || d.additional_browser_args);
    EXPECT_EQ(d.theme, ws::Theme::none);
    EXPECT_EQ(d.title_bar_style, ws::TitleBarStyle::visible);
}

TEST(StartRecord, limits_and_position_need_both_fields) {
    ws::WindowDescription d;
    // Each pair starts half filled: a minimum width without a height, a maximum height without a
    // width and an x without a y give no limit and no position at all. The later checks read the
    // halves that were added last: 580, 1200 and 20.
    d.min_width = 640;
    d.max_height = 900;
    d.x = 10;
    EXPECT_FALSE(ws::min_size_of(d));
    EXPECT_FALSE(ws::max_size_of(d));
    EXPECT_FALSE(ws::position_of(d));
    d.min_height = 580;
    d.max_width = 1200;
    d.y = 20;
    ASSERT_TRUE(ws::min_size_of(d));
    EXPECT_EQ(ws::min_size_of(d)->height, 580);
    ASSERT_TRUE(ws::max_size_of(d));
    EXPECT_EQ(ws::max_size_of(d)->width, 1200);
    ASSERT_TRUE(ws::position_of(d));
    EXPECT_EQ(ws::position_of(d)->y, 20);
}

TEST(StartRecord, scopes_security_and_packaging) {
    auto record = ritmo::build_start_record();
    ASSERT_TRUE(record);
    const ws::ConfigRecord& c = record->config;
    ASSERT_EQ(c.http_scope.allowed.size(), 2u);
    EXPECT_EQ(c.http_scope.allowed[0].source(), "https://*/");
    EXPECT_EQ(c.http_scope.allowed[1].source(), "http://*/");
    EXPECT_TRUE(c.file_scope.allow.empty() && c.file_scope.deny.empty());
    // The closing `.+` needs one more character after `\w+`, so `tel:1` does not match while
    // `tel:12` does, with `1` taken by `\w+` and `2` by `.+`.
    EXPECT_EQ(record->link_pattern.source(), R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");

    EXPECT_FALSE(c.security.csp || c.security.dev_csp);
    EXPECT_FALSE(c.security.freeze_prototype || c.security.isolation_pattern);
    ASSERT_EQ(c.security.remote_domain_access.size(), 1u);
    // Under AccessGate::judge this rule lets an https page of the domain call commands and modules
    // from the window `main`. The empty extension list refuses it every extension call, and the
    // same page in another window or over plain http is not covered by the rule.
    const ws::RemoteDomainRule& rule = c.security.remote_domain_access[0];
    EXPECT_FALSE(rule.domain.empty());
    EXPECT_EQ(rule.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(rule.extensions.empty());
    EXPECT_EQ(rule.scheme, std::optional<std::string>("https"));
    EXPECT_TRUE(rule.enable_modules);

    EXPECT_FALSE(c.updater.active || !c.updater.endpoints.empty() || !c.updater.public_key.empty());
    EXPECT_FALSE(c.has_tray || c.has_cli_schema || c.private_interfaces);
    EXPECT_TRUE(c.plugins.empty());
    EXPECT_EQ(c.packaging.identifier, "ru.ritmolenta.player");
    EXPECT_EQ(c.packaging.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns",
                                        "icons/icon.ico"}));
    EXPECT_EQ(c.packaging.macos.minimum_system_version, "10.13");
    EXPECT_EQ(c.build.front_end_dir, "../src");
    EXPECT_EQ(c.build.dev_front_end, "../src");
    EXPECT_TRUE(c.build.global_bridge_object);
}

} // namespace
