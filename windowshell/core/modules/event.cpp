// The event module: listening for, forgetting and sending events between windows.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace {

using nlohmann::json;

// All three handlers read the name through here first, so a bad name is rejected before a
// main-loop task is queued.
Result<std::string> event_name(const Fields& f) {
    WS_TRY(name, f.required("event", read_string));
    if (!valid_event_name(*name))
        return error(invalid_event_name_message);
    return name;
}

} // namespace

namespace event {

Status listen(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(event, event_name(f));
    WS_TRY(handler, f.required("handler", read_u64));
    WS_TRY(target, f.optional("target", read_string));
    m.on_main(call, [&events = m.events, event = *event, handler = *handler,
                     target = *target](const CallPtr& c) {
        // `settle` turns a failed registration into a rejection and a successful one into null.
        c->settle(events.listen(c->caller, event, target, handler, c->document));
        return Status{};
    });
    return {};
}

Status unlisten(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(event, event_name(f));
    WS_TRY(handler, f.required("handler", read_u64));
    // The window comes from the call and not from the arguments, so a page can name only its own
    // window's handlers here.
    m.on_main(call, [&events = m.events, event = *event, handler = *handler](const CallPtr& c) {
        events.unlisten(c->caller, event, handler);
        c->resolve(nullptr);
        return Status{};
    });
    return {};
}

Status emit(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(event, event_name(f));
    // A payload may be any JSON value, so it is found and not read as a type. The pointer leads
    // into the call's arguments; the task takes a copy, with null for a missing payload.
    const json* payload = f.find("payload");
    m.on_main(call, [&events = m.events, event = *event,
                     payload = payload ? *payload : json(nullptr)](const CallPtr& c) {
        events.emit(event, payload, c->caller);
        c->resolve(nullptr);
        return Status{};
    });
    return {};
}

} // namespace event
} // namespace ws::core::modules
