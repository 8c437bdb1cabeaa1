// The record of one window's settings, used for configured windows and for windows pages create.
#pragma once

#include <optional>
#include <string>

namespace ws {

enum class Theme { none, light, dark };
enum class TitleBarStyle { visible, transparent, overlay };

// The address a window loads: a path relative to the asset origin, or an absolute URL.
struct WindowAddress {
    enum class Kind { relative, absolute };
    Kind kind = Kind::relative;
    std::string text;

    static WindowAddress relative(std::string path) { return {Kind::relative, std::move(path)}; }
    static WindowAddress absolute(std::string url) { return {Kind::absolute, std::move(url)}; }
    bool operator==(const WindowAddress&) const = default;
};

inline constexpr const char* default_window_title = "Window";

// Field order and defaults follow the window description table; a default-constructed
// description is what a page gets for every option it leaves out.
struct WindowDescription {
    std::string label = "main";
    WindowAddress address = WindowAddress::relative("index.html");
    std::optional<std::string> user_agent;
    bool file_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = default_window_title;
    bool fullscreen = false;
    bool focus = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    Theme theme = Theme::none;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;

    bool operator==(const WindowDescription&) const = default;
};

// Size and position limits take effect only when both of their fields are present.
struct SizeLimit {
    double width;
    double height;
};
struct Position {
    double x;
    double y;
};
std::optional<SizeLimit> min_size_of(const WindowDescription& d);
std::optional<SizeLimit> max_size_of(const WindowDescription& d);
std::optional<Position> position_of(const WindowDescription& d);

} // namespace ws
