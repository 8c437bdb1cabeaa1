// The app module: what the client is.
#include "core/modules/module.h"

#include "windowshell/builder.h"

namespace ws::core::modules {
namespace {

Status get_version(const Context& m, const CallPtr& call, const Fields&) {
    call->resolve(m.record.identity.version.to_string());
    return {};
}

Status get_name(const Context& m, const CallPtr& call, const Fields&) {
    call->resolve(m.record.identity.name);
    return {};
}

Status get_shell_version(const Context&, const CallPtr& call, const Fields&) {
    call->resolve(shell_version());
    return {};
}

constexpr Operation operations[] = {
    {"getVersion", Runs::in_place, get_version},
    {"getName", Runs::in_place, get_name},
    {"getShellVersion", Runs::in_place, get_shell_version},
};

} // namespace

const ModuleTable app_module{"app", operations};

} // namespace ws::core::modules
