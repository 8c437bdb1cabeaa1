#include "core/module_dispatch.h"

#include "core/event_bus.h"
#include "support/fake_platform.h"
#include "windowshell/builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using nlohmann::json;

constexpr const char* link_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
constexpr const char* link_refusal =
    R"(shell error: argument at position 0 failed validation against the pattern ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
constexpr const char* not_found = "webview not found: invalid label or it was closed";

StartRecord make_record() {
    ConfigRecord config;
    config.http_scope.allowed.push_back(GlobPattern::parse("https://*/").value());
    config.http_scope.allowed.push_back(GlobPattern::parse("http://*/").value());
    return StartRecord{
        .config = std::move(config),
        .identity = {"Ритмолента", parse_semver("2.0.4").value(), "Ритмолента", "Ритмолента"},
        .link_pattern = LinkPattern::compile(link_pattern).value(),
    };
}

// An answer as the page sees it: {"ok":..,"value":..}, so that tables can state it as JSON.
json seen(const Answer& answer) {
    return {{"ok", answer.ok}, {"value", answer.value}};
}
json resolved(json value) {
    return {{"ok", true}, {"value", std::move(value)}};
}
json rejected(const std::string& text) {
    return {{"ok", false}, {"value", text}};
}

class ModuleDispatch : public ::testing::Test {
protected:
    // Sends one call and leaves its answer, once it comes, in the returned slot.
    std::shared_ptr<std::optional<Answer>> send(const std::string& module, const std::string& op,
                                                json args, const std::string& caller = "main") {
        auto slot = std::make_shared<std::optional<Answer>>();
        AnswerChannel channel(
            [this, slot](Answer answer) { platform.signal([&] { *slot = std::move(answer); }); });
        dispatcher.dispatch(ModuleCall{module, op, std::move(args), caller, std::move(channel)});
        return slot;
    }

    // Sends one call and runs the main loop until it is answered, or until it ended the
    // process, which a call that should have been refused must not do.
    json call(const std::string& module, const std::string& op, json args = json::object(),
              const std::string& caller = "main") {
        const std::size_t exits = platform.exit_codes.size();
        auto slot = send(module, op, std::move(args), caller);
        platform.run_until([&] { return slot->has_value() || platform.exit_codes.size() > exits; });
        if (!slot->has_value())
            return {{"exited", platform.exit_codes.back()}};
        return seen(**slot);
    }

    StartRecord record = make_record();
    test::FakePlatform platform;
    EventBus events{platform};
    ModuleDispatcher dispatcher{record, platform, events};
};

struct CallCase {
    const char* module;
    const char* op;
    const char* args;
    json expected;
};

// Calls that are refused or fail to read, and the answers that need no platform at all.
// None of them may reach the platform.
TEST_F(ModuleDispatch, refusals_and_reading_failures_answer_without_touching_the_platform) {
    const std::string absent_tail =
        "` module is not enabled. Enable one of its operations in the permission table to use "
        "it.";
    auto refused = [](const std::string& label) {
        return rejected("'" + label + "' is not in the permission table.");
    };
    const std::string program = "shell > execute or shell > sidecar";
    const CallCase cases[] = {
        {"fs", "readFile", R"({"path":"/etc/passwd"})", rejected("The `fs" + absent_tail)},
        {"os", "platform", "{}", rejected("The `os" + absent_tail)},
        {"path", "resolve", "{}", rejected("The `path" + absent_tail)},
        {"cli", "getMatches", "{}", rejected("The `cli" + absent_tail)},
        {"globalShortcut", "register", "{}", rejected("The `globalShortcut" + absent_tail)},
        {"teleport", "beam", "{}", rejected("The `teleport" + absent_tail)},
        {"Clipboard", "readText", "{}", rejected("The `Clipboard" + absent_tail)},

        {"app", "show", "{}", refused("app > show")},
        {"app", "hide", "{}", refused("app > hide")},
        {"process", "restart", "{}", refused("process > restart")},
        {"shell", "execute", R"({"program":"sh","args":["-c","id"]})", refused(program)},
        {"shell", "stdinWrite", "{}", refused(program)},
        {"shell", "kill", "{}", refused(program)},
        {"dialog", "open", "{}", refused("dialog > open")},
        {"dialog", "save", "{}", refused("dialog > save")},
        {"dialog", "message", R"({"message":"hi"})", refused("dialog > message")},
        {"dialog", "confirm", R"({"message":"hi"})", refused("dialog > confirm")},
        // Refused whatever the arguments are, even ones that would not read.
        {"app", "show", "[1,2]", refused("app > show")},

        {"window", "change", R"({"change":"setContentProtected","value":true})",
         refused("window > setContentProtected")},
        {"window", "change", R"({"change":"setCursorGrab","value":true})",
         refused("window > setCursorGrab")},
        {"window", "change", R"({"change":"setCursorVisible","value":false})",
         refused("window > setCursorVisible")},
        {"window", "change", R"({"change":"setCursorIcon","value":"wait"})",
         refused("window > setCursorIcon")},
        {"window", "change", R"({"change":"setCursorPosition","value":{"x":1,"y":1}})",
         refused("window > setCursorPosition")},
        {"window", "change", R"({"change":"setIgnoreCursorEvents","value":true})",
         refused("window > setIgnoreCursorEvents")},
        {"window", "change", R"({"change":"startDragging"})", refused("window > startDragging")},
        {"window", "change", R"({"change":"print","label":42})", refused("window > print")},
        {"window", "change", R"({"change":"toggleDevtools","label":"ghost"})", refused("devtools")},
        {"window", "change", R"({"change":"setTitel","value":"x"})", refused("window")},
        {"window", "change", R"({"change":"Hide"})", refused("window")},

        {"clipboard", "foo", "{}",
         rejected("unknown operation `foo`, expected one of `writeText`, `readText`")},
        // A refused change named as an operation of its own is no operation of the module.
        {"window", "print", "{}",
         rejected("unknown operation `print`, expected one of `create`, `query`, `change`")},
        {"app", "restart", "{}",
         rejected("unknown operation `restart`, expected one of `getVersion`, `getName`, "
                  "`getShellVersion`")},
        {"clipboard", "writeText", "{}", rejected("missing field `text`")},
        {"clipboard", "writeText", R"({"text":5})",
         rejected("invalid type: integer `5`, expected a string for `text`")},
        {"clipboard", "writeText", R"({"text":null})",
         rejected("invalid type: null, expected a string for `text`")},
        {"clipboard", "writeText", R"(["text"])",
         rejected("invalid type: sequence, expected an object for `args`")},
        {"window", "change", R"({"label":"main"})", rejected("missing field `change`")},
        {"window", "change", R"({"change":"setResizable","value":"yes"})",
         rejected(R"(invalid type: string "yes", expected a boolean for `value`)")},
        {"window", "change", R"({"change":"setSize","value":{"width":10}})",
         rejected("missing field `height`")},
        {"window", "change", R"({"change":"setSize","value":{"width":-5,"height":10}})",
         rejected("invalid value: integer `-5`, expected a length from 0 to 1000000 for `width`")},
        {"window", "change", R"({"change":"requestUserAttention","value":3})",
         rejected("invalid value: integer `3`, expected null, 1 (critical) or 2 (informational) "
                  "for `value`")},
        {"window", "query", R"({"query":"isHappy"})",
         rejected("unknown query `isHappy`, expected one of `scaleFactor`, `innerPosition`, "
                  "`outerPosition`, `innerSize`, `outerSize`, `isFullscreen`, `isMinimized`, "
                  "`isMaximized`, `isFocused`, `isDecorated`, `isResizable`, `isMaximizable`, "
                  "`isMinimizable`, `isClosable`, `isVisible`, `title`, `currentMonitor`, "
                  "`primaryMonitor`, `availableMonitors`, `theme`")},
        {"window", "create", R"({"options":{"width":"wide"}})",
         rejected(R"(invalid type: string "wide", expected a number for `width`)")},
        {"window", "create", R"({"options":{"theme":"sepia"}})",
         rejected(
             R"(invalid value: string "sepia", expected one of `light`, `dark` or null for `theme`)")},
        {"dialog", "ask", R"({"title":"t"})", rejected("missing field `message`")},
        {"notification", "notify", R"({"body":"b"})", rejected("missing field `title`")},

        {"process", "exit", R"({"code":"3"})",
         rejected(R"(invalid type: string "3", expected a signed 32-bit integer for `code`)")},
        {"process", "exit", R"({"code":7.5})",
         rejected("invalid type: floating point `7.5`, expected a signed 32-bit integer for "
                  "`code`")},
        {"process", "exit", R"({"code":2147483648})",
         rejected("invalid value: integer `2147483648`, expected a signed 32-bit integer for "
                  "`code`")},
        {"process", "exit", R"({"code":-2147483649})",
         rejected("invalid value: integer `-2147483649`, expected a signed 32-bit integer for "
                  "`code`")},
        {"process", "exit", "{}", rejected("missing field `code`")},

        {"event", "emit", R"({"event":"ready now"})", rejected(invalid_event_name_message)},
        {"event", "emit", R"({"event":"ready!"})", rejected(invalid_event_name_message)},
        {"event", "listen", R"({"event":"ready","handler":-1})",
         rejected("invalid value: integer `-1`, expected an unsigned 64-bit integer for "
                  "`handler`")},

        {"http", "request", R"({"client":99,"options":{"url":"https://example.com/"}})",
         rejected("http client dropped or not initialized")},
        {"http", "request", R"({"client":"1","options":{}})",
         rejected(R"(invalid type: string "1", expected an unsigned 32-bit integer for `client`)")},

        {"app", "getVersion", "{}", resolved("2.0.4")},
        {"app", "getName", "{}", resolved("Ритмолента")},
        {"app", "getShellVersion", "{}", resolved(shell_version())},
        {"notification", "requestPermission", "{}", resolved("granted")},
        {"notification", "isPermissionGranted", "{}", resolved(true)},
    };
    platform.windows = {"main", "loader"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.op + " " + c.args);
        EXPECT_EQ(call(c.module, c.op, json::parse(c.args)), c.expected);
        EXPECT_TRUE(platform.untouched());
    }
    EXPECT_EQ(events.listener_count(), 0u);
}

TEST_F(ModuleDispatch, opener_is_checked_before_the_address_and_handed_over_lower_cased) {
    struct Case {
        const char* path;
        std::optional<std::string> with;
        json expected;
        std::optional<std::string> program; // what the platform is given, when it is called
    };
    const Case cases[] = {
        {"https://example.com", "safari", resolved(nullptr), "safari"},
        {"https://example.com", "Safari", resolved(nullptr), "safari"},
        {"https://example.com", "Google Chrome", resolved(nullptr), "google chrome"},
        {"mailto:sales@example.com", std::nullopt, resolved(nullptr), std::nullopt},
        {"https://example.com", "NetScape", rejected("unknown program name: NetScape"), {}},
        {"file:///etc/passwd", "bash", rejected("unknown program name: bash"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + c.with.value_or("-"));
        platform.openings.clear();
        json args = {{"path", c.path}};
        if (c.with)
            args["with"] = *c.with;
        EXPECT_EQ(call("shell", "open", args), c.expected);
        if (c.expected["ok"] == true) {
            ASSERT_EQ(platform.openings.size(), 1u);
            EXPECT_EQ(platform.openings[0].address, c.path);
            EXPECT_EQ(platform.openings[0].program, c.program);
        } else {
            EXPECT_TRUE(platform.openings.empty());
        }
    }
}

TEST_F(ModuleDispatch, link_pattern_decides_which_addresses_open) {
    struct Case {
        const char* path;
        bool admitted;
    };
    const Case cases[] = {
        {"https://example.com/page", true},
        {"http://ab", true},
        {"mailto:someone@example.com", true},
        {"tel:88005553535", true},
        {"https://пример.рф", true},
        {"tel:+78005553535", false},
        {"https://a", false},
        {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        platform.openings.clear();
        EXPECT_EQ(call("shell", "open", {{"path", c.path}}),
                  c.admitted ? resolved(nullptr) : rejected(link_refusal));
        EXPECT_EQ(platform.openings.size(), c.admitted ? 1u : 0u);
    }
}

TEST_F(ModuleDispatch, created_window_keeps_every_default_the_page_leaves_out) {
    EXPECT_EQ(call("window", "create",
                   {{"options", {{"label", "second"}, {"url", "https://example.com/"}}}}),
              resolved(nullptr));
    WindowDescription expected;
    expected.label = "second";
    expected.address = WindowAddress::absolute("https://example.com/");
    ASSERT_EQ(platform.created.size(), 1u);
    EXPECT_EQ(platform.created[0], expected);
    EXPECT_EQ(expected.width, 800);
    EXPECT_EQ(expected.height, 600);
    EXPECT_TRUE(expected.visible && expected.resizable && expected.maximizable &&
                expected.minimizable && expected.closable && expected.decorations);
    EXPECT_FALSE(expected.center);
}

TEST_F(ModuleDispatch, created_window_takes_the_page_options) {
    const json options = {
        {"label", "main"},
        {"url", "https://app.example.com/webplayer/"},
        {"title", "Player"},
        {"visible", false},
        {"fullscreen", false},
        {"decorations", true},
        {"resizable", true},
        {"minimizable", true},
        {"width", 800},
        {"height", 600},
        {"minWidth", 640},
        {"minHeight", 580},
        {"maxWidth", 1000},
        {"x", 15.5},
        {"center", true},
        {"theme", "dark"},
        {"titleBarStyle", "overlay"},
        {"userAgent", "Agent/1"},
    };
    ASSERT_EQ(call("window", "create", {{"options", options}}, "loader"), resolved(nullptr));
    ASSERT_EQ(platform.created.size(), 1u);
    const WindowDescription& d = platform.created[0];
    EXPECT_EQ(d.label, "main");
    EXPECT_EQ(d.title, "Player");
    EXPECT_FALSE(d.visible);
    EXPECT_TRUE(d.center);
    EXPECT_EQ(d.min_width, 640);
    EXPECT_EQ(d.min_height, 580);
    // Half-given limits and positions are carried as given; the backend drops them.
    EXPECT_EQ(d.max_width, 1000);
    EXPECT_EQ(d.max_height, std::nullopt);
    EXPECT_EQ(d.x, 15.5);
    EXPECT_EQ(d.y, std::nullopt);
    EXPECT_EQ(d.theme, Theme::dark);
    EXPECT_EQ(d.title_bar_style, TitleBarStyle::overlay);
    EXPECT_EQ(d.user_agent, "Agent/1");
}

TEST_F(ModuleDispatch, window_address_is_absolute_only_with_a_scheme) {
    struct Case {
        const char* url;
        WindowAddress::Kind kind;
        const char* loaded; // the address as the window gets it, when not as given
    };
    constexpr auto absolute = WindowAddress::Kind::absolute;
    constexpr auto relative = WindowAddress::Kind::relative;
    const Case cases[] = {
        {"https://example.com/", absolute, nullptr},
        {"page.html", relative, nullptr},
        {"/loader.html", relative, nullptr},
        {"sub/page.html?at=12:30", relative, nullptr},
        // Addresses GLib's strict parser refuses are still the site's, escaped as the HTTP module
        // sends them, never a page of the client's own.
        {"https://app.example/100%", absolute, "https://app.example/100%25"},
        {"https://app.example/a%zz?q=50%", absolute, "https://app.example/a%25zz?q=50%25"},
        {"https://app.example/a%41b", absolute, nullptr},
        {"https://app.example/a b|c", absolute, nullptr},
        {"about:blank", absolute, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string label = "w" + std::to_string(n++);
        ASSERT_EQ(call("window", "create", {{"options", {{"label", label}, {"url", c.url}}}}),
                  resolved(nullptr));
        EXPECT_EQ(platform.created.back().address,
                  (WindowAddress{c.kind, c.loaded ? c.loaded : c.url}));
    }

    // An address with a scheme whose host cannot be read is refused, and no window is made.
    const std::size_t made = platform.created.size();
    for (const char* url : {"https://bad host/", "https:///no-host", "https://a%2Fb/"}) {
        SCOPED_TRACE(url);
        const json answer = call("window", "create", {{"options", {{"label", "bad"}, {"url", url}}}});
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer["value"].get<std::string>().find("invalid address"), std::string::npos)
            << answer.dump();
    }
    EXPECT_EQ(platform.created.size(), made);
}

TEST_F(ModuleDispatch, window_creation_refuses_taken_and_malformed_labels) {
    platform.windows = {"main"};
    EXPECT_EQ(call("window", "create", {{"options", {{"url", "https://example.com/"}}}}),
              rejected("a window with label `main` already exists"));
    for (const char* label : {"", "a b", "main\"", "окно"}) {
        SCOPED_TRACE(label);
        const json answer = call("window", "create", {{"options", {{"label", label}}}});
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer["value"].get<std::string>().find("invalid window label"),
                  std::string::npos);
    }
    EXPECT_TRUE(platform.created.empty());

    platform.create_failure = "no display";
    EXPECT_EQ(call("window", "create", {{"options", {{"label", "other"}}}}),
              rejected("no display"));
}

TEST_F(ModuleDispatch, window_creation_stops_at_sixteen_open_windows_until_one_closes) {
    const std::string refusal =
        "too many windows: at most 16 may be open at once; close one before creating another";
    platform.windows = {"loader", "main"};
    for (int i = 0; i < 14; ++i)
        ASSERT_EQ(call("window", "create", {{"options", {{"label", "w" + std::to_string(i)}}}}),
                  resolved(nullptr));
    ASSERT_EQ(platform.windows.size(), 16u);
    const std::size_t made = platform.created.size();
    EXPECT_EQ(call("window", "create", {{"options", {{"label", "one-more"}}}}), rejected(refusal));
    // A taken label is still named as such, whatever the count.
    EXPECT_EQ(call("window", "create", {{"options", {{"label", "main"}}}}),
              rejected("a window with label `main` already exists"));
    EXPECT_EQ(platform.created.size(), made);
    EXPECT_FALSE(platform.window_exists("one-more"));

    platform.windows.erase("w3");
    EXPECT_EQ(call("window", "create", {{"options", {{"label", "one-more"}}}}), resolved(nullptr));
    EXPECT_EQ(call("window", "create", {{"options", {{"label", "two-more"}}}}), rejected(refusal));
}

TEST_F(ModuleDispatch, window_calls_name_a_label_or_mean_the_caller) {
    platform.windows = {"main", "loader"};
    platform.query_answer = true;
    EXPECT_EQ(call("window", "query", {{"label", "main"}, {"query", "isVisible"}}, "loader"),
              resolved(true));
    EXPECT_EQ(call("window", "query", {{"query", "title"}}, "loader"), resolved(true));
    ASSERT_EQ(platform.queries.size(), 2u);
    EXPECT_EQ(platform.queries[0], std::pair(std::string("main"), WindowQuery::is_visible));
    EXPECT_EQ(platform.queries[1], std::pair(std::string("loader"), WindowQuery::title));

    for (const char* change : {"hide", "show", "center", "close"})
        EXPECT_EQ(call("window", "change", {{"label", "main"}, {"change", change}}, "loader"),
                  resolved(nullptr));
    EXPECT_EQ(call("window", "change", {{"change", "hide"}, {"label", nullptr}}, "loader"),
              resolved(nullptr));
    ASSERT_EQ(platform.changes.size(), 5u);
    EXPECT_EQ(platform.changes[0].label, "main");
    EXPECT_EQ(platform.changes[0].change, WindowChange::hide);
    EXPECT_EQ(platform.changes[3].change, WindowChange::close);
    EXPECT_EQ(platform.changes[4].label, "loader");

    EXPECT_EQ(call("window", "query", {{"label", "ghost"}, {"query", "title"}}),
              rejected(not_found));
    EXPECT_EQ(call("window", "change", {{"label", "ghost"}, {"change", "show"}}),
              rejected(not_found));
    EXPECT_EQ(call("window", "change", {{"change", "show"}}, "closed-window"), rejected(not_found));
    EXPECT_EQ(platform.changes.size(), 5u);
}

TEST_F(ModuleDispatch, window_change_values_reach_the_platform) {
    platform.windows = {"main"};
    ASSERT_EQ(call("window", "change", {{"change", "setTitle"}, {"value", "Hello"}}),
              resolved(nullptr));
    ASSERT_EQ(call("window", "change",
                   {{"change", "setSize"}, {"value", {{"width", 640}, {"height", 480.5}}}}),
              resolved(nullptr));
    ASSERT_EQ(call("window", "change", {{"change", "setMinSize"}, {"value", nullptr}}),
              resolved(nullptr));
    ASSERT_EQ(
        call("window", "change", {{"change", "setPosition"}, {"value", {{"x", -10}, {"y", 20}}}}),
        resolved(nullptr));
    ASSERT_EQ(call("window", "change", {{"change", "setAlwaysOnTop"}, {"value", true}}),
              resolved(nullptr));
    ASSERT_EQ(call("window", "change", {{"change", "requestUserAttention"}, {"value", 2}}),
              resolved(nullptr));
    ASSERT_EQ(platform.changes.size(), 6u);
    const auto& c = platform.changes;
    EXPECT_EQ(c[0].args.text, "Hello");
    EXPECT_EQ(c[1].args.width, 640);
    EXPECT_EQ(c[1].args.height, 480.5);
    EXPECT_EQ(c[2].change, WindowChange::set_min_size);
    EXPECT_EQ(c[2].args.width, std::nullopt);
    EXPECT_EQ(c[3].args.x, -10);
    EXPECT_EQ(c[3].args.y, 20);
    EXPECT_TRUE(c[4].args.flag);
    EXPECT_EQ(c[5].args.attention_type, 2);
}

TEST_F(ModuleDispatch, question_defaults_and_level_reading) {
    EXPECT_EQ(call("dialog", "ask", {{"message", "Continue?"}}, "loader"), resolved(true));
    ASSERT_EQ(platform.questions.size(), 1u);
    const auto& first = platform.questions[0];
    EXPECT_EQ(first.parent, "loader");
    EXPECT_EQ(first.dialog.message, "Continue?");
    EXPECT_EQ(first.dialog.title, "Ритмолента");
    EXPECT_EQ(first.dialog.level, DialogLevel::info);
    EXPECT_EQ(first.dialog.yes_label, "Yes");
    EXPECT_EQ(first.dialog.no_label, "No");

    struct Case {
        json kind;
        DialogLevel level;
    };
    const Case cases[] = {
        {"WARNING", DialogLevel::warning}, {"Error", DialogLevel::error},
        {"info", DialogLevel::info},       {"notice", DialogLevel::info},
        {nullptr, DialogLevel::info},
    };
    platform.ask_answer = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.dump());
        EXPECT_EQ(call("dialog", "ask",
                       {{"message", "m"}, {"kind", c.kind}, {"title", "T"}, {"okLabel", "Go"}}),
                  resolved(false));
        EXPECT_EQ(platform.questions.back().dialog.level, c.level);
        EXPECT_EQ(platform.questions.back().dialog.title, "T");
        EXPECT_EQ(platform.questions.back().dialog.yes_label, "Go");
    }
}

TEST_F(ModuleDispatch, notification_is_posted_or_answers_the_failure) {
    EXPECT_EQ(call("notification", "notify", {{"title", "Track"}, {"body", "Now playing"}}),
              resolved(nullptr));
    ASSERT_EQ(platform.notifications.size(), 1u);
    EXPECT_EQ(platform.notifications[0].title, "Track");
    EXPECT_EQ(platform.notifications[0].body, "Now playing");
    EXPECT_EQ(platform.notifications[0].icon, std::nullopt);

    platform.notify_failure = "the notification service is not running";
    EXPECT_EQ(call("notification", "notify", {{"title", "Track"}}),
              rejected("the notification service is not running"));
}

TEST_F(ModuleDispatch, a_click_on_a_notification_raises_its_window_and_reaches_its_handler) {
    platform.windows = {"main", "loader"};
    ASSERT_EQ(call("notification", "notify", {{"title", "Track"}, {"clickHandler", 77}}),
              resolved(nullptr));
    ASSERT_EQ(call("notification", "notify", {{"title", "No handler"}}, "loader"),
              resolved(nullptr));
    ASSERT_EQ(platform.notification_clicks.size(), 2u);

    platform.notification_clicks[0]();
    ASSERT_EQ(platform.changes.size(), 2u);
    EXPECT_EQ(platform.changes[0].label, "main");
    EXPECT_EQ(platform.changes[0].change, core::WindowChange::show);
    EXPECT_EQ(platform.changes[1].change, core::WindowChange::set_focus);
    ASSERT_EQ(platform.deliveries.size(), 1u);
    EXPECT_EQ(platform.deliveries[0].label, "main");
    EXPECT_EQ(json::parse(platform.deliveries[0].event_json),
              (json{{"event", "notification:click"},
                    {"windowLabel", "main"},
                    {"payload", nullptr},
                    {"id", 77}}));

    // Without a handler the window still comes forward; a window that has gone gets nothing.
    platform.notification_clicks[1]();
    EXPECT_EQ(platform.changes.size(), 4u);
    EXPECT_EQ(platform.deliveries.size(), 1u);
    platform.windows.clear();
    platform.notification_clicks[0]();
    EXPECT_EQ(platform.changes.size(), 4u);

    EXPECT_EQ(call("notification", "notify", {{"title", "T"}, {"clickHandler", "x"}}),
              rejected("invalid type: string \"x\", expected an unsigned 64-bit integer for "
                       "`clickHandler`"));
}

TEST_F(ModuleDispatch, clipboard_text_round_trips_and_empty_reads_null) {
    EXPECT_EQ(call("clipboard", "readText"), resolved(nullptr));
    EXPECT_EQ(call("clipboard", "writeText", {{"text", "Плейлист №1"}}), resolved(nullptr));
    EXPECT_EQ(call("clipboard", "readText", nullptr), resolved("Плейлист №1"));
}

TEST_F(ModuleDispatch, process_exit_ends_with_the_code_and_never_answers) {
    // Arguments built in code hold positive integers as signed; the range still applies.
    EXPECT_EQ(call("process", "exit", {{"code", std::int64_t{4'000'000'000}}}),
              rejected("invalid value: integer `4000000000`, expected a signed 32-bit integer "
                       "for `code`"));
    ASSERT_TRUE(platform.exit_codes.empty());

    auto slot = send("process", "exit", {{"code", 3}});
    platform.run_until([&] { return !platform.exit_codes.empty(); });
    EXPECT_EQ(platform.exit_codes, std::vector<int>{3});
    EXPECT_FALSE(slot->has_value());
    EXPECT_EQ(dispatcher.pending(), 0u);
}

TEST_F(ModuleDispatch, emitted_event_reaches_other_windows_marked_with_the_sender) {
    ASSERT_EQ(call("event", "listen",
                   {{"event", "RitlenPlayerInitialized"}, {"handler", 7}, {"target", "main"}},
                   "loader"),
              resolved(nullptr));
    ASSERT_EQ(call("event", "emit", {{"event", "RitlenPlayerInitialized"}, {"payload", true}}),
              resolved(nullptr));
    ASSERT_EQ(platform.deliveries.size(), 1u);
    EXPECT_EQ(platform.deliveries[0].label, "loader");
    EXPECT_EQ(json::parse(platform.deliveries[0].event_json),
              (json{{"event", "RitlenPlayerInitialized"},
                    {"windowLabel", "main"},
                    {"payload", true},
                    {"id", 7}}));

    ASSERT_EQ(
        call("event", "unlisten", {{"event", "RitlenPlayerInitialized"}, {"handler", 7}}, "loader"),
        resolved(nullptr));
    EXPECT_EQ(events.listener_count(), 0u);
    EXPECT_EQ(call("event", "listen", {{"event", "событие:готово"}, {"handler", 1}}),
              resolved(nullptr));
}

TEST_F(ModuleDispatch, http_clients_live_until_dropped_and_requests_pass_the_scopes) {
    const json created = call("http", "createClient");
    ASSERT_EQ(created["ok"], true);
    const json client = created["value"];
    ASSERT_TRUE(client.is_number_unsigned());

    // Both scopes are refused before anything goes on the network.
    EXPECT_EQ(call("http", "request",
                   {{"client", client}, {"options", {{"url", "https://example.com/track.mp3"}}}}),
              rejected("url not allowed on the configured scope: https://example.com/track.mp3"));
    const json form = {
        {"url", "https://example.com/"},
        {"method", "POST"},
        {"body",
         {{"type", "Form"}, {"payload", {{"f", {{"type", "File"}, {"file", "/etc/passwd"}}}}}}},
    };
    EXPECT_EQ(call("http", "request", {{"client", client}, {"options", form}}),
              rejected("path not allowed on the configured scope: /etc/passwd"));

    EXPECT_EQ(call("http", "dropClient", {{"client", client}}), resolved(nullptr));
    EXPECT_EQ(call("http", "request",
                   {{"client", client}, {"options", {{"url", "https://example.com/"}}}}),
              rejected("http client dropped or not initialized"));
}

TEST_F(ModuleDispatch, every_call_of_a_burst_is_answered_once_and_none_stays_pending) {
    platform.windows = {"main"};
    const std::pair<const char*, json> mix[] = {
        {"app", {{"op", "getVersion"}}},
        {"window", {{"op", "query"}, {"args", {{"query", "isVisible"}}}}},
        {"window", {{"op", "change"}, {"args", {{"change", "print"}}}}},
        {"clipboard", {{"op", "writeText"}, {"args", {{"text", "x"}}}}},
        {"event", {{"op", "emit"}, {"args", {{"event", "tick"}}}}},
        {"fs", {{"op", "readFile"}}},
    };
    std::vector<std::shared_ptr<std::optional<Answer>>> slots;
    for (int i = 0; i < 300; ++i) {
        const auto& [module, call] = mix[i % std::size(mix)];
        slots.push_back(send(module, call["op"], call.value("args", json::object())));
    }
    platform.run_until([&] {
        for (const auto& slot : slots) {
            if (!slot->has_value())
                return false;
        }
        return true;
    });
    EXPECT_EQ(dispatcher.pending(), 0u);
    EXPECT_EQ(platform.clipboard_writes, 50);
}

} // namespace
