#include "support/desktop_clipboard.h"

#include "support/sandbox_env.h"

#include <fstream>
#include <unistd.h>

namespace e2e {

namespace {

// xclip is found on the session's PATH; a spawn needs the path itself.
std::string xclip_path(const std::map<std::string, std::string>& session) {
    auto path = session.find("PATH");
    std::string dirs = path == session.end() ? "/usr/bin:/bin" : path->second;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string candidate =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start) +
            "/xclip";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "/usr/bin/xclip";
}

} // namespace

ws::Result<std::string> read_desktop_clipboard(const std::map<std::string, std::string>& session) {
    auto xclip =
        ClientProcess::spawn(xclip_path(session), {"-o", "-selection", "clipboard"}, session);
    if (!xclip)
        return ws::error(xclip.message());
    auto status = xclip.value()->wait_for_exit(generous_deadline);
    if (!status)
        return ws::error("xclip -o did not finish");
    if (!status->exited_with(0))
        return ws::error("xclip -o failed with " + status->describe() + ": " +
                         xclip.value()->stderr_text());
    return xclip.value()->stdout_text();
}

ws::Result<std::unique_ptr<ClientProcess>>
offer_desktop_clipboard(const std::map<std::string, std::string>& session,
                        const std::string& text) {
    // /tmp is the sandbox's own tmpfs.
    const std::string file = "/tmp/clipboard-offer-" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
        if (!out)
            return ws::error("cannot write " + file);
    }
    // -quiet keeps xclip in the foreground, so the returned process is the selection's owner.
    return ClientProcess::spawn(xclip_path(session),
                                {"-quiet", "-selection", "clipboard", "-i", file}, session);
}

} // namespace e2e
