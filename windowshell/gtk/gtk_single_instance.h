// One client per user session: the first launch holds a lock and listens on a socket in the
// user's runtime directory; a later launch finds the lock taken, asks the first to come to the
// front and ends.
#pragma once

#include "windowshell/result.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace ws::gtk {

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the session for this process under the application's identifier. Null when
    // another client holds it and has been asked to come to the front: this process then ends.
    // Costs a lock and a bind, no bus: the check comes before the display is opened.
    static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier);

    // From now on, every later launch runs `present` on the main loop.
    void listen(std::function<void()> present);

private:
    SingleInstance(int lock_fd, int socket_fd) : m_lock_fd(lock_fd), m_socket_fd(socket_fd) {}
    static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);

    int m_lock_fd;
    int m_socket_fd; // given to the service once it listens
    GSocketService* m_service = nullptr;
    std::function<void()> m_present;
};

} // namespace ws::gtk
