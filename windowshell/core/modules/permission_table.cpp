#include "core/modules/permission_table.h"

#include "core/log.h"
#include "core/text.h"

namespace ws::core {
namespace modules {
namespace {

// The modules built in, each with the operations it enables in its own file. Everything that
// is not enabled there is refused or unknown; nothing is carried out by default.
const ModuleTable* const built_in[] = {
    &app_module,   &process_module,      &window_module, &shell_module,     &event_module,
    &dialog_module, &notification_module, &http_module,   &clipboard_module,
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

const ModuleTable* find_module(std::string_view name) {
    for (const ModuleTable* module : built_in) {
        if (module->name == name)
            return module;
    }
    return nullptr;
}

std::string module_absent(std::string_view module) {
    return "The `" + std::string(module) +
           "` module is not enabled. Enable one of its operations in the permission table to "
           "use it.";
}

} // namespace

const Operation* find_operation(std::string_view module, std::string_view name) {
    const ModuleTable* table = find_module(module);
    if (!table)
        return nullptr;
    for (const Operation& entry : table->operations) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// In place when every operation of its module runs in place, since such a module never needs
// a worker, and on a worker otherwise.
Runs refusal_runs(std::string_view module) {
    const ModuleTable* table = find_module(module);
    if (!table)
        return Runs::worker;
    for (const Operation& entry : table->operations) {
        if (entry.runs != Runs::in_place)
            return Runs::worker;
    }
    return Runs::in_place;
}

Error refusal(const Call& call) {
    const ModuleTable* table = find_module(call.module);
    if (!table) {
        log_refusal(call, "no such module is built in");
        return error(module_absent(call.module));
    }
    for (const auto& refused : refused_ops) {
        if (refused.module == call.module && refused.name == call.op) {
            log_refusal(call, "`" + std::string(refused.label) + "` is not in the permission table");
            return error(not_in_table(refused.label));
        }
    }
    return error("unknown operation `" + call.op + "`, expected one of " +
                 one_of(table->operations, [](const Operation&) { return true; }));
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
    for (const modules::ModuleTable* module : modules::built_in) {
        for (const auto& entry : module->operations)
            names.enabled.push_back({module->name, entry.name});
    }
    for (const auto& entry : modules::refused_ops)
        names.refused.push_back({entry.module, entry.name});
    modules::add_window_names(names);
    return names;
}

} // namespace ws::core
