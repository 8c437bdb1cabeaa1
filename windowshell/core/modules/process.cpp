// The process module: ending the client.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace process {

Status exit_client(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(code, f.required("code", read_i32));
    m.on_main(call, [&platform = m.platform, code = *code](const CallPtr& c) {
        c->end_process(platform, code);
        return Status{};
    });
    return {};
}

} // namespace process
} // namespace ws::core::modules
