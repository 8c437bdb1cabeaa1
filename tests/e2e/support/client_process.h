// Runs the client binary the way a desktop session would: an argv, an explicit environment and
// nothing inherited, with its output captured and the whole process group ended on teardown.
#pragma once

#include "windowshell/result.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct ExitStatus {
    enum class Kind { exited, signalled };
    Kind kind = Kind::exited;
    int value = 0; // the exit code, or the signal number

    bool exited_with(int code) const { return kind == Kind::exited && value == code; }
    std::string describe() const;
};

class ClientProcess {
public:
    // argv[0] is the program path itself; `args` follow it.
    static ws::Result<std::unique_ptr<ClientProcess>>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment);

    // Ends the process group if it still runs: SIGTERM, a grace period, then SIGKILL.
    ~ClientProcess();

    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The exit status once the process has ended, or nothing if it still runs at the deadline.
    // Once it has ended, what it wrote is in stderr_text() and stdout_text().
    std::optional<ExitStatus> wait_for_exit(std::chrono::steady_clock::duration deadline);
    bool running();
    // Ends the process, SIGTERM first and SIGKILL if it is still there 5 s later, with every
    // helper left in its group, and waits for it.
    void terminate();

    std::string stderr_text() const;
    std::string stdout_text() const;

private:
    ClientProcess() = default;
    void read_output(int out_fd, int err_fd);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_stop_fd[2] = {-1, -1}; // wakes the output reader on teardown
    std::optional<ExitStatus> m_status;
    mutable std::mutex m_mutex;
    std::condition_variable m_output_ended;
    bool m_output_done = false;
    std::string m_stdout;
    std::string m_stderr;
    std::thread m_reader;
};

} // namespace e2e
