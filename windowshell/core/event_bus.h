// Listeners registered by pages, and delivery of events to them across windows.
#pragma once

#include "core/platform.h"
#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::core {

// True when the name holds only letters and digits (of any script), `-`, `/`, `:` and `_`.
bool valid_event_name(std::string_view name);
inline constexpr const char* invalid_event_name_message =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

inline constexpr const char* window_destroyed_event = "window:destroyed";
inline constexpr const char* close_requested_event = "window:close-requested";
// Files dropped onto a window that takes file drops; the payload is {"paths": [...]}.
inline constexpr const char* file_drop_event = "window:file-drop";

class EventBus {
public:
    explicit EventBus(Platform& platform) : m_platform(platform) {}

    // Registers a listener of the document `document` of the page in window `owner`. With a
    // `source`, the listener gets only events from that window and events that carry no window.
    Status listen(std::string_view owner, std::string event, std::optional<std::string> source,
                  std::uint64_t handler, std::uint64_t document = 0);
    void unlisten(std::string_view owner, std::string_view event, std::uint64_t handler);
    // Delivers the event to every matching listener in every window.
    void emit(std::string_view event, const nlohmann::json& payload,
              const std::optional<std::string>& source);
    // True when the page of window `owner` listens for `event` from its own window.
    bool listens_to_own(std::string_view owner, std::string_view event) const;
    // Drops every listener of the window's page (it navigated or was destroyed).
    void forget_window(std::string_view owner);
    std::size_t listener_count() const;

private:
    struct Listener {
        std::string owner;
        std::string event;
        std::optional<std::string> source;
        std::uint64_t handler;
        std::uint64_t document;
    };
    Platform& m_platform;
    mutable std::mutex m_mutex;
    std::vector<Listener> m_listeners;
};

} // namespace ws::core
