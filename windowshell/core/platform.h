// What the platform-free core needs from a toolkit backend. Every method is called on the
// main thread unless its comment says otherwise.
#pragma once

#include "windowshell/command.h"
#include "windowshell/result.h"
#include "windowshell/window_description.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ws::core {

// The window queries pages may make; each answers a JSON value.
enum class WindowQuery {
    scale_factor,
    inner_position,
    outer_position,
    inner_size,
    outer_size,
    is_fullscreen,
    is_minimized,
    is_maximized,
    is_focused,
    is_decorated,
    is_resizable,
    is_maximizable,
    is_minimizable,
    is_closable,
    is_visible,
    title,
    current_monitor,
    primary_monitor,
    available_monitors,
    theme,
};

// The window changes pages may make. Arguments have been read and checked by the core.
enum class WindowChange {
    center,
    request_user_attention,
    set_resizable,
    set_maximizable,
    set_minimizable,
    set_closable,
    set_title,
    maximize,
    unmaximize,
    toggle_maximize,
    minimize,
    unminimize,
    show,
    hide,
    close,
    set_decorations,
    set_always_on_top,
    set_size,
    set_min_size,
    set_max_size,
    set_position,
    set_fullscreen,
    set_focus,
    set_icon,
    set_skip_taskbar,
    internal_toggle_maximize,
};

struct WindowChangeArgs {
    bool flag = false;                 // the set_* flag changes
    std::string text;                  // set_title
    std::optional<double> width;       // set_size, set_min_size, set_max_size (none: clear)
    std::optional<double> height;
    std::optional<double> x;           // set_position
    std::optional<double> y;
    std::optional<int> attention_type; // request_user_attention: 1 critical, 2 informational
};

// The refusals of calls about windows, in the words pages have always been given.
inline constexpr const char* webview_not_found_message =
    "webview not found: invalid label or it was closed";
inline std::string window_exists_message(std::string_view label) {
    return "a window with label `" + std::string(label) + "` already exists";
}

enum class DialogLevel { info, warning, error };

struct QuestionDialog {
    std::string message;
    std::string title;
    DialogLevel level = DialogLevel::info;
    std::string yes_label;
    std::string no_label;
};

struct Notification {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<std::string> sound;
};

// Ending the process (exit_process) comes from ProcessExit, which commands are given too.
class Platform : public ProcessExit {
public:
    virtual ~Platform() = default;

    // Queues the task to run on the main thread; safe to call from any thread.
    virtual void post_to_main(std::function<void()> task) = 0;

    // True when a live window has exactly this label.
    virtual bool window_exists(std::string_view label) const = 0;
    // How many windows are alive now, shown or hidden.
    virtual std::size_t window_count() const = 0;
    // Creates a window and starts loading its address; fails when it cannot be made.
    virtual Status create_window(const WindowDescription& description) = 0;
    // Answers one query about a live window.
    virtual Result<nlohmann::json> query_window(std::string_view label, WindowQuery query) = 0;
    // Carries out one change on a live window.
    virtual Status change_window(std::string_view label, WindowChange change,
                                 const WindowChangeArgs& args) = 0;
    // Hands a script to the window's page (held until its first document has loaded).
    virtual Status evaluate_script(std::string_view label, std::string script) = 0;
    // Delivers one bridge event (already encoded as JSON text) to the document of the window
    // whose listener asked for it; a document that has gone meanwhile gets nothing, and neither
    // does the one that replaced it.
    virtual void deliver_event(std::string_view label, std::uint64_t document,
                               const std::string& event_json) = 0;

    // Replaces the clipboard's content with the text.
    virtual Status clipboard_write_text(const std::string& text) = 0;
    // Answers the clipboard's text, or nothing when it holds none.
    virtual void clipboard_read_text(std::function<void(std::optional<std::string>)> done) = 0;
    // Shows a modal question over the window for its document `document`; `done` gets true
    // for the first button, false for the second or a question closed unanswered.
    virtual void ask(std::string_view parent_label, std::uint64_t document,
                     const QuestionDialog& dialog, std::function<void(bool)> done) = 0;
    // Posts a desktop notification under the application's identifier; `done` gets whether
    // the desktop took it, once it has answered (never before this returns). `clicked` runs on
    // the main thread when the user clicks the notification, at most once.
    virtual void notify(const Notification& notification, std::function<void(Status)> done,
                        std::function<void()> clicked) = 0;
    // Hands the address to the desktop's default handler, or to the named program.
    virtual Status open_address(const std::string& address,
                                const std::optional<std::string>& program) = 0;
};

} // namespace ws::core
