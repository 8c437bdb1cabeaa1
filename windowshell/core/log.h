// The program's log, as the core names it; the functions are the public ones of
// windowshell/log.h, which the program uses as well.
#pragma once

#include "windowshell/log.h"

namespace ws::core {

using ws::address_for_log;
using ws::log;
using ws::log_domain;
using ws::LogLevel;
using ws::printable;

} // namespace ws::core
