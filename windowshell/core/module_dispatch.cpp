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

ModuleDispatcher::ModuleDispatcher(const StartRecord& record, Platform& platform, EventBus& events)
    : m_record(record), m_platform(platform), m_events(events),
      m_http(std::make_unique<HttpClientTable>(record.config.http_scope, record.config.file_scope)) {}

ModuleDispatcher::~ModuleDispatcher() = default;

void ModuleDispatcher::dispatch(ModuleCall call) {
    m_pending.fetch_add(1);
    auto shared = std::make_shared<modules::Call>(std::move(call), m_pending);
    const Context context{m_record, m_platform, m_events, *m_http};
    const Operation* op = modules::find_operation(shared->module, shared->op);
    // A refusal waits on nothing either.
    if (!op || op->runs == Runs::in_place) {
        run(context, shared, op);
        return;
    }
    auto task = [context, shared, op] { run(context, shared, op); };
    if (m_transfer_holds > 0)
        m_held_transfers.push_back(std::move(task));
    else
        m_http->post(std::move(task));
}

void ModuleDispatcher::release_transfers() {
    if (--m_transfer_holds == 0 && !m_held_transfers.empty())
        m_http->post_all(std::exchange(m_held_transfers, {}));
}

void ModuleDispatcher::page_gone(const std::string& window) {
    // Transfers held for a batch leave first, so that the cancel comes after every one of them.
    if (!m_held_transfers.empty())
        m_http->post_all(std::exchange(m_held_transfers, {}));
    m_http->cancel_requests_of(window);
}

void ModuleDispatcher::wait_for_transfers() { m_http->wait_for_transfers(); }

std::size_t ModuleDispatcher::pending() const {
    return m_pending.load();
}

} // namespace ws::core
