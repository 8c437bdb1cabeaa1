// A stand-in for the desktop's notification daemon: it owns org.freedesktop.Notifications on the
// session bus that the test and the client share, and records every notification it is sent.
#pragma once

#include "windowshell/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct ShownNotification {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    // Each hint by name: a string hint as its text, any other as GVariant's printed form.
    std::map<std::string, std::string> hints;
    std::uint32_t id = 0; // what Notify answered
};

class NotificationServer {
public:
    // Owns the bus name before it returns, so a client started afterwards reaches this server.
    // Fails if another process owns the name already.
    static ws::Result<std::unique_ptr<NotificationServer>> start();
    ~NotificationServer();

    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    std::vector<ShownNotification> notifications() const;

    // Waits until some notification, earlier or new, satisfies the predicate.
    std::optional<ShownNotification>
    wait_for(const std::function<bool(const ShownNotification&)>& matches,
             std::chrono::steady_clock::duration deadline);

    // Every notification received, in readable form, for failure messages.
    std::string describe() const;

    // Called on the server thread; public only for the GDBus callback.
    std::uint32_t record(ShownNotification notification);

private:
    struct Loop;
    NotificationServer();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ShownNotification> m_notifications;
    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
};

} // namespace e2e
