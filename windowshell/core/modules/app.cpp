// The app module: what the client is.
#include "core/modules/module.h"

#include "windowshell/builder.h"

namespace ws::core::modules {
namespace app {

Status get_version(const Context& context, const CallPtr& call, const Fields&) {
    call->resolve(context.record.identity.version.to_string());
    return {};
}

Status get_name(const Context& context, const CallPtr& call, const Fields&) {
    call->resolve(context.record.identity.name);
    return {};
}

Status get_shell_version(const Context&, const CallPtr& call, const Fields&) {
    call->resolve(shell_version());
    return {};
}

} // namespace app
} // namespace ws::core::modules
