// What the user asks of the program on its command line. The client itself takes nothing from
// there: only a first argument it knows is read, and every other argument is ignored.
#pragma once

#include <cstdio>

namespace ritmo {

enum class CommandLineRequest {
    run,          // start the client, as with no arguments at all
    show_version, // --version
    show_usage,   // --help
    autostart,    // --autostart WORD, which the program hands on to the start at login
};

CommandLineRequest read_command_line(int argc, const char* const* argv);

// Carries out a request other than `run`, writing its reply to `out`; the exit status.
int answer_command_line(CommandLineRequest request, std::FILE* out);

} // namespace ritmo
