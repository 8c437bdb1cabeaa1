#include "core/module_dispatch.h"

#include "core/http_client.h"
#include "core/modules/permission_table.h"

#include <utility>

namespace ws::core {
namespace {

using modules::CallPtr;
using modules::Context;
using modules::Operation;
using modules::Runs;

// Beyond this many transfers at once, further ones wait for a thread.
constexpr unsigned max_concurrent_transfers = 64;

// Carries out a call to `op`, or refuses it when the table has no such operation.
void run(const Context& context, const CallPtr& call, const Operation* op) {
    modules::guarded(call, [&]() -> Status {
        if (!op)
            return modules::refusal(*call);
        WS_TRY(fields, modules::Fields::of(call->args, "args"));
        return op->handler(context, call, *fields);
    });
}

} // namespace

ModuleDispatcher::ModuleDispatcher(const StartRecord& record, Platform& platform, EventBus& events,
                                   TaskPool& workers)
    : m_record(record), m_platform(platform), m_events(events), m_workers(workers),
      m_http(std::make_unique<HttpClientTable>(record.config.http_scope, record.config.file_scope)),
      m_transfers(std::make_unique<TaskPool>(1, max_concurrent_transfers)) {}

ModuleDispatcher::~ModuleDispatcher() = default;

void ModuleDispatcher::dispatch(ModuleCall call) {
    m_pending.fetch_add(1);
    auto shared = std::make_shared<modules::Call>(std::move(call), m_pending);
    const Context context{m_record, m_platform, m_events, *m_http};
    const Operation* op = modules::find_operation(shared->module, shared->op);
    const Runs runs = op ? op->runs : modules::refusal_runs(shared->module);
    if (runs == Runs::in_place) {
        run(context, shared, op);
        return;
    }
    TaskPool& pool = runs == Runs::transfer ? *m_transfers : m_workers;
    pool.submit([context, shared, op] { run(context, shared, op); });
}

void ModuleDispatcher::wait_for_transfers() {
    // The old pool finishes its queue and joins before it is gone.
    m_transfers = std::make_unique<TaskPool>(1, max_concurrent_transfers);
}

std::size_t ModuleDispatcher::pending() const {
    return m_pending.load();
}

} // namespace ws::core
