// The event module: listening for, forgetting and sending events between windows.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace {

using nlohmann::json;

Result<std::string> event_name(const Fields& fields) {
    WS_TRY(name, fields.required("event", read_string));
    if (!valid_event_name(*name))
        return error(invalid_event_name_message);
    return name;
}

} // namespace

namespace event {

Status listen(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(event, event_name(fields));
    WS_TRY(handler, fields.required("handler", read_u64));
    WS_TRY(target, fields.optional("target", read_string));
    context.on_main(call, [&events = context.events, event = *event, handler = *handler,
                     target = *target](const CallPtr& c) {
        c->settle(events.listen(c->caller, event, target, handler, c->document));
        return Status{};
    });
    return {};
}

Status unlisten(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(event, event_name(fields));
    WS_TRY(handler, fields.required("handler", read_u64));
    context.on_main(call, [&events = context.events, event = *event, handler = *handler](const CallPtr& c) {
        events.unlisten(c->caller, event, handler);
        c->resolve(nullptr);
        return Status{};
    });
    return {};
}

Status emit(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(event, event_name(fields));
    const json* payload = fields.find("payload");
    context.on_main(call, [&events = context.events, event = *event,
                     payload = payload ? *payload : json(nullptr)](const CallPtr& c) {
        events.emit(event, payload, c->caller);
        c->resolve(nullptr);
        return Status{};
    });
    return {};
}

} // namespace event
} // namespace ws::core::modules
