#include "core/module_dispatch.h"

#include "core/log.h"

#include "core/http_client.h"
#include "core/text.h"
#include "core/url.h"
#include "windowshell/builder.h"
#include "windowshell/json_reader.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace ws::core {
namespace {

using nlohmann::json;

// The permission table is the list of operations further down, after the modules. Everything
// that is not listed as enabled there is refused or unknown; nothing is carried out by default.

struct RefusedOp {
    std::string_view module;
    std::string_view name;
    std::string_view label;
};

// Running programs is refused as one thing, whichever of its three operations a page uses.
constexpr std::string_view program_label = "shell > execute or shell > sidecar";

constexpr RefusedOp refused_ops[] = {
    {"app", "show", "app > show"},
    {"app", "hide", "app > hide"},
    {"process", "restart", "process > restart"},
    {"shell", "execute", program_label},
    {"shell", "stdinWrite", program_label},
    {"shell", "kill", program_label},
    {"dialog", "open", "dialog > open"},
    {"dialog", "save", "dialog > save"},
    {"dialog", "message", "dialog > message"},
    {"dialog", "confirm", "dialog > confirm"},
};

// What a window change takes as its `value`.
enum class ValueKind { none, flag, text, size, optional_size, position, attention, any };

struct ChangeName {
    std::string_view name;
    WindowChange change;
    ValueKind value;
    // Whether the page script's window handle has a method of this name. A change the page
    // script makes itself on the page's behalf has none.
    bool page_method = true;
};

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

constexpr std::string_view openers[] = {
    "open",    "start",   "xdg-open",      "gio",    "gnome-open", "kde-open",
    "wslview", "firefox", "google chrome", "chrome", "chromium",   "safari",
};

constexpr const char* webview_not_found = "webview not found: invalid label or it was closed";

std::string module_absent(std::string_view module) {
    return "The `" + std::string(module) +
           "` module is not enabled. Enable one of its operations in the permission table to "
           "use it.";
}

std::string not_in_table(std::string_view label) {
    return "'" + std::string(label) + "' is not in the permission table.";
}

template <typename Names, typename Keep> std::string one_of(const Names& names, Keep keep) {
    std::string list;
    for (const auto& entry : names) {
        if (!keep(entry))
            continue;
        if (!list.empty())
            list += ", ";
        list += "`" + std::string(entry.name) + "`";
    }
    return list;
}

// Labels travel into scripts and backend lookups, so only a plain alphabet is taken.
bool valid_window_label(std::string_view label) {
    if (label.empty())
        return false;
    for (char c : label) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

// Argument reading. The wording follows a JSON reader's, naming the field and what it
// expected, so that a page developer can see at once what was wrong with the call.

Error missing_field(std::string_view key) {
    return error("missing field `" + std::string(key) + "`");
}

Error invalid_type(const json& value, std::string_view expected, std::string_view key) {
    return error("invalid type: " + describe_json(value) + ", expected " + std::string(expected) +
                 " for `" + std::string(key) + "`");
}

Error invalid_value(const json& value, std::string_view expected, std::string_view key) {
    return error("invalid value: " + describe_json(value) + ", expected " + std::string(expected) +
                 " for `" + std::string(key) + "`");
}

Result<std::string> read_string(const json& value, std::string_view key) {
    if (!value.is_string())
        return invalid_type(value, "a string", key);
    return value.get<std::string>();
}

Result<bool> read_bool(const json& value, std::string_view key) {
    if (!value.is_boolean())
        return invalid_type(value, "a boolean", key);
    return value.get<bool>();
}

Result<double> read_number(const json& value, std::string_view key) {
    if (!value.is_number())
        return invalid_type(value, "a number", key);
    return value.get<double>();
}

// Window geometry is bounded so that a backend never converts an absurd double to pixels.
constexpr double max_extent = 1'000'000;

Result<double> read_length(const json& value, std::string_view key) {
    auto number = read_number(value, key);
    if (!number)
        return number;
    if (*number < 0 || *number > max_extent)
        return invalid_value(value, "a length from 0 to 1000000", key);
    return number;
}

Result<double> read_coordinate(const json& value, std::string_view key) {
    auto number = read_number(value, key);
    if (!number)
        return number;
    if (*number < -max_extent || *number > max_extent)
        return invalid_value(value, "a coordinate from -1000000 to 1000000", key);
    return number;
}

template <typename Int>
Result<Int> read_integer(const json& value, std::string_view key, std::string_view expected) {
    using Limits = std::numeric_limits<Int>;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(Limits::max()))
            return invalid_value(value, expected, key);
        return static_cast<Int>(n);
    }
    if (value.is_number_integer()) {
        // Parsed text stores only negative integers as signed, but values built in code may be
        // positive too, so both bounds are checked.
        const auto n = value.get<std::int64_t>();
        const bool in_range =
            n < 0 ? Limits::is_signed && n >= static_cast<std::int64_t>(Limits::min())
                  : static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(Limits::max());
        if (!in_range)
            return invalid_value(value, expected, key);
        return static_cast<Int>(n);
    }
    return invalid_type(value, expected, key);
}

Result<std::int32_t> read_i32(const json& value, std::string_view key) {
    return read_integer<std::int32_t>(value, key, "a signed 32-bit integer");
}

Result<std::uint32_t> read_u32(const json& value, std::string_view key) {
    return read_integer<std::uint32_t>(value, key, "an unsigned 32-bit integer");
}

Result<std::uint64_t> read_u64(const json& value, std::string_view key) {
    return read_integer<std::uint64_t>(value, key, "an unsigned 64-bit integer");
}

template <typename T> using Reader = Result<T> (*)(const json&, std::string_view);

// The named fields of one argument object. A null stands for "no fields", as pages may send
// a call without arguments.
class Fields {
public:
    static Result<Fields> of(const json& value, std::string_view name) {
        if (value.is_null())
            return Fields(nullptr);
        if (!value.is_object())
            return invalid_type(value, "an object", name);
        return Fields(&value);
    }

    // The field as sent, null included; nothing when it is absent.
    const json* find(std::string_view key) const {
        if (!m_object)
            return nullptr;
        auto it = m_object->find(std::string(key));
        return it == m_object->end() ? nullptr : &*it;
    }

    // Optional fields take null as absent.
    const json* find_set(std::string_view key) const {
        const json* value = find(key);
        return value && !value->is_null() ? value : nullptr;
    }

    template <typename T> Result<T> required(std::string_view key, Reader<T> read) const {
        const json* value = find(key);
        if (!value)
            return missing_field(key);
        return read(*value, key);
    }

    template <typename T>
    Result<std::optional<T>> optional(std::string_view key, Reader<T> read) const {
        const json* value = find_set(key);
        if (!value)
            return std::optional<T>{};
        WS_TRY(read_value, read(*value, key));
        return std::optional<T>(std::move(read_value).value());
    }

private:
    explicit Fields(const json* object) : m_object(object) {}
    const json* m_object;
};

// One call from dispatch to its answer. It is shared between the worker task and the
// main-loop tasks and callbacks that finish it; the count of calls in flight drops just
// before the answer goes out, so a caller that has seen every answer also sees zero.
class Call {
public:
    Call(ModuleCall call, std::atomic<std::size_t>& pending)
        : module(std::move(call.module)), op(std::move(call.op)), args(std::move(call.args)),
          caller(std::move(call.window_label)), document(call.document),
          m_answer(std::move(call.answer)),
          m_pending(pending) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ~Call() {
        // A call dropped unanswered (its main-loop task discarded at shutdown) is rejected by
        // its channel; it still leaves the count.
        finish();
        m_answer.reset();
    }

    void resolve(json value) {
        finish();
        if (m_answer)
            m_answer->resolve(std::move(value));
    }
    void reject(std::string message) {
        finish();
        if (m_answer)
            m_answer->reject(std::move(message));
    }
    void settle(const Status& status) {
        if (status)
            resolve(nullptr);
        else
            reject(status.message());
    }
    // Takes the channel away unanswered; used when the process is about to end.
    AnswerChannel take_unanswered() {
        finish();
        AnswerChannel channel = std::move(*m_answer);
        m_answer.reset();
        return channel;
    }

    const std::string module;
    const std::string op;
    const json args;
    const std::string caller;
    const std::uint64_t document;

private:
    void finish() {
        if (!m_finished.exchange(true))
            m_pending.fetch_sub(1);
    }

    std::optional<AnswerChannel> m_answer;
    std::atomic<bool> m_finished{false};
    std::atomic<std::size_t>& m_pending;
};

using CallPtr = std::shared_ptr<Call>;

// Runs a part of a call where no exception may pass: a worker task, a main-loop task or a
// platform callback. An answer sink that throws has already used up the call's one answer,
// so the rejection in the handler is then a no-op and nothing escapes. The work is taken as it
// is, not as a std::function, so that a call carried out in place allocates nothing for it.
template <typename Work> void guarded(const CallPtr& call, Work&& work) {
    try {
        Status status = work();
        if (!status)
            call->reject(status.message());
    } catch (const std::exception& e) {
        call->reject(e.what());
    } catch (...) {
        call->reject("the call failed");
    }
}

Status read_window_options(const Fields& f, WindowDescription& d) {
    using D = WindowDescription;
    struct Flag {
        const char* key;
        bool D::*field;
    };
    static constexpr Flag flags[] = {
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
    for (const auto& [key, field] : flags) {
        WS_TRY(value, f.optional(key, read_bool));
        if (*value)
            d.*field = **value;
    }

    struct Number {
        const char* key;
        std::optional<double> D::*field;
        Reader<double> read;
    };
    static constexpr Number numbers[] = {
        {"x", &D::x, read_coordinate},
        {"y", &D::y, read_coordinate},
        {"minWidth", &D::min_width, read_length},
        {"minHeight", &D::min_height, read_length},
        {"maxWidth", &D::max_width, read_length},
        {"maxHeight", &D::max_height, read_length},
    };
    // The backend applies a limit or a position only when both of its fields are given, so
    // each field is carried over on its own here.
    for (const auto& [key, field, read] : numbers) {
        WS_TRY(value, f.optional(key, read));
        if (*value)
            d.*field = *value;
    }
    for (auto [key, field] : {std::pair{"width", &D::width}, std::pair{"height", &D::height}}) {
        WS_TRY(value, f.optional(key, read_length));
        if (*value)
            d.*field = **value;
    }

    struct Text {
        const char* key;
        std::optional<std::string> D::*field;
    };
    static constexpr Text texts[] = {
        {"userAgent", &D::user_agent},
        {"tabbingIdentifier", &D::tabbing_identifier},
        {"additionalBrowserArgs", &D::additional_browser_args},
    };
    for (const auto& [key, field] : texts) {
        WS_TRY(value, f.optional(key, read_string));
        if (*value)
            d.*field = std::move(value).value();
    }

    WS_TRY(label, f.optional("label", read_string));
    if (*label)
        d.label = **label;
    WS_TRY(title, f.optional("title", read_string));
    if (*title)
        d.title = **title;

    WS_TRY(url, f.optional("url", read_string));
    if (*url) {
        d.address =
            parse_url(**url).ok() ? WindowAddress::absolute(**url) : WindowAddress::relative(**url);
    }

    if (const json* theme = f.find_set("theme")) {
        if (*theme == "light")
            d.theme = Theme::light;
        else if (*theme == "dark")
            d.theme = Theme::dark;
        else
            return invalid_value(*theme, "one of `light`, `dark` or null", "theme");
    }
    if (const json* style = f.find_set("titleBarStyle")) {
        if (*style == "visible")
            d.title_bar_style = TitleBarStyle::visible;
        else if (*style == "transparent")
            d.title_bar_style = TitleBarStyle::transparent;
        else if (*style == "overlay")
            d.title_bar_style = TitleBarStyle::overlay;
        else
            return invalid_value(*style, "one of `visible`, `transparent`, `overlay`",
                                 "titleBarStyle");
    }
    return {};
}

Result<std::pair<double, double>> read_pair(const json& value, const char* first,
                                            const char* second, Reader<double> read) {
    WS_TRY(fields, Fields::of(value, "value"));
    if (value.is_null())
        return missing_field("value");
    WS_TRY(a, fields->required(first, read));
    WS_TRY(b, fields->required(second, read));
    return std::pair{*a, *b};
}

Status read_change_value(const Fields& f, ValueKind kind, WindowChangeArgs& args) {
    switch (kind) {
    case ValueKind::none:
    case ValueKind::any:
        return {};
    case ValueKind::flag: {
        WS_TRY(flag, f.required("value", read_bool));
        args.flag = *flag;
        return {};
    }
    case ValueKind::text: {
        WS_TRY(text, f.required("value", read_string));
        args.text = *text;
        return {};
    }
    case ValueKind::optional_size:
        if (!f.find_set("value"))
            return {};
        [[fallthrough]];
    case ValueKind::size: {
        const json* value = f.find("value");
        if (!value)
            return missing_field("value");
        WS_TRY(size, read_pair(*value, "width", "height", read_length));
        args.width = size->first;
        args.height = size->second;
        return {};
    }
    case ValueKind::position: {
        const json* value = f.find("value");
        if (!value)
            return missing_field("value");
        WS_TRY(position, read_pair(*value, "x", "y", read_coordinate));
        args.x = position->first;
        args.y = position->second;
        return {};
    }
    case ValueKind::attention: {
        const json* value = f.find_set("value");
        if (!value)
            return {};
        if (*value != 1 && *value != 2)
            return invalid_value(*value, "null, 1 (critical) or 2 (informational)", "value");
        args.attention_type = value->get<int>();
        return {};
    }
    }
    std::abort();
}

// The refusal for a window change that is refused or unknown. Only the change's name is
// looked at, so a refused change is refused whatever else the call carries.
std::optional<std::string> change_refusal(const json& args) {
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find("change");
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    const auto& name = it->get_ref<const std::string&>();
    for (const auto& refused : refused_changes) {
        if (refused.name == name)
            return not_in_table(refused.label);
    }
    for (const auto& known : change_names) {
        if (known.name == name)
            return std::nullopt;
    }
    return not_in_table("window");
}

DialogLevel dialog_level(const std::optional<std::string>& kind) {
    if (!kind)
        return DialogLevel::info;
    const std::string lower = ascii_lower(*kind);
    if (lower == "warning")
        return DialogLevel::warning;
    if (lower == "error")
        return DialogLevel::error;
    return DialogLevel::info;
}

// Refusals are logged at debug level with who asked, for what and by which rule; never with
// the call's arguments, which may hold what the user typed.
void log_refusal(const Call& call, const std::string& rule) {
    log(LogLevel::debug, "call-refused",
        "refused `" + printable(call.module) + " > " + printable(call.op) + "` from window `" +
            printable(call.caller) + "`: " + rule);
}

struct Operation;

// The modules, bound to what they work on. A copy is taken into every task, so nothing here
// refers to a task's own stack.
struct Modules {
    const StartRecord& record;
    Platform& platform;
    EventBus& events;
    HttpClientTable& http;
    std::vector<AnswerChannel>& exit_calls;

    void run(const CallPtr& call, const Operation* op) const {
        guarded(call, [&] { return carry_out(call, op); });
    }

    // Hands the rest of a call to the main loop, where every platform call is made.
    // A platform callback that answers later holds the call itself, not a reference to it.
    void on_main(const CallPtr& call, std::function<Status(const CallPtr&)> work) const {
        platform.post_to_main(
            [call, work = std::move(work)] { guarded(call, [&] { return work(call); }); });
    }

    // Carries out a call to `op`, or refuses it when the table has no such operation.
    Status carry_out(const CallPtr& call, const Operation* op) const;

    Status app_get_version(const CallPtr& call, const Fields&) const {
        call->resolve(record.identity.version.to_string());
        return {};
    }

    Status app_get_name(const CallPtr& call, const Fields&) const {
        call->resolve(record.identity.name);
        return {};
    }

    Status app_get_shell_version(const CallPtr& call, const Fields&) const {
        call->resolve(shell_version());
        return {};
    }

    Status process_exit(const CallPtr& call, const Fields& f) const {
        WS_TRY(code, f.required("code", read_i32));
        on_main(call, [&platform = platform, &held = exit_calls, code = *code](const CallPtr& c) {
            // The channel is kept, never answered: the page's promise dies with the process.
            held.push_back(c->take_unanswered());
            platform.exit_process(code);
            return Status{};
        });
        return {};
    }

    Status window_create(const CallPtr& call, const Fields& f) const {
        WindowDescription description;
        if (const json* options = f.find_set("options")) {
            WS_TRY(option_fields, Fields::of(*options, "options"));
            if (Status read = read_window_options(*option_fields, description); !read)
                return read;
        }
        if (!valid_window_label(description.label)) {
            return error("invalid window label `" + description.label +
                         "`: a label is non-empty and holds only ASCII letters, digits, `-`, "
                         "`/`, `:` and `_`");
        }
        on_main(call,
                [&platform = platform, description = std::move(description)](const CallPtr& c) {
                    if (platform.window_exists(description.label))
                        return Status(error("a window with label `" + description.label +
                                            "` already exists"));
                    if (platform.window_count() >= max_windows)
                        return Status(error(too_many_windows_message()));
                    Status created = platform.create_window(description);
                    c->settle(created);
                    return Status{};
                });
        return {};
    }

    static Result<std::string> target_of(const Call& call, const Fields& f) {
        WS_TRY(label, f.optional("label", read_string));
        return label->value_or(call.caller);
    }

    Status window_query(const CallPtr& call, const Fields& f) const {
        WS_TRY(target, target_of(*call, f));
        WS_TRY(name, f.required("query", read_string));
        std::optional<WindowQuery> query;
        for (const auto& entry : query_names) {
            if (entry.name == *name)
                query = entry.query;
        }
        if (!query) {
            return error("unknown query `" + *name + "`, expected one of " +
                         one_of(query_names, [](const QueryName&) { return true; }));
        }
        on_main(call, [&platform = platform, label = *target, query = *query](const CallPtr& c) {
            if (!platform.window_exists(label))
                return Status(error(webview_not_found));
            auto answer = platform.query_window(label, query);
            if (!answer)
                return Status(error(answer.message()));
            c->resolve(std::move(answer).value());
            return Status{};
        });
        return {};
    }

    Status window_change(const CallPtr& call, const Fields& f) const {
        if (auto refusal = change_refusal(call->args)) {
            log_refusal(*call, "the window change is not in the permission table");
            return error(*refusal);
        }
        WS_TRY(target, target_of(*call, f));
        WS_TRY(name, f.required("change", read_string));
        const ChangeName* change = nullptr;
        for (const auto& entry : change_names) {
            if (entry.name == *name)
                change = &entry;
        }
        if (!change) // refused and unknown names were answered before the arguments were read
            return error(not_in_table("window"));
        WindowChangeArgs args;
        if (Status read = read_change_value(f, change->value, args); !read)
            return read;
        on_main(call, [&platform = platform, label = *target, which = change->change,
                       args = std::move(args)](const CallPtr& c) {
            if (!platform.window_exists(label))
                return Status(error(webview_not_found));
            c->settle(platform.change_window(label, which, args));
            return Status{};
        });
        return {};
    }

    Status shell_open(const CallPtr& call, const Fields& f) const {
        WS_TRY(path, f.required("path", read_string));
        WS_TRY(with, f.optional("with", read_string));
        std::optional<std::string> program;
        // The opener is judged before the address, so a bad opener is named even when the
        // address would have been refused too.
        if (*with) {
            std::string lower = ascii_lower(**with);
            bool known = false;
            for (auto opener : openers)
                known = known || opener == lower;
            if (!known) {
                log_refusal(*call, "the opener is not in the list of openers");
                return error("unknown program name: " + **with);
            }
            program = std::move(lower);
        }
        if (!record.link_pattern.matches(*path)) {
            log_refusal(*call, "the address does not match the link-opening pattern");
            return error("shell error: argument at position 0 failed validation against the "
                         "pattern " +
                         record.link_pattern.source());
        }
        on_main(call, [&platform = platform, address = *path, program](const CallPtr& c) {
            c->settle(platform.open_address(address, program));
            return Status{};
        });
        return {};
    }

    static Result<std::string> event_name(const Fields& f) {
        auto name = f.required("event", read_string);
        if (!name)
            return name;
        if (!valid_event_name(*name))
            return error(invalid_event_name_message);
        return name;
    }

    Status event_listen(const CallPtr& call, const Fields& f) const {
        WS_TRY(event, event_name(f));
        WS_TRY(handler, f.required("handler", read_u64));
        WS_TRY(target, f.optional("target", read_string));
        on_main(call, [&events = events, event = *event, handler = *handler,
                       target = *target](const CallPtr& c) {
            c->settle(events.listen(c->caller, event, target, handler, c->document));
            return Status{};
        });
        return {};
    }

    Status event_unlisten(const CallPtr& call, const Fields& f) const {
        WS_TRY(event, event_name(f));
        WS_TRY(handler, f.required("handler", read_u64));
        on_main(call, [&events = events, event = *event, handler = *handler](const CallPtr& c) {
            events.unlisten(c->caller, event, handler);
            c->resolve(nullptr);
            return Status{};
        });
        return {};
    }

    Status event_emit(const CallPtr& call, const Fields& f) const {
        WS_TRY(event, event_name(f));
        const json* payload = f.find("payload");
        on_main(call, [&events = events, event = *event,
                       payload = payload ? *payload : json(nullptr)](const CallPtr& c) {
            events.emit(event, payload, c->caller);
            c->resolve(nullptr);
            return Status{};
        });
        return {};
    }

    Status dialog_ask(const CallPtr& call, const Fields& f) const {
        WS_TRY(message, f.required("message", read_string));
        WS_TRY(title, f.optional("title", read_string));
        WS_TRY(kind, f.optional("kind", read_string));
        WS_TRY(ok_label, f.optional("okLabel", read_string));
        WS_TRY(cancel_label, f.optional("cancelLabel", read_string));
        QuestionDialog dialog{*message, title->value_or(record.identity.name), dialog_level(*kind),
                              ok_label->value_or("Yes"), cancel_label->value_or("No")};
        on_main(call, [&platform = platform, dialog = std::move(dialog)](const CallPtr& c) {
            platform.ask(c->caller, dialog, [c](bool yes) {
                guarded(c, [&] {
                    c->resolve(yes);
                    return Status{};
                });
            });
            return Status{};
        });
        return {};
    }

    Status notification_notify(const CallPtr& call, const Fields& f) const {
        Notification notification;
        WS_TRY(title, f.required("title", read_string));
        notification.title = *title;
        for (auto [key, field] :
             {std::pair{"body", &Notification::body}, std::pair{"icon", &Notification::icon},
              std::pair{"sound", &Notification::sound}}) {
            WS_TRY(value, f.optional(key, read_string));
            notification.*field = std::move(value).value();
        }
        on_main(call,
                [&platform = platform, notification = std::move(notification)](const CallPtr& c) {
                    c->settle(platform.notify(notification));
                    return Status{};
                });
        return {};
    }

    Status http_create_client(const CallPtr& call, const Fields& f) const {
        json options = json::object();
        if (const json* given = f.find_set("options")) {
            if (!given->is_object())
                return invalid_type(*given, "an object", "options");
            options = *given;
        }
        WS_TRY(client, http.create(options));
        call->resolve(*client);
        return {};
    }

    Status http_drop_client(const CallPtr& call, const Fields& f) const {
        WS_TRY(client, f.required("client", read_u32));
        call->settle(http.drop(*client));
        return {};
    }

    // Runs on the worker that carries the call: the request blocks until its response.
    Status http_request(const CallPtr& call, const Fields& f) const {
        WS_TRY(client, f.required("client", read_u32));
        const json* options = f.find("options");
        if (!options)
            return missing_field("options");
        if (!options->is_object())
            return invalid_type(*options, "an object", "options");
        WS_TRY(response, http.request(*client, *options));
        call->resolve(std::move(response).value());
        return {};
    }

    Status clipboard_write_text(const CallPtr& call, const Fields& f) const {
        WS_TRY(text, f.required("text", read_string));
        on_main(call, [&platform = platform, text = *text](const CallPtr& c) {
            c->settle(platform.clipboard_write_text(text));
            return Status{};
        });
        return {};
    }

    Status clipboard_read_text(const CallPtr& call, const Fields&) const {
        on_main(call, [&platform = platform](const CallPtr& c) {
            platform.clipboard_read_text([c](std::optional<std::string> text) {
                guarded(c, [&] {
                    c->resolve(text ? json(std::move(*text)) : json(nullptr));
                    return Status{};
                });
            });
            return Status{};
        });
        return {};
    }

    Status notification_request_permission(const CallPtr& call, const Fields&) const {
        call->resolve("granted");
        return {};
    }

    Status notification_is_permission_granted(const CallPtr& call, const Fields&) const {
        call->resolve(true);
        return {};
    }
};

// Where an operation is carried out.
enum class Runs {
    // On the main thread as it arrives: the operation answers at once or hands its platform
    // part to the main loop, and waits on nothing; carried to a worker, it would only come
    // straight back.
    in_place,
    // On the shared worker pool.
    worker,
    // On the transfer pool: it waits on the network for as long as a server takes, so it gets
    // threads of its own and never holds up the other modules.
    transfer,
};

using Handler = Status (Modules::*)(const CallPtr&, const Fields&) const;

struct Operation {
    std::string_view module;
    std::string_view name;
    Runs runs;
    Handler handler;
};

// The enabled operations: the one place that names an operation, where it runs and what carries
// it out. The modules built in are those that have an operation here.
constexpr Operation operations[] = {
    {"app", "getVersion", Runs::in_place, &Modules::app_get_version},
    {"app", "getName", Runs::in_place, &Modules::app_get_name},
    {"app", "getShellVersion", Runs::in_place, &Modules::app_get_shell_version},
    {"process", "exit", Runs::worker, &Modules::process_exit},
    {"window", "create", Runs::in_place, &Modules::window_create},
    {"window", "query", Runs::in_place, &Modules::window_query},
    {"window", "change", Runs::in_place, &Modules::window_change},
    {"shell", "open", Runs::worker, &Modules::shell_open},
    {"event", "listen", Runs::in_place, &Modules::event_listen},
    {"event", "unlisten", Runs::in_place, &Modules::event_unlisten},
    {"event", "emit", Runs::in_place, &Modules::event_emit},
    {"dialog", "ask", Runs::worker, &Modules::dialog_ask},
    {"notification", "notify", Runs::worker, &Modules::notification_notify},
    {"notification", "requestPermission", Runs::worker,
     &Modules::notification_request_permission},
    {"notification", "isPermissionGranted", Runs::worker,
     &Modules::notification_is_permission_granted},
    {"http", "createClient", Runs::worker, &Modules::http_create_client},
    {"http", "dropClient", Runs::worker, &Modules::http_drop_client},
    {"http", "request", Runs::transfer, &Modules::http_request},
    {"clipboard", "writeText", Runs::in_place, &Modules::clipboard_write_text},
    {"clipboard", "readText", Runs::in_place, &Modules::clipboard_read_text},
};

const Operation* find_operation(std::string_view module, std::string_view name) {
    for (const auto& entry : operations) {
        if (entry.module == module && entry.name == name)
            return &entry;
    }
    return nullptr;
}

bool module_built_in(std::string_view module) {
    for (const auto& entry : operations) {
        if (entry.module == module)
            return true;
    }
    return false;
}

// Where a call that names no enabled operation is refused: in place when every operation of its
// module runs in place, since such a module never needs a worker, and on a worker otherwise.
Runs refusal_runs(std::string_view module) {
    bool any = false;
    for (const auto& entry : operations) {
        if (entry.module != module)
            continue;
        if (entry.runs != Runs::in_place)
            return Runs::worker;
        any = true;
    }
    return any ? Runs::in_place : Runs::worker;
}

Status Modules::carry_out(const CallPtr& call, const Operation* op) const {
    if (!op) {
        if (!module_built_in(call->module)) {
            log_refusal(*call, "no such module is built in");
            return error(module_absent(call->module));
        }
        for (const auto& refused : refused_ops) {
            if (refused.module == call->module && refused.name == call->op) {
                log_refusal(*call,
                            "`" + std::string(refused.label) + "` is not in the permission table");
                return error(not_in_table(refused.label));
            }
        }
        return error(
            "unknown operation `" + call->op + "`, expected one of " +
            one_of(operations, [&](const Operation& e) { return e.module == call->module; }));
    }
    WS_TRY(fields, Fields::of(call->args, "args"));
    return (this->*op->handler)(call, *fields);
}


} // namespace

PermissionNames permission_names() {
    PermissionNames names;
    for (const auto& entry : operations)
        names.enabled.push_back({entry.module, entry.name});
    for (const auto& entry : refused_ops)
        names.refused.push_back({entry.module, entry.name});
    for (const auto& entry : query_names)
        names.window_queries.push_back(entry.name);
    for (const auto& entry : change_names)
        names.window_changes.push_back({entry.name, entry.value != ValueKind::none,
                                        entry.page_method});
    for (const auto& entry : refused_changes)
        names.refused_window_changes.push_back(entry.name);
    return names;
}

// Beyond this many transfers at once, further ones wait for a thread.
constexpr unsigned max_concurrent_transfers = 64;

std::string too_many_windows_message() {
    return "too many windows: at most " + std::to_string(max_windows) +
           " may be open at once; close one before creating another";
}

ModuleDispatcher::ModuleDispatcher(const StartRecord& record, Platform& platform, EventBus& events,
                                   TaskPool& workers)
    : m_record(record), m_platform(platform), m_events(events), m_workers(workers),
      m_http(
          std::make_unique<HttpClientTable>(record.config.http_scope, record.config.file_scope)),
      m_transfers(std::make_unique<TaskPool>(1, max_concurrent_transfers)) {}

ModuleDispatcher::~ModuleDispatcher() = default;

void ModuleDispatcher::dispatch(ModuleCall call) {
    m_pending.fetch_add(1);
    auto shared = std::make_shared<Call>(std::move(call), m_pending);
    Modules modules{m_record, m_platform, m_events, *m_http, m_exit_calls};
    const Operation* op = find_operation(shared->module, shared->op);
    Runs runs = op ? op->runs : refusal_runs(shared->module);
    if (runs == Runs::in_place) {
        modules.run(shared, op);
        return;
    }
    TaskPool& pool = runs == Runs::transfer ? *m_transfers : m_workers;
    pool.submit([modules, shared, op] { modules.run(shared, op); });
}

void ModuleDispatcher::wait_for_transfers() {
    // The old pool finishes its queue and joins before it is gone.
    m_transfers = std::make_unique<TaskPool>(1, max_concurrent_transfers);
}

std::size_t ModuleDispatcher::pending() const {
    return m_pending.load();
}

} // namespace ws::core
