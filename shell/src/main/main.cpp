// Process entry: builds the menu, the builder and the start record, then runs the window shell.
#include "app_menu.h"
#include "autostart.h"
#include "command_line.h"
#include "commands.h"
#include "start_record.h"

#include "windowshell/builder.h"

#include <cstdio>

int main(int argc, char** argv) {
    auto request = ritmo::read_command_line(argc, argv);
    // Starting at login is the user's own choice, made from a terminal; it opens no window.
    if (request == ritmo::CommandLineRequest::autostart) {
        auto manager = ritmo::systemd_user_manager();
        ritmo::AutostartOutcome outcome =
            ritmo::run_autostart(argc >= 3 ? argv[2] : "", *manager, ritmo::autostart_places());
        if (!outcome.out.empty())
            std::printf("%s\n", outcome.out.c_str());
        if (!outcome.err.empty())
            std::fprintf(stderr, "%s\n", outcome.err.c_str());
        return outcome.status;
    }
    if (request != ritmo::CommandLineRequest::run)
        return ritmo::answer_command_line(request, stdout);

    ws::Menu menu = ritmo::build_app_menu();

    ws::AppBuilder builder;
    builder.menu(std::move(menu));
    builder.command_table(ritmo::handle_command);

    auto record = ritmo::build_start_record();
    if (!record) {
        std::fprintf(stderr, "error while building the start record: %s\n",
                     record.message().c_str());
        return 101;
    }

    ws::Error failure = ws::run(std::move(builder), std::move(record).value());
    std::fprintf(stderr, "error while running application: %s\n", failure.message.c_str());
    return 101;
}
