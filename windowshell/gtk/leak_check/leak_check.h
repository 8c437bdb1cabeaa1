// The leak check of a sanitizer build at the end of the process; the build picks one of the two
// sources beside this header, and a normal build's functions do nothing.
#pragma once

namespace ws::gtk {

// Runs the leak checker, if the build has one; _exit() skips the run it makes at exit. A leak
// ends the process with the checker's report and status.
void check_leaks_before_exit();

// With a leak checker, a SIGTERM (the way test drivers end a program) ends the process after
// the same check, from the main loop; without one the signal keeps its default.
void check_leaks_on_sigterm();

} // namespace ws::gtk
