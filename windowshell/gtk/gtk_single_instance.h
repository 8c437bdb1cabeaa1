// One client per user session: the first launch holds a lock and listens on a socket in the
// user's runtime directory; a later launch finds the lock taken, asks the first to come to the
// front and ends. The lock alone decides: a later launch that cannot reach the first still ends.
#pragma once

#include "gtk/gobject_ptr.h"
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

    // From now on, every later launch runs `present` on the main loop, with the activation
    // token its launcher gave it (empty without one).
    void listen(std::function<void(const std::string& token)> present);

    // What the connections being read share with the client: they may outlive it.
    struct Requests {
        std::function<void(const std::string& token)> present;
        int open = 0;             // connections whose request is still being read
        bool stray_noted = false; // a connection without a request has been logged
    };

private:
    SingleInstance(int lock_fd, int socket_fd) : m_lock_fd(lock_fd), m_socket_fd(socket_fd) {}
    static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);

    int m_lock_fd;
    int m_socket_fd; // given to the service once it listens; -1 without a socket
    GPtr<GSocketService> m_service;
    std::shared_ptr<Requests> m_requests = std::make_shared<Requests>();
};

} // namespace ws::gtk
