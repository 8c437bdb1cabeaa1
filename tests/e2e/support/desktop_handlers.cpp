/*
 * Sets up a new directory with two recording programs, a desktop entry and a mimeapps.list, and
 * reads back how the programs were started. The launches directory joins the two halves: the
 * script that make() installs leaves one file there for a start, and launches() parses those
 * files. Only the root path is held in memory, so each look reads the directory afresh. make()
 * comes first; environment_for() then leads the client to the directory.
 */
#include "support/desktop_handlers.h"

#include "support/sandbox_env.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace e2e {

namespace {

namespace fs = std::filesystem;

ws::Status write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream is tested after close(), since buffered text may fail to reach the file only
    // then; the same test covers a failed open.
    out.close();
    if (!out)
        return ws::error("cannot write " + path);
    return {};
}

// Records its own name and its arguments, NUL-separated, in a file of its own. The file is
// written aside and renamed, so a reader never sees half of a record.
std::string recorder_script(const std::string& launch_dir) {
    // Both programs run this same text, and the last part of $0 tells them apart. $$ gives each
    // process its own file names, and && keeps a failed printf from being published. Started as
    // url-handler with the argument x, it leaves url-handler, NUL, x, NUL.
    return "#!/bin/sh\n"
           "tmp='" +
           launch_dir +
           "/.partial.'$$\n"
           "printf '%s\\0' \"${0##*/}\" \"$@\" > \"$tmp\" && mv \"$tmp\" '" +
           launch_dir + "/launch.'$$\n";
}

} // namespace

ws::Result<DesktopHandlers> DesktopHandlers::make(const std::string& parent) {
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real path.
    std::string pattern = parent + "/handlers.XXXXXX";
    if (!mkdtemp(pattern.data()))
        return ws::error("cannot make a directory below " + parent + ": " + std::strerror(errno));
    DesktopHandlers handlers(pattern);
    const std::string& root = handlers.m_root;

    std::error_code failed;
    for (const char* dir : {"/launches", "/bin", "/data/applications", "/config"}) {
        fs::create_directories(root + dir, failed);
        if (failed)
            return ws::error("cannot make " + root + dir + ": " + failed.message());
    }
    // The directory is mkdtemp's 0700; programs started by the client run as the same user.
    const std::string script = recorder_script(handlers.launch_dir());
    for (const std::string& program :
         {root + "/bin/" + default_handler_name, root + "/bin/firefox"}) {
        if (ws::Status written = write_file(program, script); !written)
            return ws::error(written.message());
        // A file made through ofstream has no execute bit, and without one the client could not
        // start it.
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace, failed);
        if (failed)
            return ws::error("cannot make " + program + " executable: " + failed.message());
    }

    // The file name and the mimeapps.list lines must agree on this name. Exec gives the full path,
    // so the default handler does not depend on PATH, unlike firefox.
    const std::string entry = std::string(default_handler_name) + ".desktop";
    ws::Status written = write_file(root + "/data/applications/" + entry,
                                    "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=Address recorder\n"
                                    "Exec=" +
                                        root + "/bin/" + default_handler_name +
                                        " %u\n"
                                        "MimeType=x-scheme-handler/https;x-scheme-handler/http;"
                                        "x-scheme-handler/mailto;\n"
                                        "NoDisplay=true\n");
    if (written)
        written = write_file(root + "/config/mimeapps.list", "[Default Applications]\n"
                                                             "x-scheme-handler/https=" +
                                                                 entry +
                                                                 "\n"
                                                                 "x-scheme-handler/http=" +
                                                                 entry +
                                                                 "\n"
                                                                 "x-scheme-handler/mailto=" +
                                                                 entry + "\n");
    if (!written)
        return ws::error(written.message());
    return handlers;
}

std::map<std::string, std::string>
DesktopHandlers::environment_for(std::map<std::string, std::string> environment) const {
    environment["XDG_DATA_HOME"] = m_root + "/data";
    environment["XDG_CONFIG_HOME"] = m_root + "/config";
    // An unset PATH comes back empty; then no colon is added, as an empty entry would mean the
    // current directory. /usr/bin becomes ROOT/bin:/usr/bin.
    const std::string path = environment["PATH"];
    environment["PATH"] = m_root + "/bin" + (path.empty() ? "" : ":" + path);
    return environment;
}

std::vector<Launch> DesktopHandlers::launches() const {
    std::vector<Launch> found;
    std::error_code failed;
    for (const auto& item : fs::directory_iterator(launch_dir(), failed)) {
        // Passes over the .partial. files that are still being written.
        if (item.path().filename().string().rfind("launch.", 0) != 0)
            continue;
        auto text = read_file(item.path().string());
        if (!text)
            continue;
        std::vector<std::string> fields;
        const std::string& bytes = text.value();
        // Every field ends in NUL, so firefox, NUL, NUL gives "firefox" and one empty argument;
        // the last NUL adds no field.
        for (size_t start = 0; start < bytes.size();) {
            size_t end = bytes.find('\0', start);
            if (end == std::string::npos)
                end = bytes.size();
            fields.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        if (fields.empty())
            continue;
        found.push_back({fields.front(), {fields.begin() + 1, fields.end()}});
    }
    return found;
}

std::vector<Launch>
DesktopHandlers::wait_for_launches(size_t count,
                                   std::chrono::steady_clock::duration deadline) const {
    auto until = std::chrono::steady_clock::now() + deadline;
    // Watching starts before the first look, so a record that lands in between still wakes us.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0)
        inotify_add_watch(watch, launch_dir().c_str(), IN_MOVED_TO);
    std::vector<Launch> found;
    for (;;) {
        found = launches();
        // Worked out anew in each round, so wake-ups do not stretch the deadline. Less than a
        // millisecond truncates to 0 and ends the wait with what was found, perhaps fewer than
        // count. Without inotify there is a single look.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (found.size() >= count || left.count() <= 0 || watch < 0)
            break;
        pollfd fd{watch, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            char drain[4096];
            // Events left unread would make the next poll() return at once. The descriptor is
            // non-blocking, so read() fails once the queue is empty.
            while (read(watch, drain, sizeof drain) > 0) {
            }
        }
    }
    if (watch >= 0)
        close(watch);
    return found;
}

std::ostream& operator<<(std::ostream& out, const Launch& launch) {
    out << launch.program << '(';
    for (size_t i = 0; i < launch.args.size(); ++i)
        out << (i ? ", " : "") << '"' << launch.args[i] << '"';
    return out << ')';
}

} // namespace e2e
