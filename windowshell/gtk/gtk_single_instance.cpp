#include "gtk/gtk_single_instance.h"

#include "core/website_data.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ws::gtk {
namespace {

constexpr char present_request[] = "present\n";
constexpr char present_answer[] = "ok\n";
// Long enough for a first client that has just taken the lock to bind its socket, or for one
// that is ending to let go of the lock, on a loaded machine.
constexpr gint64 hand_over_deadline_us = 10 * G_USEC_PER_SEC;
constexpr int answer_wait_ms = 5000;

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return error("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Asks the client that holds the lock to come to the front. False when no client listens
// (yet, or any more): the caller tries the lock again.
bool ask_to_present(const sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool asked = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 send(fd, present_request, sizeof(present_request) - 1, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(sizeof(present_request) - 1);
    if (asked) {
        // The answer only tells that the request arrived; a first client that is busy may be
        // slow to send it, and it still comes to the front when it gets there.
        pollfd wait{fd, POLLIN, 0};
        char answer[8];
        if (poll(&wait, 1, answer_wait_ms) > 0)
            (void)!recv(fd, answer, sizeof(answer), 0);
    }
    close(fd);
    return asked;
}

struct Incoming {
    GSocketConnection* connection;
    std::function<void()>* present;
    char buffer[sizeof(present_request)] = {};
};

void on_request_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
    gsize read = 0;
    g_autoptr(GError) failure = nullptr;
    const bool complete =
        g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &read, &failure);
    if (complete && read == sizeof(present_request) - 1 &&
        std::memcmp(incoming->buffer, present_request, read) == 0) {
        (*incoming->present)();
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(incoming->connection));
        g_output_stream_write_all(out, present_answer, sizeof(present_answer) - 1, nullptr,
                                  nullptr, nullptr);
    } else {
        g_warning("a later launch sent no request to come to the front%s%s",
                  failure ? ": " : "", failure ? failure->message : "");
    }
    g_io_stream_close(G_IO_STREAM(incoming->connection), nullptr, nullptr);
    g_object_unref(incoming->connection);
}

} // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier) {
    if (!core::is_plain_folder_name(identifier))
        return error("the application identifier \"" + identifier + "\" is no folder name");
    // The runtime directory is the user's own and lives as long as the session.
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return error("cannot make the folder " + dir + ": " + errno_text());
    const std::string lock_path = dir + "/instance.lock";
    auto address = socket_address(dir + "/instance.socket");
    if (!address)
        return error(address.message());

    const gint64 deadline = g_get_monotonic_time() + hand_over_deadline_us;
    while (true) {
        int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0)
            return error("cannot open " + lock_path + ": " + errno_text());
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock is ours, so any socket file left is a dead client's.
            unlink(address.value().sun_path);
            int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (socket_fd < 0 ||
                bind(socket_fd, reinterpret_cast<const sockaddr*>(&address.value()),
                     sizeof(sockaddr_un)) != 0 ||
                ::listen(socket_fd, 8) != 0) {
                std::string reason = errno_text();
                if (socket_fd >= 0)
                    close(socket_fd);
                close(lock_fd);
                return error("cannot listen on " + std::string(address.value().sun_path) + ": " +
                             reason);
            }
            return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, socket_fd));
        }
        const int lock_error = errno;
        close(lock_fd);
        if (lock_error != EWOULDBLOCK)
            return error("cannot lock " + lock_path + ": " + std::strerror(lock_error));
        if (ask_to_present(address.value()))
            return std::unique_ptr<SingleInstance>();
        if (g_get_monotonic_time() > deadline)
            return error("another client holds " + lock_path + " but does not answer");
        g_usleep(10 * 1000);
    }
}

SingleInstance::~SingleInstance() {
    if (m_service)
        g_object_unref(m_service);
    else if (m_socket_fd >= 0)
        close(m_socket_fd);
    close(m_lock_fd);
}

void SingleInstance::listen(std::function<void()> present) {
    m_present = std::move(present);
    g_autoptr(GError) failure = nullptr;
    GSocket* socket = g_socket_new_from_fd(m_socket_fd, &failure);
    if (!socket) {
        g_warning("later launches cannot reach this client: %s", failure->message);
        return;
    }
    m_service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(m_service), socket, nullptr, &failure))
        g_warning("later launches cannot reach this client: %s", failure->message);
    g_object_unref(socket);
    g_signal_connect(m_service, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(m_service);
}

gboolean SingleInstance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                     gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    auto* incoming = new Incoming{G_SOCKET_CONNECTION(g_object_ref(connection)), &self->m_present};
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    g_input_stream_read_all_async(in, incoming->buffer, sizeof(present_request) - 1,
                                  G_PRIORITY_DEFAULT, nullptr, on_request_read, incoming);
    return TRUE;
}

} // namespace ws::gtk
