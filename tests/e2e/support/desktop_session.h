// The desktop around the client: the services on the sandbox's session bus and the programs a
// desktop session runs. The sandbox's bus starts nothing the host has installed; a test offers
// it exactly the services it needs, from Debian's own activation files, or starts the program.
#pragma once

#include "support/client_process.h"
#include "support/sandbox_env.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// Whether Debian's activation file for this bus name is installed.
bool bus_service_installed(const std::string& name);

// Lets the sandbox's session bus start this service on demand, as the desktop's bus would, from
// the activation file its package installed. Fails when the package is not installed.
ws::Status offer_bus_service(const std::string& name);

// Sets variables in the environment that the session bus gives the services it starts.
ws::Status set_activation_environment(const std::map<std::string, std::string>& variables);

// The desktop's portal as XFCE, MATE and plain window managers have it: xdg-desktop-portal
// with its gtk backend and permission store, told that the desktop is XFCE. Fails, naming the
// package, when they are not installed; a test then skips.
ws::Status offer_gtk_portal();

// Waits until some program owns this name on the session bus.
bool wait_for_bus_name(const std::string& name,
                       std::chrono::steady_clock::duration deadline = generous_deadline);

// A desktop program or stand-in service that says what happens on its standard output, one
// line an event (the stand-ins in support/*.py, notification-daemon's log and the like).
class DesktopProcess {
public:
    // Starts it and, when `ready_line` is given, waits until it has printed that line.
    static ws::Result<std::unique_ptr<DesktopProcess>>
    start(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment,
          const std::string& ready_line = "");
    // A stand-in from support/, run with Python; it prints "ready" once it owns its bus name.
    static ws::Result<std::unique_ptr<DesktopProcess>>
    start_stand_in(const std::string& script, const std::vector<std::string>& args,
                   const SandboxEnv& env);

    // Waits until the output holds `text`, or the deadline passes.
    bool said(const std::string& text,
              std::chrono::steady_clock::duration deadline = generous_deadline);
    // How often the output holds `text` so far.
    std::size_t times_said(const std::string& text) const;
    // The output's last line that begins with `prefix`, or empty.
    std::string last_line_with(const std::string& prefix) const;
    std::string output() const;
    ClientProcess& process() { return *m_process; }

    // GNOME's notification daemon (Debian's notification-daemon), as a session starts it:
    // returns once it owns the notification service's name. Fails, naming the package, where
    // it is not installed.
    static ws::Result<std::unique_ptr<DesktopProcess>>
    start_notification_daemon(const SandboxEnv& env);

    // A Wayland compositor with a seat: weston on the sandbox's X display (its x11 backend),
    // listening on `socket` in the runtime folder; returns once the socket is there. Fails,
    // naming the package, where weston is not installed.
    static ws::Result<std::unique_ptr<DesktopProcess>> start_weston(const SandboxEnv& env,
                                                                     const std::string& socket);

private:
    explicit DesktopProcess(std::unique_ptr<ClientProcess> process)
        : m_process(std::move(process)) {}
    std::unique_ptr<ClientProcess> m_process;
};

// The client's environment in a Wayland session on `socket`: WAYLAND_DISPLAY and GDK_BACKEND
// set, DISPLAY gone, so that nothing of the client can fall back to X.
std::map<std::string, std::string> wayland_client_environment(const SandboxEnv& env,
                                                              const std::string& socket);

// How often `text` occurs in `log`.
std::size_t count_of(const std::string& log, const std::string& text);

} // namespace e2e
