#include "core/modules/permission_table.h"

#include "core/log.h"
#include "core/text.h"

namespace ws::core {
namespace modules {
namespace {

// The enabled operations: the one place that names an operation, where it runs and what
// carries it out. The modules built in are those that have an operation here. Everything that
// is not enabled here is refused or unknown; nothing is carried out by default.
constexpr Operation operations[] = {
    {"app", "getVersion", Runs::in_place, app::get_version},
    {"app", "getName", Runs::in_place, app::get_name},
    {"app", "getShellVersion", Runs::in_place, app::get_shell_version},
    {"process", "exit", Runs::in_place, process::exit_client},
    {"window", "create", Runs::in_place, window::create},
    {"window", "query", Runs::in_place, window::query},
    {"window", "change", Runs::in_place, window::change},
    {"shell", "open", Runs::in_place, shell::open_link},
    {"event", "listen", Runs::in_place, event::listen},
    {"event", "unlisten", Runs::in_place, event::unlisten},
    {"event", "emit", Runs::in_place, event::emit},
    {"dialog", "ask", Runs::in_place, dialog::ask},
    {"notification", "notify", Runs::in_place, notification::notify},
    {"notification", "requestPermission", Runs::in_place, notification::request_permission},
    {"notification", "isPermissionGranted", Runs::in_place, notification::is_permission_granted},
    {"http", "createClient", Runs::in_place, http::create_client},
    {"http", "dropClient", Runs::in_place, http::drop_client},
    {"http", "request", Runs::transfer, http::request},
    {"clipboard", "writeText", Runs::in_place, clipboard::write_text},
    {"clipboard", "readText", Runs::in_place, clipboard::read_text},
};

struct RefusedOp {
    std::string_view module;
    std::string_view name;
    std::string_view label;
};

// Running programs is refused as one thing, whichever of its three operations a page uses.
constexpr std::string_view program_label = "shell > execute or shell > sidecar";

// Operations refused by name, each with the label its refusal shows.
constexpr RefusedOp refused_ops[] = {
    {"app", "show", "app > show"},
    {"app", "hide", "app > hide"},
    {"process", "restart", "process > restart"},
    {"shell", "execute", program_label},
    {"shell", "stdinWrite", program_label},
    {"shell", "kill", program_label},
    {"dialog", "open", "dialog > open"},
    {"dialog", "save", "dialog > save"},
    {"dialog", "message", "dialog > message"},
    {"dialog", "confirm", "dialog > confirm"},
};

bool module_built_in(std::string_view module) {
    for (const auto& entry : operations) {
        if (entry.module == module)
            return true;
    }
    return false;
}

std::string module_absent(std::string_view module) {
    return "The `" + std::string(module) +
           "` module is not enabled. Enable one of its operations in the permission table to "
           "use it.";
}

} // namespace

const Operation* find_operation(std::string_view module, std::string_view name) {
    for (const auto& entry : operations) {
        if (entry.module == module && entry.name == name)
            return &entry;
    }
    return nullptr;
}

Error refusal(const Call& call) {
    if (!module_built_in(call.module)) {
        log_refusal(call, "no such module is built in");
        return error(module_absent(call.module));
    }
    for (const auto& refused : refused_ops) {
        if (refused.module == call.module && refused.name == call.op) {
            log_refusal(call,
                        "`" + std::string(refused.label) + "` is not in the permission table");
            return error(not_in_table(refused.label));
        }
    }
    return error("unknown operation `" + call.op + "`, expected one of " +
                 one_of(operations, [&](const Operation& e) { return e.module == call.module; }));
}

void log_refusal(const Call& call, const std::string& rule) {
    log(LogLevel::debug, "call-refused",
        "refused `" + printable(call.module) + " > " + printable(call.op) + "` from window `" +
            printable(call.caller) + "`: " + rule);
}

std::string not_in_table(std::string_view label) {
    return "'" + std::string(label) + "' is not in the permission table.";
}

} // namespace modules

PermissionNames permission_names() {
    PermissionNames names;
    for (const auto& entry : modules::operations)
        names.enabled.push_back({entry.module, entry.name});
    for (const auto& entry : modules::refused_ops)
        names.refused.push_back({entry.module, entry.name});
    modules::window::add_names(names);
    return names;
}

} // namespace ws::core
