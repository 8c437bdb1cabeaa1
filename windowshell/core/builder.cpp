/*
 * Collects the menu and command table through chainable setters; until one is set,
 * default_command_table rejects every command.
 */
#include "windowshell/builder.h"

namespace ws {

AppBuilder::AppBuilder() : m_commands(default_command_table) {}

AppBuilder& AppBuilder::menu(Menu menu) {
    m_menu = std::move(menu);
    return *this;
}

AppBuilder& AppBuilder::command_table(CommandTable table) {
    m_commands = std::move(table);
    return *this;
}

} // namespace ws
