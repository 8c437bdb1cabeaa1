#include "windowshell/builder.h"

namespace ws {

// Pages read this through the application module; it moves with the window shell, not with
// the program built on it.
const char* shell_version() {
    return "1.0.0";
}

} // namespace ws
