#include "gtk/gtk_single_instance.h"

#include "core/website_data.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ws::gtk {
namespace {

// A later launch sends this line, then the activation token its launcher gave it, if any, on a
// line of its own, in one write: a client that reads only the first line still comes forward.
constexpr char present_request[] = "present\n";
constexpr std::size_t longest_request = 512;
constexpr char present_answer[] = "ok\n";
// Long enough for a first client that has just taken the lock to bind its socket, or for one
// that is ending to let go of the lock, on a loaded machine.
constexpr gint64 hand_over_deadline_us = 10 * G_USEC_PER_SEC;
constexpr int answer_wait_ms = 5000;
// A later launch sends its request at once; a connection that has sent nothing by then is
// closed, and no more than a few are served at a time.
constexpr guint request_wait_s = 2;
constexpr int most_open_requests = 4;
constexpr const char* socket_name = "instance.socket";

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return error("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The socket's address, through the folder's descriptor where its own path does not fit in an
// address: a deep runtime folder still reaches the same socket file.
Result<sockaddr_un> socket_address_in(const std::string& dir, int dir_fd) {
    auto direct = socket_address(dir + "/" + socket_name);
    if (direct)
        return direct;
    return socket_address("/proc/self/fd/" + std::to_string(dir_fd) + "/" + socket_name);
}

// Opens the client's own runtime folder, made if it is missing. A folder of another user's, or
// one that is not a plain folder, is not used; one of ours that others may enter is closed to them.
Result<int> open_own_folder(const std::string& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return error("cannot make the folder " + dir + ": " + errno_text());
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return error("cannot open the folder " + dir + ": " + errno_text());
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return error("the folder " + dir + " is not this user's own");
    }
    if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        std::string reason = errno_text();
        close(fd);
        return error("cannot close the folder " + dir + " to other users: " + reason);
    }
    return fd;
}

// What the launcher gave this launch to raise a window with: the compositor's activation token
// on Wayland, the startup notification id on X.
std::string launch_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* token = g_getenv(name);
        if (token && *token)
            return token;
    }
    return {};
}

// A token as the desktop makes them: printable ASCII without spaces, of a sane length.
bool is_token(std::string_view text) {
    if (text.empty() || text.size() > 256)
        return false;
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

bool ask_to_present(const sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::string request = present_request;
    if (const std::string token = launch_token(); is_token(token))
        request += token + "\n";
    bool asked = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
    if (asked) {
        // The answer only tells that the request arrived; a first client that is busy may be
        // slow to send it, and it still comes to the front when it gets there. One that closes
        // the connection unanswered was serving other connections and did not read it.
        pollfd wait{fd, POLLIN, 0};
        char answer[8];
        if (poll(&wait, 1, answer_wait_ms) > 0)
            asked = recv(fd, answer, sizeof(answer), 0) > 0;
    }
    close(fd);
    return asked;
}

struct Incoming {
    GPtr<GSocketConnection> connection;
    std::shared_ptr<SingleInstance::Requests> requests;
    GPtr<GCancellable> cancellable;
    guint timer = 0;
    char buffer[longest_request] = {};
};

gboolean on_request_late(gpointer data) {
    auto* incoming = static_cast<Incoming*>(data);
    incoming->timer = 0;
    g_cancellable_cancel(incoming->cancellable.get());
    return G_SOURCE_REMOVE;
}

void on_request_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
    if (incoming->timer)
        g_source_remove(incoming->timer);
    g_autoptr(GError) failure = nullptr;
    // The request comes in one write, so one read has all of it.
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &failure);
    SingleInstance::Requests& requests = *incoming->requests;
    --requests.open;
    const std::string_view text(incoming->buffer, read > 0 ? static_cast<std::size_t>(read) : 0);
    constexpr std::size_t request_size = sizeof(present_request) - 1;
    if (text.substr(0, request_size) == present_request) {
        // A token that is not one is ignored: the client still comes forward without it.
        std::string_view rest = text.substr(request_size);
        const auto end = rest.find('\n');
        const std::string_view token = end == std::string_view::npos ? "" : rest.substr(0, end);
        if (requests.present)
            requests.present(is_token(token) ? std::string(token) : std::string());
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(incoming->connection.get()));
        g_output_stream_write_all(out, present_answer, sizeof(present_answer) - 1, nullptr,
                                  nullptr, nullptr);
    } else if (!requests.stray_noted) {
        // Said once: a process that keeps connecting would otherwise fill the log.
        requests.stray_noted = true;
        g_warning("a connection to the client's socket sent no request to come to the front%s%s",
                  failure ? ": " : "", failure ? failure->message : "");
    }
    g_io_stream_close(G_IO_STREAM(incoming->connection.get()), nullptr, nullptr);
}

// Listens on the socket file in the client's folder. The lock is held, so any socket file left
// there is a dead client's.
Result<int> bind_socket(int dir_fd, const Result<sockaddr_un>& address) {
    if (!address)
        return error(address.message());
    unlinkat(dir_fd, socket_name, 0);
    int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return error("cannot make a socket: " + errno_text());
    if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) !=
            0 ||
        ::listen(socket_fd, 8) != 0) {
        std::string reason = errno_text();
        close(socket_fd);
        return error("cannot listen on " + std::string(address.value().sun_path) + ": " + reason);
    }
    return socket_fd;
}

} // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier) {
    if (!core::is_plain_folder_name(identifier))
        return error("the application identifier \"" + identifier + "\" is no folder name");
    // The runtime directory is the user's own and lives as long as the session.
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier;
    auto dir_fd = open_own_folder(dir);
    if (!dir_fd)
        return error(dir_fd.message());
    // The folder stays open while it is in use: a socket address may go through it.
    struct FolderCloser {
        int fd;
        ~FolderCloser() { close(fd); }
    } folder{dir_fd.value()};
    const std::string lock_path = dir + "/instance.lock";
    auto address = socket_address_in(dir, folder.fd);

    const gint64 deadline = g_get_monotonic_time() + hand_over_deadline_us;
    while (true) {
        int lock_fd = openat(folder.fd, "instance.lock",
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0)
            return error("cannot open " + lock_path + ": " + errno_text());
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock alone makes this the one client: without a socket it still holds it, and
            // later launches that cannot reach it end all the same.
            auto listening = bind_socket(folder.fd, address);
            if (!listening)
                g_warning("later launches cannot bring this client to the front: %s",
                          listening.message().c_str());
            return std::unique_ptr<SingleInstance>(
                new SingleInstance(lock_fd, listening ? listening.value() : -1));
        }
        const int lock_error = errno;
        close(lock_fd);
        if (lock_error != EWOULDBLOCK)
            return error("cannot lock " + lock_path + ": " + std::strerror(lock_error));
        if (address && ask_to_present(address.value()))
            return std::unique_ptr<SingleInstance>();
        if (g_get_monotonic_time() > deadline) {
            // Another client runs: a second beside it is the one thing to avoid.
            g_warning("another client holds %s but cannot be asked to come to the front (%s); "
                      "not starting a second one",
                      lock_path.c_str(),
                      address ? "it does not answer on its socket" : address.message().c_str());
            return std::unique_ptr<SingleInstance>();
        }
        g_usleep(10 * 1000);
    }
}

SingleInstance::~SingleInstance() {
    // Once the service listens, the socket is its own to close. The lock is let go last.
    if (!m_service && m_socket_fd >= 0)
        close(m_socket_fd);
    m_service.reset();
    close(m_lock_fd);
}

void SingleInstance::listen(std::function<void(const std::string& token)> present) {
    m_requests->present = std::move(present);
    if (m_socket_fd < 0)
        return; // the claim has said why
    g_autoptr(GError) failure = nullptr;
    g_autoptr(GSocket) socket = g_socket_new_from_fd(m_socket_fd, &failure);
    if (!socket) {
        g_warning("later launches cannot reach this client: %s", failure->message);
        return;
    }
    m_service = adopt(g_socket_service_new());
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(m_service.get()), socket, nullptr,
                                      &failure))
        g_warning("later launches cannot reach this client: %s", failure->message);
    g_signal_connect(m_service.get(), "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(m_service.get());
}

gboolean SingleInstance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                     gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (self->m_requests->open >= most_open_requests) {
        // One launch at a time is all there is to serve; the rest are closed at once.
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }
    ++self->m_requests->open;
    auto* incoming = new Incoming{retain(connection), self->m_requests, adopt(g_cancellable_new())};
    incoming->timer = g_timeout_add_seconds(request_wait_s, on_request_late, incoming);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    g_input_stream_read_async(in, incoming->buffer, sizeof(incoming->buffer), G_PRIORITY_DEFAULT,
                              incoming->cancellable.get(), on_request_read, incoming);
    return TRUE;
}

} // namespace ws::gtk
