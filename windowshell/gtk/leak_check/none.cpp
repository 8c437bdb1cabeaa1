/*
 * Empty bodies let callers make both calls without testing the build.
 */
#include "gtk/leak_check/leak_check.h"

namespace ws::gtk {

void check_leaks_before_exit() {}

void check_leaks_on_sigterm() {}

} // namespace ws::gtk
