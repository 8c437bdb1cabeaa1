/*
 * Turns starting the client at login on or off and reports which it is, by two means: a systemd
 * user unit and a desktop entry in the autostart folder. run_autostart picks the action by its
 * word; the action asks a UserManager about the unit and reads or changes the entry under the
 * given config folder. Where a manager answers and has the unit, the entry just starts that unit;
 * otherwise it starts the program itself. Both changing actions treat the entry first and the unit
 * second, and try to put the entry back if the unit step fails.
 */
#include "autostart.h"

#include "service_settings.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace ritmo {
namespace {

// What `systemctl --user` printed and how it ended.
struct Run {
    bool started = false;
    // 0 for a clean exit and 1 for any other end, not the child's own exit code; stays -1 when
    // nothing was started.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program without a shell, so arguments need no quoting, and blocks until it ends. A
// failed start comes back with started false and the reason in err.
Run systemctl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "systemctl";
    std::string user = "--user";
    argv.push_back(program.data());
    argv.push_back(user.data());
    // argv wants writable strings, so the arguments are copied. The copy is complete before
    // pointers into it are taken and must not change size until the spawn is over.
    std::vector<std::string> owned = args;
    for (std::string& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Run run;
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    g_autoptr(GError) error = nullptr;
    run.started = g_spawn_sync(nullptr, argv.data(), nullptr,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                               &out, &err, &wait_status, &error);
    if (!run.started) {
        run.err = error ? error->message : "cannot run systemctl";
        return run;
    }
    run.out = out ? out : "";
    run.err = err ? err : "";
    g_free(out);
    g_free(err);
    // A non-zero exit code and an end by a signal both become 1.
    run.status = g_spawn_check_wait_status(wait_status, nullptr) ? 0 : 1;
    return run;
}

// Text without a newline is taken whole, since find then answers npos; empty text gives an empty
// line. "loaded \r\nmore" gives "loaded".
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// Keeps no state: each question runs systemctl anew, so two answers can differ if the unit changes
// in between.
class SystemdUserManager : public UserManager {
public:
    // The exit status is left out of the decision on purpose: a manager with one failed unit
    // prints "degraded" and exits non-zero, yet it answers and can enable units.
    bool reachable() override {
        // Prints the manager's state when it answers, "offline" (and fails) when nothing does.
        Run run = systemctl({"is-system-running"});
        if (!run.started)
            return false;
        std::string state = first_line(run.out);
        return !state.empty() && state != "offline" && state != "unknown";
    }

    // systemctl show can succeed for a unit that does not exist, printing "not-found", so the word
    // is compared as well as the status. A masked unit prints "masked" and counts as absent.
    bool has_unit() override {
        Run run = systemctl({"show", "--property=LoadState", "--value", autostart_unit});
        return run.started && run.status == 0 && first_line(run.out) == "loaded";
    }

    // Goes by the printed word, because is-enabled exits non-zero for a plain "disabled" too. A
    // word in neither list, or no word, is an error rather than a guess, which lets callers stop
    // before they change anything.
    ws::Result<bool> unit_enabled() override {
        Run run = systemctl({"is-enabled", autostart_unit});
        if (!run.started)
            return ws::error(run.err);
        std::string state = first_line(run.out);
        if (state == "enabled" || state == "enabled-runtime")
            return true;
        if (state == "disabled" || state == "static" || state == "masked" ||
            state == "masked-runtime" || state == "not-found" || state == "indirect")
            return false;
        return ws::error(first_line(run.err.empty() ? run.out : run.err));
    }

    ws::Status enable_unit() override { return change("enable"); }
    // Without --now this affects later logins only; a client already running under the unit keeps
    // running.
    ws::Status disable_unit() override { return change("disable"); }

private:
    ws::Status change(const char* verb) {
        Run run = systemctl({verb, autostart_unit});
        if (run.started && run.status == 0)
            return {};
        return ws::error("systemctl --user " + std::string(verb) + " " + autostart_unit + ": " +
                         first_line(run.err.empty() ? run.out : run.err));
    }
};

std::string entry_path(const AutostartPlaces& places) {
    return places.config_home + "/autostart/" + bundle_identifier + ".desktop";
}

// Where `systemctl --user enable` links the unit; read when no manager answers, to tell whether
// an earlier `on` left the unit enabled.
std::string unit_link_path(const AutostartPlaces& places) {
    return places.config_home + "/systemd/user/graphical-session.target.wants/" + autostart_unit;
}

// A missing file and an unreadable one both give nullopt; callers that must tell them apart test
// for the file separately.
std::optional<std::string> read_text(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return std::nullopt;
    std::string text(contents, length);
    g_free(contents);
    return text;
}

// The entry starts the unit where a manager runs the session, and the program itself where none
// does. Desktops whose session reaches the graphical session target start the unit through it
// and skip the entry (the two keys are systemd's and GNOME's names for that).
std::string entry_text(const std::string& exec, bool through_unit) {
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Ритмолента\n"
                       "Comment=Starts the Ритмолента player at login\n"
                       "Exec=" + exec + "\n"
                       "Icon=" + std::string(bundle_identifier) + "\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "X-GNOME-Autostart-enabled=true\n";
    if (through_unit)
        text += "X-systemd-skip=true\n"
                "X-GNOME-HiddenUnderSystemd=true\n";
    return text;
}

std::string unit_exec() {
    return std::string("systemctl --user start ") + autostart_unit;
}

// The mode applies only to folders made here; existing ones keep theirs. g_file_set_contents
// writes a temporary file and renames it into place, so a desktop never reads a half-written
// entry.
ws::Status write_entry(const AutostartPlaces& places, const std::string& text) {
    std::string folder = places.config_home + "/autostart";
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return ws::error("cannot make " + folder + ": " + std::strerror(errno));
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(entry_path(places).c_str(), text.c_str(),
                             static_cast<gssize>(text.size()), &error))
        return ws::error(error->message);
    return {};
}

// Puts back what was at the entry's place before a step that then failed.
void restore_entry(const AutostartPlaces& places, const std::optional<std::string>& before) {
    if (before)
        g_file_set_contents(entry_path(places).c_str(), before->c_str(),
                            static_cast<gssize>(before->size()), nullptr);
    else
        g_unlink(entry_path(places).c_str());
}

// The first field is 1 for a failed action, 0 for success and 2 for an unknown word.
AutostartOutcome failure(std::string message) {
    return AutostartOutcome{1, {}, "ritmolenta: --autostart: " + std::move(message)};
}

// The old entry must be read before write_entry replaces it, or there would be nothing to restore.
// The unit is used only when the manager both answers and has it loaded; has_unit is not asked
// otherwise.
AutostartOutcome turn_on(UserManager& manager, const AutostartPlaces& places) {
    std::optional<std::string> before = read_text(entry_path(places));
    bool through_unit = manager.reachable() && manager.has_unit();
    std::string exec = through_unit ? unit_exec() : desktop_exec_value(places.program);
    // Only the direct start can end here, as unit_exec is never empty.
    if (exec.empty())
        return failure("this program's path cannot be written in an autostart entry: " +
                       places.program);
    if (auto written = write_entry(places, entry_text(exec, through_unit)); !written)
        return failure(written.message());
    if (!through_unit)
        return {0,
                "on: " + entry_path(places) +
                    " starts the client at login; without a systemd user manager in this "
                    "session nothing starts it again after a crash",
                {}};
    // Comes last, so that a refusal leaves just the entry to undo.
    if (auto enabled = manager.enable_unit(); !enabled) {
        restore_entry(places, before);
        return failure(enabled.message());
    }
    return {0,
            std::string("on: the systemd user unit ") + autostart_unit +
                " starts the client at login and again after a crash",
            {}};
}

// Both early failures come before any change: a unit whose state cannot be read, and one that is
// linked as enabled while no manager answers. Going on would report "off" for a client that may
// still start at login.
AutostartOutcome turn_off(UserManager& manager, const AutostartPlaces& places) {
    bool reachable = manager.reachable();
    bool unit_on = false;
    if (reachable) {
        auto enabled = manager.unit_enabled();
        if (!enabled)
            return failure(enabled.message());
        unit_on = *enabled;
    } else if (g_file_test(unit_link_path(places).c_str(), G_FILE_TEST_EXISTS)) {
        return failure(std::string("the systemd user unit ") + autostart_unit +
                       " is enabled, and no systemd user manager answers to disable it");
    }
    std::string path = entry_path(places);
    std::optional<std::string> entry = read_text(path);
    // Tested apart from the read, so an entry that exists but cannot be read is still removed.
    bool has_entry = g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
    // Removing the entry first: it is the step that can fail on a folder the user cannot write,
    // and then the unit is still as it was.
    if (has_entry && g_unlink(path.c_str()) != 0)
        return failure("cannot remove " + path + ": " + std::strerror(errno));
    if (unit_on) {
        if (auto disabled = manager.disable_unit(); !disabled) {
            // Without saved text there is nothing to write back, and the file is already gone.
            if (entry)
                restore_entry(places, entry);
            return failure(disabled.message());
        }
    }
    return {0, "off: the client does not start at login", {}};
}

// The unit is looked at first, since it also restarts the client after a crash. When it is not
// enabled, the entry alone decides.
AutostartOutcome show_status(UserManager& manager, const AutostartPlaces& places) {
    if (manager.reachable()) {
        auto enabled = manager.unit_enabled();
        if (!enabled)
            return failure(enabled.message());
        if (*enabled)
            return {0,
                    std::string("on: the systemd user unit ") + autostart_unit +
                        " starts the client at login and again after a crash",
                    {}};
    } else if (g_file_test(unit_link_path(places).c_str(), G_FILE_TEST_EXISTS)) {
        return {0,
                std::string("on: the systemd user unit ") + autostart_unit +
                    " is enabled; no systemd user manager answers in this session",
                {}};
    }
    if (std::optional<std::string> entry = read_text(entry_path(places))) {
        // The leading newline ties the match to the start of a line, so "X-Hidden=true" does not
        // count. Either key switches an entry off while its file stays.
        bool hidden = entry->find("\nHidden=true") != std::string::npos ||
                      entry->find("\nX-GNOME-Autostart-enabled=false") != std::string::npos;
        if (!hidden)
            return {0, "on: " + entry_path(places) + " starts the client at login", {}};
    }
    return {0, "off: the client does not start at login", {}};
}

} // namespace

std::unique_ptr<UserManager> systemd_user_manager() {
    return std::make_unique<SystemdUserManager>();
}

// Turns an absolute path into the value of an Exec key; an empty result means the path cannot be
// written. "/opt/50%/app" becomes /opt/50%%/app without quotes, while "/opt/My App/x" is quoted
// whole because of its space.
std::string desktop_exec_value(const std::string& program) {
    if (program.empty() || program.front() != '/')
        return {};
    bool plain = true;
    // The char must be unsigned here: as a signed one, a UTF-8 byte from 0x80 up would be negative
    // and be refused as a control character.
    for (unsigned char c : program) {
        if (c < 0x20 || c == 0x7f)
            return {}; // a control character has no place in a key file's line
        if (!(g_ascii_isalnum(c) || c >= 0x80 || std::strchr("/._-+,:@=%", c)))
            plain = false;
    }
    // Inside double quotes the format escapes ", `, $ and \ with a backslash, and the key file
    // then escapes every backslash once more; a % is written %%.
    std::string value;
    if (!plain)
        value += '"';
    for (char c : program) {
        if (c == '%') {
            value += "%%";
        } else if (!plain && (c == '"' || c == '`' || c == '$')) {
            // Two backslashes are written: the key file reads them as one, which then escapes the
            // character inside the quotes.
            value += "\\\\";
            value += c;
        } else if (!plain && c == '\\') {
            // One backslash becomes four: the key file halves them to two, and the quoting rule
            // reads those two as one.
            value += "\\\\\\\\";
        } else {
            value += c;
        }
    }
    if (!plain)
        value += '"';
    return value;
}

// Null, empty and relative values all fall back: "conf" with home "/home/u" gives
// "/home/u/.config".
std::string config_home_from(const char* xdg_config_home, const std::string& home) {
    // A relative value names no folder a desktop reads at login (each would resolve it against
    // its own working folder), so it counts as unset, as the base directory rules say.
    if (xdg_config_home && xdg_config_home[0] == '/')
        return xdg_config_home;
    return home + "/.config";
}

AutostartPlaces autostart_places() {
    AutostartPlaces places;
    places.config_home = config_home_from(g_getenv("XDG_CONFIG_HOME"), g_get_home_dir());
    // The link names the running executable itself, however it was started. If it cannot be read,
    // program stays empty and turn_on fails, but only where it needs the path.
    if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
        places.program = self;
        g_free(self);
    }
    return places;
}

// The word must match exactly, so "On" is refused, and a refused word never reaches the manager or
// the files.
AutostartOutcome run_autostart(std::string_view word, UserManager& manager,
                               const AutostartPlaces& places) {
    if (word == "on")
        return turn_on(manager, places);
    if (word == "off")
        return turn_off(manager, places);
    if (word == "status")
        return show_status(manager, places);
    return AutostartOutcome{2, {},
                            "ritmolenta: --autostart takes on, off or status, not '" +
                                std::string(word) + "'"};
}

} // namespace ritmo
