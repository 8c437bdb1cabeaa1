// Stand-ins for the programs a desktop opens addresses with: a default handler for https, http
// and mailto, registered through a desktop entry and mimeapps.list, and a `firefox` on PATH.
// Each of them only records how it was started.
#pragma once

#include "windowshell/result.h"

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

// One start of a stand-in program: the name it was started as and its arguments.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Launch&) const = default;
};

class DesktopHandlers {
public:
    // Lays out the data, configuration and program directories in a new directory below
    // `parent`, which the client must be able to read.
    static ws::Result<DesktopHandlers> make(const std::string& parent);

    // The client's environment with these handlers in it: XDG_DATA_HOME and XDG_CONFIG_HOME
    // point here, and the programs directory comes first on PATH.
    std::map<std::string, std::string>
    environment_for(std::map<std::string, std::string> environment) const;

    // The starts recorded so far, in no particular order.
    std::vector<Launch> launches() const;

    // Waits until at least `count` starts are recorded; returns all of them.
    std::vector<Launch> wait_for_launches(size_t count,
                                          std::chrono::steady_clock::duration deadline) const;

    // A path under the handlers' directory that nothing creates; a test hands it to a command
    // substitution in an address to see that no shell ever runs it.
    std::string trap_file() const { return m_root + "/shell-ran"; }

    // The name the default handler is started as.
    static constexpr const char* default_handler_name = "url-handler";

private:
    explicit DesktopHandlers(std::string root) : m_root(std::move(root)) {}
    std::string launch_dir() const { return m_root + "/launches"; }

    std::string m_root;
};

std::ostream& operator<<(std::ostream& out, const Launch& launch);

} // namespace e2e
