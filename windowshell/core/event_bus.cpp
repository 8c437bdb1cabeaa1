#include "core/event_bus.h"

#include "core/log.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace ws::core {

// The rule is about characters only: an empty name has none that it forbids, and names are
// matched exactly, so it is a name like any other.
bool valid_event_name(std::string_view name) {
    const char* end = name.data() + name.size();
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return false;
    for (const char* p = name.data(); p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')
            continue;
        return false;
    }
    return true;
}

Status EventBus::listen(std::string_view owner, std::string event,
                        std::optional<std::string> source, std::uint64_t handler,
                        std::uint64_t document) {
    if (!valid_event_name(event))
        return error(invalid_event_name_message);
    std::lock_guard lock(m_mutex);
    // A page that registers the same handler again only changes its source filter.
    for (auto& listener : m_listeners) {
        if (listener.owner == owner && listener.event == event && listener.handler == handler) {
            listener.source = std::move(source);
            listener.document = document;
            return {};
        }
    }
    m_listeners.push_back(
        Listener{std::string(owner), std::move(event), std::move(source), handler, document});
    return {};
}

void EventBus::unlisten(std::string_view owner, std::string_view event, std::uint64_t handler) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& l) {
        return l.owner == owner && l.event == event && l.handler == handler;
    });
}

void EventBus::emit(std::string_view event, const nlohmann::json& payload,
                    const std::optional<std::string>& source) {
    struct Delivery {
        std::string owner;
        std::uint64_t document;
        std::string text;
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_listeners) {
            if (l.event != event)
                continue;
            // An event without a window reaches filtered listeners too.
            if (l.source && source && *l.source != *source)
                continue;
            nlohmann::json message = {
                {"event", event},
                {"windowLabel", source ? nlohmann::json(*source) : nlohmann::json(nullptr)},
                {"payload", payload},
                {"id", l.handler},
            };
            // Payload strings come from pages and may not be valid UTF-8; replacing the bad
            // bytes keeps dump() from throwing, and ASCII output survives any script transport.
            deliveries.push_back(Delivery{
                l.owner, l.document,
                message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)});
        }
    }
    // Names and windows only: a payload is the page's and stays out of the log.
    log(LogLevel::debug, "event",
        "event `" + printable(event) + "` from " +
            (source ? "window `" + printable(*source) + "`" : std::string("the shell")) + " to " +
            std::to_string(deliveries.size()) + " listener(s)");
    // Delivery runs outside the lock: a backend may call back into the bus while handing the
    // event to a page.
    for (const Delivery& d : deliveries)
        m_platform.deliver_event(d.owner, d.document, d.text);
}

bool EventBus::listens_to_own(std::string_view owner, std::string_view event) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.owner == owner && l.event == event && l.source && *l.source == owner;
    });
}

void EventBus::forget_window(std::string_view owner) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.owner == owner; });
}

std::size_t EventBus::listener_count() const {
    std::lock_guard lock(m_mutex);
    return m_listeners.size();
}

} // namespace ws::core
