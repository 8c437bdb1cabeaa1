// Starting the client at login, for the user who runs it: `ritmolenta --autostart on|off|status`.
//
// Where the session has a systemd user manager, the package's user unit runs the client, bound to
// the graphical session, and starts it again after a crash. Desktops that never reach the
// graphical session target (XFCE, MATE and others) get an XDG autostart entry that starts the
// same unit; desktops that do skip that entry. Without a user manager the entry starts the client
// itself, once.
#pragma once

#include "windowshell/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace ritmo {

inline constexpr const char* autostart_unit = "ritmolenta.service";

// The user's systemd manager, as far as turning the unit on and off needs it.
class UserManager {
public:
    virtual ~UserManager() = default;
    // Whether a user manager answers for this session at all.
    virtual bool reachable() = 0;
    // Whether the manager knows the unit (the package installed it).
    virtual bool has_unit() = 0;
    virtual ws::Result<bool> unit_enabled() = 0;
    virtual ws::Status enable_unit() = 0;
    virtual ws::Status disable_unit() = 0;
};

// The real one: `systemctl --user`, run with an argument vector, never through a shell.
std::unique_ptr<UserManager> systemd_user_manager();

struct AutostartPlaces {
    std::string config_home; // $XDG_CONFIG_HOME, or ~/.config
    std::string program;     // this program's absolute path, for an entry that starts it directly
};

struct AutostartOutcome {
    int status = 0;
    std::string out; // what the user is told, one line, on success
    std::string err; // one line on standard error, on failure
};

// Carries out one word of `--autostart`. A failure changes nothing that was there before.
AutostartOutcome run_autostart(std::string_view word, UserManager& manager,
                               const AutostartPlaces& places);

// The user's configuration folder: $XDG_CONFIG_HOME where it is an absolute path, else
// `home`/.config.
std::string config_home_from(const char* xdg_config_home, const std::string& home);

// The places of this process: the user's configuration folder and /proc/self/exe.
AutostartPlaces autostart_places();

// The value of a desktop entry's Exec key that runs `program` with no arguments, quoted as the
// desktop entry format asks where the path needs it.
std::string desktop_exec_value(const std::string& program);

} // namespace ritmo
