/*
 * Reads, awaits and sets the desktop's clipboard by running xclip as a child process in the
 * session's environment. Each read starts a short-lived xclip and takes its standard output, and
 * waiting repeats such reads. An offer starts an xclip that stays alive, then uses the same reads
 * to confirm that another process sees the text.
 */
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
    // Tries the directories in order: "/opt/bin:/usr/bin" gives "/opt/bin/xclip", then
    // "/usr/bin/xclip", and the first executable one wins.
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
    // Returned unchecked, so a missing xclip surfaces as the spawn's error, which names this path.
    return "/usr/bin/xclip";
}

} // namespace

ws::Result<std::string> read_desktop_clipboard(const std::map<std::string, std::string>& session) {
    auto xclip = ClientProcess::spawn(
        xclip_path(session), {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, session);
    if (!xclip)
        return ws::error(xclip.message());
    // The wait also lets the output reader finish, so stdout_text() below is not cut short.
    auto status = xclip.value()->wait_for_exit(generous_deadline);
    if (!status)
        return ws::error("xclip -o did not finish");
    if (!status->exited_with(0))
        return ws::error("xclip -o failed with " + status->describe() + ": " +
                         xclip.value()->stderr_text());
    return xclip.value()->stdout_text();
}

std::optional<std::string>
wait_for_desktop_clipboard(const std::map<std::string, std::string>& session,
                           const std::function<bool(const std::string&)>& matches,
                           std::chrono::steady_clock::duration deadline) {
    std::optional<std::string> last;
    poll_until(
        [&] {
            auto text = read_desktop_clipboard(session);
            // A failed read clears the earlier text, so the result reflects the last reading only.
            last = text.ok() ? std::optional(text.value()) : std::nullopt;
            return last && matches(*last);
        },
        deadline);
    return last;
}

ws::Result<std::unique_ptr<ClientProcess>>
offer_desktop_clipboard(const std::map<std::string, std::string>& session,
                        const std::string& text) {
    // /tmp is the sandbox's own tmpfs.
    const std::string file = "/tmp/clipboard-offer-" + std::to_string(getpid()) + ".txt";
    {
        // The inner scope closes the file, flushing it, before xclip starts to read it.
        std::ofstream out(file, std::ios::binary);
        out << text;
        if (!out)
            return ws::error("cannot write " + file);
    }
    // -quiet keeps xclip in the foreground, so the returned process is the selection's owner.
    auto owner = ClientProcess::spawn(
        xclip_path(session), {"-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file},
        session);
    if (!owner)
        return owner;
    // xclip takes the selection some time after it starts; until then a paste finds the
    // previous owner's text.
    auto held = wait_for_desktop_clipboard(
        session, [&](const std::string& now) { return now == text; }, generous_deadline);
    // The wait also returns a text that did not match, hence the second comparison. Returning the
    // error drops `owner`, which ends that xclip.
    if (!held || *held != text)
        return ws::error("xclip did not take the clipboard; it holds " +
                         (held ? '"' + *held + '"' : std::string("nothing")));
    return owner;
}

} // namespace e2e
