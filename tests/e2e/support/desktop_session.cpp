/*
 * Activation files are copied into the folder the sandbox's session bus reads, and programs run as
 * child processes whose standard output is searched for text. Bus driver calls go through one
 * helper that turns a failure into an error status. The environment for activated services has to
 * be set before a service is first activated, since a running one no longer sees it. Readiness is
 * judged from outside, by a bus name gaining an owner, a socket file appearing or a line being
 * printed, and the errors for it carry the program's stderr.
 */
#include "support/desktop_session.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace e2e {
namespace {

constexpr const char* installed_services = "/usr/share/dbus-1/services";

// Empty when the variable is unset. Callers must check for that: joined with "/" and a file name,
// an empty folder would point at the root of the file system.
std::string services_folder() {
    const char* folder = std::getenv("RITMO_E2E_DBUS_SERVICES");
    return folder ? folder : "";
}

// Calls a method of the bus driver itself and keeps only whether it succeeded; the reply's
// contents are dropped. `parameters` is null for a method without arguments.
ws::Status call_bus(const char* method, GVariant* parameters) {
    g_autoptr(GError) failure = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus)
        return ws::error(std::string("no session bus: ") + failure->message);
    // The call takes over a floating `parameters`, so callers pass a freshly built variant and do
    // not release it. The timeout of -1 is GDBus's default one.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    if (!reply)
        return ws::error(std::string(method) + " failed: " + failure->message);
    return {};
}

} // namespace

bool bus_service_installed(const std::string& name) {
    return std::filesystem::exists(std::string(installed_services) + "/" + name + ".service");
}

// Copies the activation file, then has the bus reload. The service is not started here, only made
// startable on demand.
ws::Status offer_bus_service(const std::string& name) {
    const std::string folder = services_folder();
    if (folder.empty())
        return ws::error("the sandbox names no service folder for its session bus");
    const std::string file = name + ".service";
    std::error_code failed;
    // Overwriting lets a test offer the same service twice; otherwise the second copy would fail
    // and be reported as a missing package. The error code overload keeps a failed copy from
    // throwing.
    std::filesystem::copy_file(std::string(installed_services) + "/" + file, folder + "/" + file,
                               std::filesystem::copy_options::overwrite_existing, failed);
    if (failed)
        return ws::error(name + " is not installed (" + failed.message() + ")");
    // The bus reads its service folder again at once, not when it next notices the change.
    return call_bus("ReloadConfig", nullptr);
}

ws::Status set_activation_environment(const std::map<std::string, std::string>& variables) {
    GVariantBuilder builder;
    // The explicit type makes an empty map a valid empty dictionary, as there would be no entry to
    // infer the type from.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : variables)
        g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    // g_variant_new ends and consumes the builder, so it needs no clearing afterwards.
    return call_bus("UpdateActivationEnvironment", g_variant_new("(a{ss})", &builder));
}

ws::Status offer_gtk_portal() {
    // All three files are checked before anything is changed, so a missing package leaves the bus
    // as it was.
    for (const char* name :
         {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gtk",
          "org.freedesktop.impl.portal.PermissionStore"})
        if (!bus_service_installed(name))
            return ws::error(std::string("the desktop portal is not installed (no ") + name +
                             "; Debian's xdg-desktop-portal and xdg-desktop-portal-gtk)");
    // The portal picks its backend by the desktop's name; outside GNOME the gtk backend
    // refuses to inhibit suspend and holds idle through the screen saver service.
    if (ws::Status set = set_activation_environment({{"XDG_CURRENT_DESKTOP", "XFCE"}}); !set)
        return set;
    // The files go in only after the desktop's name is set: a portal activated in between would
    // start without it. A failure here leaves the services offered before it in place.
    for (const char* name :
         {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gtk",
          "org.freedesktop.impl.portal.PermissionStore"})
        if (ws::Status offered = offer_bus_service(name); !offered)
            return offered;
    return {};
}

// Connects once and then asks again and again. NameHasOwner does not activate a service, so
// waiting for a name never starts its program.
bool wait_for_bus_name(const std::string& name, std::chrono::steady_clock::duration deadline) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    return poll_until(
        [&] {
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            // A failed call leaves this FALSE and counts as "not yet", so the polling goes on
            // until the deadline.
            gboolean owned = FALSE;
            if (reply)
                g_variant_get(reply, "(b)", &owned);
            return owned == TRUE;
        },
        deadline);
}

ws::Result<std::unique_ptr<DesktopProcess>>
DesktopProcess::start_notification_daemon(const SandboxEnv& env) {
    const std::string program = "/usr/lib/notification-daemon/notification-daemon";
    if (!std::filesystem::exists(program))
        return ws::error("the notification daemon is not installed (Debian's notification-daemon)");
    auto started = start(program, {}, client_environment(env));
    if (!started)
        return started;
    // The daemon is started without a ready line; owning the name is the sign that it can take
    // notifications.
    if (!wait_for_bus_name("org.freedesktop.Notifications"))
        return ws::error("notification-daemon never took its name on the bus:\n" +
                         started.value()->process().stderr_text());
    return started;
}

ws::Result<std::unique_ptr<DesktopProcess>>
DesktopProcess::start_weston(const SandboxEnv& env, const std::string& socket) {
    const std::string program = "/usr/bin/weston";
    if (!std::filesystem::exists(program))
        return ws::error("weston is not installed (Debian's weston)");
    // Its own windows go to the sandbox's X display, also in a run that gives the client
    // Wayland.
    auto environment = client_environment(env);
    // `at` throws when the session has no DISPLAY, so the sandbox must have set one. The two
    // variables erased below would otherwise steer weston or its helpers to the client's
    // compositor.
    environment["DISPLAY"] = env.session.at("DISPLAY");
    environment.erase("WAYLAND_DISPLAY");
    environment.erase("GDK_BACKEND");
    auto started = start(program,
                         {"--backend=x11-backend.so", "--socket=" + socket, "--idle-time=0",
                          "--width=1280", "--height=1000", "--no-config"},
                         environment);
    if (!started)
        return started;
    // Clients look up `socket` in the runtime folder, so it must be a plain file name. It must
    // also be unused there, because the wait ends as soon as any file has that path.
    const std::string path = env.session.at("XDG_RUNTIME_DIR") + "/" + socket;
    if (!poll_until([&] { return std::filesystem::exists(path); }, generous_deadline))
        return ws::error("weston never made its socket " + path + ":\n" +
                         started.value()->process().stderr_text());
    return started;
}

std::map<std::string, std::string> wayland_client_environment(const SandboxEnv& env,
                                                              const std::string& socket) {
    // Starts from the same base as weston's environment but goes the opposite way: the X display
    // is removed and GTK is held to its Wayland backend.
    auto environment = client_environment(env);
    environment.erase("DISPLAY");
    environment["WAYLAND_DISPLAY"] = socket;
    environment["GDK_BACKEND"] = "wayland";
    return environment;
}

ws::Result<std::unique_ptr<DesktopProcess>>
DesktopProcess::start(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment,
                      const std::string& ready_line) {
    // Spawns the program and wraps it before waiting, because said() reads the output through the
    // wrapper. With an empty `ready_line` it returns right after the spawn, and the caller must
    // find its own sign of readiness.
    auto process = ClientProcess::spawn(program, args, environment);
    if (!process)
        return ws::error(process.message());
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<DesktopProcess> started(new DesktopProcess(std::move(process).value()));
    if (!ready_line.empty() && !started->said(ready_line))
        return ws::error(program + " never said it was ready:\n" + started->output() +
                         started->m_process->stderr_text());
    return started;
}

ws::Result<std::unique_ptr<DesktopProcess>>
DesktopProcess::start_stand_in(const std::string& script, const std::vector<std::string>& args,
                               const SandboxEnv& env) {
    // Python takes the script's path as its first argument and passes the rest on to the script.
    // The newline in the ready text makes the wait last until the whole line is out.
    std::vector<std::string> argv{std::string(RITMO_E2E_SUPPORT_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return start("/usr/bin/python3", argv, client_environment(env), "ready\n");
}

// Searches the whole output from its start, so text printed before the call matches at once. To
// wait for a repeated event, compare times_said() before and after instead.
bool DesktopProcess::said(const std::string& text, std::chrono::steady_clock::duration deadline) {
    return poll_until([&] { return output().find(text) != std::string::npos; }, deadline);
}

std::size_t DesktopProcess::times_said(const std::string& text) const {
    return count_of(output(), text);
}

// Walks all lines and lets each match replace the one before. For "a 1\nb\na 2" and the prefix "a
// ", `found` is first "a 1" and in the end "a 2".
std::string DesktopProcess::last_line_with(const std::string& prefix) const {
    const std::string text = output();
    std::string found;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without its newline counts as well, so the result may be a line the program
        // is still writing.
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0)
            found = text.substr(at, end - at);
        at = end + 1;
    }
    return found;
}

std::string DesktopProcess::output() const {
    return m_process->stdout_text();
}

// The search resumes one character after each hit, so overlapping occurrences count: "aa" occurs
// twice in "aaa". An empty `text` gives the log's length plus one.
std::size_t count_of(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

} // namespace e2e
