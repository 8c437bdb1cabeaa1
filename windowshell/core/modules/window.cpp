// The window module: creating windows, and the queries and changes pages make of them.
#include "core/modules/module.h"

#include "core/http_request.h"
#include "core/url.h"

#include <glib.h>

#include <cstdlib>

namespace ws::core {
namespace modules {
namespace {

using nlohmann::json;

// True when the address begins with a scheme (letters, digits, `+`, `-`, `.`, then `:`, before
// any `/`, `?` or `#`), and so names a page of its own rather than one of the client's.
bool has_scheme(std::string_view address) {
    if (address.empty() || !g_ascii_isalpha(address.front()))
        return false;
    for (char c : address) {
        if (c == ':')
            return true;
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// The address a window is given: with a scheme, the page it names, with a bare `%` escaped as
// the HTTP module sends it (GLib's strict parser refuses `https://host/100%`, and the engine
// would load it as `%25` anyway); without one, a page of the client's own. An address with a
// scheme whose host cannot be read is refused: it must never become a page of the client's.
Result<WindowAddress> window_address(const std::string& text) {
    if (!has_scheme(text))
        return WindowAddress::relative(text);
    std::string escaped = core::http::escape_bare_percent(text);
    if (auto parsed = parse_page_address(escaped); !parsed)
        return error(parsed.message());
    return WindowAddress::absolute(std::move(escaped));
}

// What a window change takes as its `value`.
enum class ValueKind { none, flag, text, size, optional_size, position, attention, any };

// One row ties the name a page writes to the platform's change and to the kind of value it needs.
// `change` finds the row by name, `read_change_value` goes by its kind, and `add_names` publishes
// it.
struct ChangeName {
    std::string_view name;
    WindowChange change;
    // Selects which members of `WindowChangeArgs` are filled from the call.
    ValueKind value;
    // Whether the page script's window handle has a method of this name. A change the page
    // script makes itself on the page's behalf has none.
    bool page_method = true;
};

// Names must be unique, as `change` keeps the last match. They must also stay out of
// `refused_changes`: `change_refusal` searches that list first, so a name in both would be
// refused.
constexpr ChangeName change_names[] = {
    {"center", WindowChange::center, ValueKind::none},
    {"requestUserAttention", WindowChange::request_user_attention, ValueKind::attention},
    {"setResizable", WindowChange::set_resizable, ValueKind::flag},
    {"setMaximizable", WindowChange::set_maximizable, ValueKind::flag},
    {"setMinimizable", WindowChange::set_minimizable, ValueKind::flag},
    {"setClosable", WindowChange::set_closable, ValueKind::flag},
    {"setTitle", WindowChange::set_title, ValueKind::text},
    {"maximize", WindowChange::maximize, ValueKind::none},
    {"unmaximize", WindowChange::unmaximize, ValueKind::none},
    {"toggleMaximize", WindowChange::toggle_maximize, ValueKind::none},
    {"minimize", WindowChange::minimize, ValueKind::none},
    {"unminimize", WindowChange::unminimize, ValueKind::none},
    {"show", WindowChange::show, ValueKind::none},
    {"hide", WindowChange::hide, ValueKind::none},
    {"close", WindowChange::close, ValueKind::none},
    {"setDecorations", WindowChange::set_decorations, ValueKind::flag},
    {"setAlwaysOnTop", WindowChange::set_always_on_top, ValueKind::flag},
    {"setSize", WindowChange::set_size, ValueKind::size},
    {"setMinSize", WindowChange::set_min_size, ValueKind::optional_size},
    {"setMaxSize", WindowChange::set_max_size, ValueKind::optional_size},
    {"setPosition", WindowChange::set_position, ValueKind::position},
    {"setFullscreen", WindowChange::set_fullscreen, ValueKind::flag},
    {"setFocus", WindowChange::set_focus, ValueKind::none},
    {"setIcon", WindowChange::set_icon, ValueKind::any},
    {"setSkipTaskbar", WindowChange::set_skip_taskbar, ValueKind::flag},
    {"internalToggleMaximize", WindowChange::internal_toggle_maximize, ValueKind::none, false},
};

// The label is what the refusal shows, and it need not resemble the name: `toggleDevtools` is
// refused as 'devtools'.
struct RefusedChange {
    std::string_view name;
    std::string_view label;
};

constexpr RefusedChange refused_changes[] = {
    {"setContentProtected", "window > setContentProtected"},
    {"setCursorGrab", "window > setCursorGrab"},
    {"setCursorVisible", "window > setCursorVisible"},
    {"setCursorIcon", "window > setCursorIcon"},
    {"setCursorPosition", "window > setCursorPosition"},
    {"setIgnoreCursorEvents", "window > setIgnoreCursorEvents"},
    {"startDragging", "window > startDragging"},
    {"print", "window > print"},
    {"toggleDevtools", "devtools"},
};

struct QueryName {
    std::string_view name;
    WindowQuery query;
};

// A query missing from this list is answered with an error that lists these names in this order.
constexpr QueryName query_names[] = {
    {"scaleFactor", WindowQuery::scale_factor},
    {"innerPosition", WindowQuery::inner_position},
    {"outerPosition", WindowQuery::outer_position},
    {"innerSize", WindowQuery::inner_size},
    {"outerSize", WindowQuery::outer_size},
    {"isFullscreen", WindowQuery::is_fullscreen},
    {"isMinimized", WindowQuery::is_minimized},
    {"isMaximized", WindowQuery::is_maximized},
    {"isFocused", WindowQuery::is_focused},
    {"isDecorated", WindowQuery::is_decorated},
    {"isResizable", WindowQuery::is_resizable},
    {"isMaximizable", WindowQuery::is_maximizable},
    {"isMinimizable", WindowQuery::is_minimizable},
    {"isClosable", WindowQuery::is_closable},
    {"isVisible", WindowQuery::is_visible},
    {"title", WindowQuery::title},
    {"currentMonitor", WindowQuery::current_monitor},
    {"primaryMonitor", WindowQuery::primary_monitor},
    {"availableMonitors", WindowQuery::available_monitors},
    {"theme", WindowQuery::theme},
};

// Labels travel into scripts and backend lookups, so only a plain alphabet is taken.
bool valid_window_label(std::string_view label) {
    // The loop below would accept an empty label, as it would find no bad character in it.
    if (label.empty())
        return false;
    // Written as plain ranges so that the result does not hang on the locale or on whether `char`
    // is signed; a byte outside ASCII fails each test. `main/tool:1` passes, while `main tool`
    // stops at the space.
    for (char c : label) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

// Window geometry is bounded so that a backend never converts an absurd double to pixels.
constexpr double max_extent = 1'000'000;

// Both ends are allowed: 0 and 1000000 pass, -1 and 1000000.5 are refused.
Result<double> read_length(const json& value) {
    WS_TRY(number, read_number(value));
    if (*number < 0 || *number > max_extent)
        return invalid_value(value, "a length from 0 to 1000000");
    return number;
}

// Unlike a length, a coordinate may be negative, since a window can lie to the left of or above
// the origin.
Result<double> read_coordinate(const json& value) {
    WS_TRY(number, read_number(value));
    if (*number < -max_extent || *number > max_extent)
        return invalid_value(value, "a coordinate from -1000000 to 1000000");
    return number;
}

// One option that, when given, is copied into its member of the description; options left out
// keep the member's default.
template <typename Field> struct Option {
    const char* key;
    // A pointer to member lets one loop fill different members of the description.
    Field WindowDescription::*field;
};

template <typename T, typename Field, std::size_t N>
Status copy_given(const Fields& fields, WindowDescription& d, const Option<Field> (&options)[N],
                  JsonReader<T> read) {
    for (const auto& [key, field] : options) {
        WS_TRY(value, fields.optional(key, read));
        if (*value)
            d.*field = std::move(**value);
    }
    return {};
}

Status read_window_options(const Fields& fields, WindowDescription& d) {
    using D = WindowDescription;
    static constexpr Option<bool> flags[] = {
        {"fileDropEnabled", &D::file_drop_enabled},
        {"center", &D::center},
        {"resizable", &D::resizable},
        {"maximizable", &D::maximizable},
        {"minimizable", &D::minimizable},
        {"closable", &D::closable},
        {"fullscreen", &D::fullscreen},
        {"focus", &D::focus},
        {"transparent", &D::transparent},
        {"maximized", &D::maximized},
        {"visible", &D::visible},
        {"decorations", &D::decorations},
        {"alwaysOnTop", &D::always_on_top},
        {"contentProtected", &D::content_protected},
        {"skipTaskbar", &D::skip_taskbar},
        {"hiddenTitle", &D::hidden_title},
        {"acceptFirstMouse", &D::accept_first_mouse},
    };
    // The backend applies a limit or a position only when both of its fields are given, so
    // each field is carried over on its own here.
    static constexpr Option<std::optional<double>> position[] = {{"x", &D::x}, {"y", &D::y}};
    static constexpr Option<std::optional<double>> limits[] = {
        {"minWidth", &D::min_width},
        {"minHeight", &D::min_height},
        {"maxWidth", &D::max_width},
        {"maxHeight", &D::max_height},
    };
    static constexpr Option<double> size[] = {{"width", &D::width}, {"height", &D::height}};
    static constexpr Option<std::optional<std::string>> engine_texts[] = {
        {"userAgent", &D::user_agent},
        {"tabbingIdentifier", &D::tabbing_identifier},
        {"additionalBrowserArgs", &D::additional_browser_args},
    };
    static constexpr Option<std::string> texts[] = {{"label", &D::label}, {"title", &D::title}};
    // In this order, so that of several bad options the same one is named each time.
    WS_CHECK(copy_given(fields, d, flags, read_bool));
    WS_CHECK(copy_given(fields, d, position, read_coordinate));
    WS_CHECK(copy_given(fields, d, limits, read_length));
    WS_CHECK(copy_given(fields, d, size, read_length));
    WS_CHECK(copy_given(fields, d, engine_texts, read_string));
    WS_CHECK(copy_given(fields, d, texts, read_string));

    WS_TRY(url, fields.optional("url", read_string));
    if (*url) {
        auto address = window_address(**url);
        if (!address)
            return Fields::field_error(address.message(), "url");
        d.address = std::move(address).value();
    }

    if (const json* theme = fields.find_set("theme")) {
        if (*theme == "light")
            d.theme = Theme::light;
        else if (*theme == "dark")
            d.theme = Theme::dark;
        else
            return Fields::field_error(
                invalid_value(*theme, "one of `light`, `dark` or null").message, "theme");
    }
    if (const json* style = fields.find_set("titleBarStyle")) {
        if (*style == "visible")
            d.title_bar_style = TitleBarStyle::visible;
        else if (*style == "transparent")
            d.title_bar_style = TitleBarStyle::transparent;
        else if (*style == "overlay")
            d.title_bar_style = TitleBarStyle::overlay;
        else
            return Fields::field_error(
                invalid_value(*style, "one of `visible`, `transparent`, `overlay`").message,
                "titleBarStyle");
    }
    return {};
}

// A change's `value` that is an object of two numbers, such as a size or a position.
Result<std::pair<double, double>> read_pair(const Fields& fields, const char* first,
                                            const char* second, JsonReader<double> read) {
    const json* value = fields.find("value");
    if (!value || value->is_null())
        return Fields::missing_field("value");
    WS_TRY(pair, Fields::of(*value, "value"));
    WS_TRY(a, pair->required(first, read));
    WS_TRY(b, pair->required(second, read));
    return std::pair{*a, *b};
}

Status read_change_value(const Fields& fields, ValueKind kind, WindowChangeArgs& args) {
    switch (kind) {
    case ValueKind::none:
    case ValueKind::any:
        return {};
    case ValueKind::flag: {
        WS_TRY(flag, fields.required("value", read_bool));
        args.flag = *flag;
        return {};
    }
    case ValueKind::text: {
        WS_TRY(text, fields.required("value", read_string));
        args.text = *text;
        return {};
    }
    case ValueKind::optional_size:
        if (!fields.find_set("value"))
            return {};
        [[fallthrough]];
    case ValueKind::size: {
        WS_TRY(size, read_pair(fields, "width", "height", read_length));
        args.width = size->first;
        args.height = size->second;
        return {};
    }
    case ValueKind::position: {
        WS_TRY(position, read_pair(fields, "x", "y", read_coordinate));
        args.x = position->first;
        args.y = position->second;
        return {};
    }
    case ValueKind::attention: {
        const json* value = fields.find_set("value");
        if (!value)
            return {};
        if (*value != 1 && *value != 2)
            return Fields::field_error(
                invalid_value(*value, "null, 1 (critical) or 2 (informational)").message, "value");
        args.attention_type = value->get<int>();
        return {};
    }
    }
    std::abort();
}

// The refusal for a window change that is refused or unknown. Only the change's name is
// looked at, so a refused change is refused whatever else the call carries.
std::optional<std::string> change_refusal(const json& args) {
    // An empty result means that there is nothing to refuse, not that the call is valid. A missing
    // or non-string `change` passes here and is reported by `change` when it reads the field.
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find("change");
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    // `get_ref` throws when the type does not match, which is why the string check comes first.
    const auto& name = it->get_ref<const std::string&>();
    for (const auto& refused : refused_changes) {
        if (refused.name == name)
            return not_in_table(refused.label);
    }
    for (const auto& known : change_names) {
        if (known.name == name)
            return std::nullopt;
    }
    // An unknown name is refused under the general label 'window', so the message does not repeat
    // what the page sent.
    return not_in_table("window");
}

// The window a query or change is for: the one named, or the caller's own.
Result<std::string> target_of(const Call& call, const Fields& fields) {
    WS_TRY(label, fields.optional("label", read_string));
    return label->value_or(call.caller);
}

} // namespace

namespace window {

Status create(const Context& context, const CallPtr& call, const Fields& fields) {
    WindowDescription description;
    if (const json* options = fields.find_set("options")) {
        WS_TRY(option_fields, Fields::of(*options, "options"));
        WS_CHECK(read_window_options(*option_fields, description));
    }
    if (!valid_window_label(description.label)) {
        return error("invalid window label `" + description.label +
                     "`: a label is non-empty and holds only ASCII letters, digits, `-`, "
                     "`/`, `:` and `_`");
    }
    context.on_main(call, [&platform = context.platform,
                     description = std::move(description)](const CallPtr& c) {
        if (platform.window_exists(description.label))
            return Status(error(window_exists_message(description.label)));
        if (platform.window_count() >= max_windows)
            return Status(error(too_many_windows_message()));
        c->settle(platform.create_window(description));
        return Status{};
    });
    return {};
}

Status query(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(target, target_of(*call, fields));
    WS_TRY(name, fields.required("query", read_string));
    std::optional<WindowQuery> query;
    for (const auto& entry : query_names) {
        if (entry.name == *name)
            query = entry.query;
    }
    if (!query) {
        return error("unknown query `" + *name + "`, expected one of " +
                     one_of(query_names, [](const QueryName&) { return true; }));
    }
    context.on_main(call, [&platform = context.platform, label = *target, query = *query](const CallPtr& c) {
        if (!platform.window_exists(label))
            return Status(error(webview_not_found_message));
        auto answer = platform.query_window(label, query);
        if (!answer)
            return Status(error(answer.message()));
        c->resolve(std::move(answer).value());
        return Status{};
    });
    return {};
}

Status change(const Context& context, const CallPtr& call, const Fields& fields) {
    if (auto refusal = change_refusal(call->args)) {
        log_refusal(*call, "the window change is not in the permission table");
        return error(*refusal);
    }
    WS_TRY(target, target_of(*call, fields));
    WS_TRY(name, fields.required("change", read_string));
    const ChangeName* change = nullptr;
    for (const auto& entry : change_names) {
        if (entry.name == *name)
            change = &entry;
    }
    if (!change) // refused and unknown names were answered before the arguments were read
        return error(not_in_table("window"));
    WindowChangeArgs args;
    WS_CHECK(read_change_value(fields, change->value, args));
    context.on_main(call, [&platform = context.platform, label = *target, which = change->change,
                     args = std::move(args)](const CallPtr& c) {
        if (!platform.window_exists(label))
            return Status(error(webview_not_found_message));
        c->settle(platform.change_window(label, which, args));
        return Status{};
    });
    return {};
}

// Appends to the lists and does not clear them. The views refer to string literals in the tables,
// so they outlive `names`.
void add_names(PermissionNames& names) {
    for (const auto& entry : query_names)
        names.window_queries.push_back(entry.name);
    // A change counts as taking a value even where that value may be left out: `setMinSize` is
    // listed with true. `internalToggleMaximize` is listed with false for both the value and the
    // page method.
    for (const auto& entry : change_names)
        names.window_changes.push_back(
            {entry.name, entry.value != ValueKind::none, entry.page_method});
    for (const auto& entry : refused_changes)
        names.refused_window_changes.push_back(entry.name);
}

} // namespace window
} // namespace modules

// The number comes from the constant that `create` checks, so the message and the limit cannot
// drift apart; at 16 it begins "too many windows: at most 16 may be open at once".
std::string too_many_windows_message() {
    return "too many windows: at most " + std::to_string(max_windows) +
           " may be open at once; close one before creating another";
}

} // namespace ws::core
