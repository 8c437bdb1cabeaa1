/*
 * Maps the first argument to a request and prints the replies that are plain text. The caller acts
 * on `run` and `autostart` itself and passes the other requests on to be answered, using the
 * result as the exit status.
 */
#include "command_line.h"

#include "service_settings.h"

#include <string_view>

namespace ritmo {

CommandLineRequest read_command_line(int argc, const char* const* argv) {
    // Only the first argument is looked at, so that a desktop entry or a launcher that adds
    // arguments of its own after it (an address, GTK's options) still starts the client.
    if (argc < 2 || !argv[1])
        return CommandLineRequest::run;
    // The view makes the tests below compare characters, not pointers. Matches are exact:
    // `--version=1` or `--Version` falls through to a normal start.
    const std::string_view first = argv[1];
    if (first == "--version")
        return CommandLineRequest::show_version;
    if (first == "--help")
        return CommandLineRequest::show_usage;
    if (first == "--autostart")
        return CommandLineRequest::autostart;
    return CommandLineRequest::run;
}

int answer_command_line(CommandLineRequest request, std::FILE* out) {
    switch (request) {
    // These two print nothing and still reach the flush below.
    case CommandLineRequest::run:
    case CommandLineRequest::autostart:
        break;
    case CommandLineRequest::show_version:
        std::fprintf(out, "ritmolenta %s\n", version_text);
        break;
    case CommandLineRequest::show_usage:
        std::fprintf(out,
                     "Usage: ritmolenta [--version | --help]\n"
                     "\n"
                     "Opens the Ритмолента web player (https://%s/webplayer/) in a window\n"
                     "of its own. One client runs per session: starting it again brings the\n"
                     "running one to the front. Other arguments are ignored.\n"
                     "\n"
                     "  --version  print the version and exit\n"
                     "  --help     print this text and exit\n"
                     "  --autostart on|off|status\n"
                     "             start the client at login (and again after a crash\n"
                     "             where systemd runs the session), or not\n",
                     service_authority);
        break;
    }
    // Text may still sit in the stream's buffer, so a write error such as a full disk can first
    // show here, giving status 1.
    return std::fflush(out) == 0 ? 0 : 1;
}

} // namespace ritmo
