// The program's own commands: running a script in another window and ending the process.
#pragma once

#include "windowshell/command.h"

namespace ritmo {

// The command table: takes every page call that is not for one of the shell's modules.
void handle_command(ws::CommandCall& call);

} // namespace ritmo
