// The process module: ending the client.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace {

Status exit_client(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(code, f.required("code", read_i32));
    m.on_main(call, [&platform = m.platform, code = *code](const CallPtr& c) {
        c->end_process(platform, code);
        return Status{};
    });
    return {};
}

constexpr Operation operations[] = {
    {"exit", Runs::worker, exit_client},
};

} // namespace

const ModuleTable process_module{"process", operations};

} // namespace ws::core::modules
