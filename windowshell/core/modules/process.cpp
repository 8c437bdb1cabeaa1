// The process module: ending the client.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace process {

Status exit_client(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(code, fields.required("code", read_i32));
    context.on_main(call, [&platform = context.platform, code = *code](const CallPtr& c) {
        c->end_process(platform, code);
        return Status{};
    });
    return {};
}

} // namespace process
} // namespace ws::core::modules
