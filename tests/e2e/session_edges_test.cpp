// One client per session where the session's runtime folder is out of the ordinary.
#include "support/client_test.h"
#include "support/settled_player.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace e2e {
namespace {

constexpr const char* app_folder = "ru.ritmolenta.player";

class SessionEdges : public ClientTest {
protected:
    std::string runtime_folder() const {
        return client_environment(m_env).at("XDG_RUNTIME_DIR") + "/" + app_folder;
    }

    // Launches a second client and expects it to end with 0 while the first keeps running;
    // returns what the second logged.
    std::string expect_second_launch_ends() {
        auto second = ClientProcess::spawn(build_paths().client, {}, client_environment(m_env));
        EXPECT_TRUE(second.ok()) << second.message();
        if (!second.ok())
            return "";
        auto ended = second.value()->wait_for_exit(generous_deadline);
        EXPECT_TRUE(ended && ended->exited_with(0))
            << "a second client runs beside the first: "
            << (ended ? ended->describe() : std::string("still running")) << "\n"
            << second.value()->stderr_text();
        EXPECT_TRUE(m_client->running()) << m_client->stderr_text();
        return second.value()->stderr_text();
    }
};

// A connection to the socket, or -1.
int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A runtime folder whose path is long (a deep home folder, where the runtime folder falls back to
// the cache folder) still allows one client only: a second launch hands over and ends with 0.
TEST_F(SessionEdges, with_a_long_runtime_folder_path_a_second_launch_still_hands_over) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 always sandboxes its web processes, and the sandbox's D-Bus "
                       "proxy cannot bind its socket under a runtime folder this long");
    serve_settled_player("");
    auto environment = client_environment(m_env);
    std::string runtime = environment.at("XDG_RUNTIME_DIR") + "/" + std::string(80, 'r');
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // No compositor's socket fits under a runtime folder this long: such a session names it
    // by its whole path.
    if (environment.count("WAYLAND_DISPLAY"))
        environment["WAYLAND_DISPLAY"] =
            environment.at("XDG_RUNTIME_DIR") + "/" + environment.at("WAYLAND_DISPLAY");
    environment["XDG_RUNTIME_DIR"] = runtime;

    start_client({}, environment);
    ASSERT_TRUE(wait_for_shown_player());

    auto second = ClientProcess::spawn(build_paths().client, {}, environment);
    ASSERT_TRUE(second.ok()) << second.message();
    auto ended = second.value()->wait_for_exit(generous_deadline);
    EXPECT_TRUE(ended && ended->exited_with(0))
        << "a second client runs beside the first: "
        << (ended ? ended->describe() : std::string("still running")) << "\n"
        << m_client->stderr_text();
}

// The lock alone decides which client runs: when the first can no longer be reached on its
// socket (here its socket file is gone), a second launch still ends with 0 and says why.
TEST_F(SessionEdges, a_second_launch_that_cannot_reach_the_first_still_ends_with_0) {
    serve_settled_player("");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    const std::string socket_path = runtime_folder() + "/instance.socket";
    ASSERT_EQ(unlink(socket_path.c_str()), 0) << socket_path;
    const std::string said = expect_second_launch_ends();
    EXPECT_NE(said.find("not starting a second one"), std::string::npos) << said;
}

// A process of the same user that opens connections to the socket and sends nothing has each
// one closed within a few seconds, and a later launch still gets through to the first client.
TEST_F(SessionEdges, silent_connections_to_the_socket_are_closed_and_a_launch_still_hands_over) {
    serve_settled_player("");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    const std::string socket_path = runtime_folder() + "/instance.socket";
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i) {
        int fd = connect_to(socket_path);
        ASSERT_GE(fd, 0) << socket_path << ": " << std::strerror(errno);
        silent.push_back(fd);
    }
    expect_second_launch_ends();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int fd : silent) {
        // Closed means the end of the stream is readable.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        char byte = 0;
        EXPECT_TRUE(poll(&wait, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
                    recv(fd, &byte, 1, 0) == 0)
            << "a connection that sent nothing is still open";
        close(fd);
    }
}

// The client's runtime folder that others could enter is closed to them at the start.
TEST_F(SessionEdges, an_open_runtime_folder_of_ours_is_made_private) {
    const std::string folder = runtime_folder();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    serve_settled_player("");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    expect_second_launch_ends();
}

} // namespace
} // namespace e2e
