#include "gtk/desktop_services.h"
#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <vector>

namespace ws::gtk {
namespace {

// The programs behind the opener names, as a Linux desktop has them.
std::vector<std::string> opener_argv(const std::string& name, const std::string& address) {
    if (name == "open" || name == "start" || name == "xdg-open")
        return {"xdg-open", address};
    if (name == "gio")
        return {"gio", "open", address};
    if (name == "google chrome" || name == "chrome")
        return {"google-chrome", address};
    return {name, address};
}

std::string message_of(const GError* err) {
    return err && err->message ? err->message : "unknown error";
}

} // namespace

Status open_on_desktop(const std::string& address, const std::optional<std::string>& program) {
    g_autoptr(GError) err = nullptr;
    if (!program) {
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err))
            return error(message_of(err));
        return {};
    }
    // An argument vector, never a shell command line: the address stays one argument.
    std::vector<std::string> args = opener_argv(*program, address);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                       nullptr, nullptr, &err))
        return error(message_of(err));
    return {};
}

} // namespace ws::gtk
