// The dispatcher of module calls: each goes by the permission table (core/modules) to its module.
#pragma once

#include "core/event_bus.h"
#include "core/platform.h"
#include "windowshell/command.h"
#include "windowshell/start_record.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ws::core {

struct ModuleCall {
    std::string module;
    std::string op;
    nlohmann::json args;
    std::string window_label;
    AnswerChannel answer;
    // The calling document's token: events it listens for go to it alone.
    std::uint64_t document = 0;
};

class HttpClientTable;

// The most windows that may be open at once, the loader and the player included. The client
// needs two; each window costs a web view and its share of a web process (some 30 MB), so a page
// that makes windows in a loop is stopped long before it can exhaust the desktop's memory.
inline constexpr std::size_t max_windows = 16;
// The refusal of a window create while that many are open.
std::string too_many_windows_message();

// The names the permission table knows, as a page writes them: its enabled and its refused
// operations, and the window queries and changes. The protocol's description is checked against
// them, and the page script takes its lists from the same table.
struct OperationName {
    std::string_view module;
    std::string_view name;
};
struct WindowChangeName {
    std::string_view name;
    bool takes_value;
    bool page_method;
};
struct PermissionNames {
    std::vector<OperationName> enabled;
    std::vector<OperationName> refused;
    std::vector<std::string_view> window_queries;
    std::vector<WindowChangeName> window_changes;
    std::vector<std::string_view> refused_window_changes;
};
PermissionNames permission_names();

class ModuleDispatcher {
public:
    // `record` and the referenced objects outlive the dispatcher. Every operation but a
    // transfer runs on the main thread as it arrives; the main loop has ended before the
    // dispatcher goes, and the HTTP transfer thread is joined with it.
    ModuleDispatcher(const StartRecord& record, Platform& platform, EventBus& events);
    ~ModuleDispatcher();

    // Called on the main thread for a call the access gate let through. Answers exactly once
    // (a process exit aside, which leaves its call unanswered), possibly later and from the
    // main loop.
    void dispatch(ModuleCall call);
    // Transfers dispatched from hold_transfers() until the matching release leave for the
    // transfer thread together, at the cost of one wake-up of it: a batch of a page's calls.
    // Main thread only.
    void hold_transfers() { ++m_transfer_holds; }
    void release_transfers();
    // The window's page has gone (its web process ended, it was replaced or closed): its HTTP
    // requests are cancelled, those held for a batch too. Main thread only.
    void page_gone(const std::string& window);
    // Calls dispatched and not yet answered (a successful process exit counts as finished).
    std::size_t pending() const;
    // Waits until every transfer under way has ended. Tests and fuzzing drain the shell's
    // queues themselves and call this once no further call comes.
    void wait_for_transfers();

private:
    const StartRecord& m_record;
    Platform& m_platform;
    EventBus& m_events;
    // Its transfer thread carries out every request, and lets those under way finish before
    // the table goes.
    std::unique_ptr<HttpClientTable> m_http;
    int m_transfer_holds = 0;
    std::vector<std::function<void()>> m_held_transfers;
    std::atomic<std::size_t> m_pending{0};
};

} // namespace ws::core
