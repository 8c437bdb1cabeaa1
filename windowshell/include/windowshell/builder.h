// The application builder and the operation that runs the application.
#pragma once

#include "windowshell/command.h"
#include "windowshell/menu.h"
#include "windowshell/result.h"
#include "windowshell/start_record.h"

#include <optional>

namespace ws {

class AppBuilder {
public:
    AppBuilder();

    AppBuilder& menu(Menu menu);
    AppBuilder& command_table(CommandTable table);

    const std::optional<Menu>& app_menu() const { return m_menu; }
    const CommandTable& commands() const { return m_commands; }

private:
    std::optional<Menu> m_menu;
    CommandTable m_commands;
};

// Builds the application, creates the configured windows and runs the event loop on the
// calling thread. Returns only when the application could not be built or started; in every
// other case the process ends from inside the loop.
Error run(AppBuilder builder, StartRecord record);

// The window shell's own version text, as pages read it.
const char* shell_version();

} // namespace ws
