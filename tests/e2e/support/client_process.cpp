#include "support/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {

namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// posix_spawn's file actions and attributes, released on every path out of spawn().
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    int release_read() { return std::exchange(fds[0], -1); }
};

int remaining_ms(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::string ExitStatus::describe() const {
    if (kind == Kind::exited)
        return "exit status " + std::to_string(value);
    return "signal " + std::to_string(value) + " (" + strsignal(value) + ")";
}

ws::Result<std::unique_ptr<ClientProcess>>
ClientProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment)
        env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe out, err;
    if (pipe2(out.fds, O_CLOEXEC) != 0 || pipe2(err.fds, O_CLOEXEC) != 0)
        return ws::error(errno_text("pipe2"));

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.fds[1], 2);
    // Its own process group, so teardown reaches the web engine's helper processes too; and
    // the default signal state, whatever the test runner blocked or ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);

    std::unique_ptr<ClientProcess> process(new ClientProcess());
    int spawned = posix_spawn(&process->m_pid, program.c_str(), &setup.actions, &setup.attributes,
                              argv.data(), envp.data());
    if (spawned != 0)
        return ws::error("cannot start " + program + ": " + std::strerror(spawned));

    process->m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, process->m_pid, 0));
    if (process->m_pidfd < 0 || pipe2(process->m_stop_fd, O_CLOEXEC) != 0)
        return ws::error(errno_text("pidfd_open")); // the destructor still ends the child

    close(std::exchange(out.fds[1], -1));
    close(std::exchange(err.fds[1], -1));
    int out_fd = out.release_read();
    int err_fd = err.release_read();
    ClientProcess* self = process.get();
    process->m_reader = std::thread([self, out_fd, err_fd] { self->read_output(out_fd, err_fd); });
    return process;
}

void ClientProcess::read_output(int out_fd, int err_fd) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {m_stop_fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&m_stdout, &m_stderr};
    int open_streams = 2;
    char buffer[4096];
    while (open_streams > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // On teardown, keep what is already in the pipes and stop at the first empty read.
        bool stopping = fds[2].revents != 0;
        if (stopping && poll(fds, 2, 0) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(m_mutex);
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // The helper processes share these pipes, so an end of stream may come well
                // after the client itself has gone; reading stops only then or on teardown.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    close(out_fd);
    close(err_fd);
    std::lock_guard lock(m_mutex);
    m_output_done = true;
    m_output_ended.notify_all();
}

std::optional<ExitStatus>
ClientProcess::wait_for_exit(std::chrono::steady_clock::duration deadline) {
    if (m_status)
        return m_status;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        pollfd fd{m_pidfd, POLLIN, 0};
        int ready = poll(&fd, 1, remaining_ms(until));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        int status = 0;
        pid_t reaped = waitpid(m_pid, &status, WNOHANG);
        if (reaped == m_pid) {
            if (WIFEXITED(status))
                m_status = ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
            else
                m_status = ExitStatus{ExitStatus::Kind::signalled, WTERMSIG(status)};
            // The reader may not have caught up with the last lines yet. The pipes end when the
            // engine's helper processes, which share them, follow the client out; a helper that
            // lingers only delays this up to the bound.
            std::unique_lock lock(m_mutex);
            m_output_ended.wait_for(lock, std::chrono::seconds(10), [&] { return m_output_done; });
            return m_status;
        }
        if (reaped < 0)
            return std::nullopt;
    }
}

bool ClientProcess::running() {
    return !wait_for_exit(std::chrono::seconds(0));
}

void ClientProcess::terminate() {
    if (m_pid <= 0)
        return;
    if (!m_status) {
        kill(-m_pid, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(5))) {
            kill(-m_pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(30));
        }
    }
    // Helper processes that outlived the client go with it.
    kill(-m_pid, SIGKILL);
}

ClientProcess::~ClientProcess() {
    terminate();
    if (m_reader.joinable()) {
        char stop = 1;
        ssize_t written = write(m_stop_fd[1], &stop, 1);
        (void)written;
        m_reader.join();
    }
    for (int fd : {m_pidfd, m_stop_fd[0], m_stop_fd[1]})
        if (fd >= 0)
            close(fd);
}

std::string ClientProcess::stderr_text() const {
    std::lock_guard lock(m_mutex);
    return m_stderr;
}

std::string ClientProcess::stdout_text() const {
    std::lock_guard lock(m_mutex);
    return m_stdout;
}

} // namespace e2e
