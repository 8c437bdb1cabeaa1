#include "support/compositor_scene.h"

#include <glib.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

namespace e2e {

bool wayland_run() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr && *display != '\0';
}

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Reads the number that starts `text`, skipping nothing; false if there is none.
template <typename T> bool number_at(std::string_view text, T& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end != text.data();
}

// "(x1, y1) -> (x2, y2)", as weston writes a box.
std::optional<ScreenRect> parse_box(std::string_view text) {
    int numbers[4];
    size_t at = 0;
    for (int& n : numbers) {
        at = text.find_first_of("-0123456789", at);
        // The arrow's dash is no sign: a number's sign is right before its digits.
        while (at != std::string_view::npos && text[at] == '-' &&
               (at + 1 >= text.size() || text[at + 1] < '0' || text[at + 1] > '9'))
            at = text.find_first_of("-0123456789", at + 1);
        if (at == std::string_view::npos || !number_at(text.substr(at), n))
            return std::nullopt;
        at = text.find_first_not_of("-0123456789", at);
    }
    return ScreenRect{numbers[0], numbers[1], numbers[2] - numbers[0], numbers[3] - numbers[1]};
}

// The desktop shell labels a window "top-level window 'TITLE' of APP_ID", leaving out the parts
// the client never set.
void parse_label(std::string_view label, SceneView& view) {
    constexpr std::string_view window = "top-level window";
    if (!starts_with(label, window))
        return;
    std::string_view rest = label.substr(window.size());
    if (starts_with(rest, " '")) {
        // The title may hold quotes itself, so its end is the last quote before " of ", or the
        // last one.
        size_t end = rest.rfind("' of ");
        if (end == std::string_view::npos || end < 2)
            end = rest.rfind('\'');
        if (end == std::string_view::npos || end < 2)
            return;
        view.title = std::string(rest.substr(2, end - 2));
        rest = rest.substr(end + 1);
    }
    if (starts_with(rest, " of "))
        view.app_id = std::string(rest.substr(4));
}

// "View N (role R, PID P, surface ID S, LABEL, 0xADDRESS):"
std::optional<SceneView> parse_view_line(std::string_view line) {
    size_t open = line.find("(role ");
    size_t close = line.rfind("):");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::string_view inside = line.substr(open + 6, close - open - 6);
    SceneView view;
    size_t pid_at = inside.find(", PID ");
    size_t surface_at = inside.find(", surface ID ");
    if (pid_at == std::string_view::npos || surface_at == std::string_view::npos)
        return std::nullopt;
    view.role = std::string(inside.substr(0, pid_at));
    if (!number_at(inside.substr(pid_at + 6), view.pid) ||
        !number_at(inside.substr(surface_at + 13), view.surface))
        return std::nullopt;
    std::string_view label = inside.substr(surface_at + 13);
    size_t label_at = label.find(", ");
    size_t address_at = label.rfind(", 0x");
    if (label_at != std::string_view::npos && address_at != std::string_view::npos &&
        address_at > label_at)
        parse_label(label.substr(label_at + 2, address_at - label_at - 2), view);
    return view;
}

} // namespace

std::vector<SceneView> parse_scene_graph(std::string_view text) {
    std::vector<SceneView> views;
    bool in_view = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (starts_with(line, "View ")) {
            auto view = parse_view_line(line);
            in_view = view.has_value();
            if (view)
                views.push_back(std::move(*view));
        } else if (starts_with(line, "Layer ") || starts_with(line, "Output ")) {
            in_view = false;
        } else if (in_view && starts_with(line, "position:")) {
            if (auto box = parse_box(line.substr(9)))
                views.back().box = *box;
        } else if (in_view && starts_with(line, "[opaque:")) {
            views.back().opaque = parse_box(line.substr(8));
        } else if (in_view && line == "[fully opaque]") {
            views.back().opaque = views.back().box;
        }
    }
    return views;
}

namespace {

struct KnownWindow {
    XWindowId id;
    std::string title;
};

// Gives every top-level view its lasting id. `shown` holds the surfaces shown at the last look,
// `hidden` the windows shown before and not at the last look, with their last titles.
void name_windows(std::vector<SceneView>& views) {
    static std::map<std::pair<pid_t, unsigned>, KnownWindow> shown;
    static std::map<XWindowId, std::pair<pid_t, std::string>> hidden;
    static unsigned fresh = 0;
    std::map<std::pair<pid_t, unsigned>, KnownWindow> now;
    for (SceneView& view : views) {
        if (view.role != "xdg_toplevel")
            continue;
        const auto key = std::pair{view.pid, view.surface};
        XWindowId id = 0;
        if (auto was = shown.find(key); was != shown.end()) {
            id = was->second.id;
        } else {
            for (auto it = hidden.begin(); it != hidden.end(); ++it)
                if (it->second == std::pair{view.pid, view.title}) {
                    id = it->first;
                    hidden.erase(it);
                    break;
                }
            if (id == 0) {
                id = surface_window_id(view);
                // A surface id used again by another window must not take a hidden one's id.
                if (hidden.count(id))
                    id = (static_cast<XWindowId>(view.pid) << 32) | (0x80000000u | ++fresh);
            }
        }
        view.window = id;
        now[key] = {id, view.title};
    }
    for (const auto& [key, window] : shown)
        if (!now.count(key))
            hidden[window.id] = {key.first, window.title};
    shown = std::move(now);
}

} // namespace

namespace {

ws::Result<std::string> run_weston_debug() {
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gchar* argv[] = {"weston-debug", "scene-graph", nullptr};
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &out, &err, &status, &error);
    std::unique_ptr<gchar, decltype(&g_free)> owned_out(out, g_free);
    std::unique_ptr<gchar, decltype(&g_free)> owned_err(err, g_free);
    if (!ran) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return ws::error("cannot run weston-debug: " + message);
    }
    if (!g_spawn_check_wait_status(status, nullptr))
        return ws::error(std::string("weston-debug failed (is weston running with --debug?): ") +
                         (err ? err : ""));
    return std::string(out ? out : "");
}

} // namespace

ws::Result<std::vector<SceneView>> read_scene() {
    // A look that fails is no empty scene: the windows would seem hidden. It is tried again.
    auto text = run_weston_debug();
    for (int again = 0; !text && again < 2; ++again)
        text = run_weston_debug();
    if (!text)
        return ws::error(text.message());
    std::vector<SceneView> views = parse_scene_graph(text.value());
    name_windows(views);
    return views;
}

XWindowId surface_window_id(const SceneView& view) {
    return (static_cast<XWindowId>(view.pid) << 32) | view.surface;
}

} // namespace e2e
