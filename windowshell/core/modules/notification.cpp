// The notification module: desktop notifications, which pages may always post.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace notification {
namespace {

// The event a document's click handler gets, in the form the event bus delivers.
std::string click_event(const std::string& label, std::uint64_t handler) {
    return nlohmann::json{{"event", "notification:click"},
                          {"windowLabel", label},
                          {"payload", nullptr},
                          {"id", handler}}
        .dump();
}

} // namespace

Status notify(const Context& context, const CallPtr& call, const Fields& fields) {
    Notification notification;
    WS_TRY(title, fields.required("title", read_string));
    notification.title = *title;
    for (auto [key, field] :
         {std::pair{"body", &Notification::body}, std::pair{"icon", &Notification::icon},
          std::pair{"sound", &Notification::sound}}) {
        WS_TRY(value, fields.optional(key, read_string));
        notification.*field = std::move(value).value();
    }
    // The page's own handler for a click, in the bridge's numbering of its document.
    WS_TRY(click_handler, fields.optional("clickHandler", read_u64));
    context.on_main(call, [&platform = context.platform, notification = std::move(notification),
                     click_handler = *click_handler](const CallPtr& c) {
        // A click brings the window that posted the notification to the front and tells the
        // document that posted it, and no other: the one that replaced it has no such handler.
        auto clicked = [&platform, label = c->caller, document = c->document, click_handler] {
            if (!platform.window_exists(label))
                return;
            (void)platform.change_window(label, WindowChange::show, {});
            (void)platform.change_window(label, WindowChange::set_focus, {});
            if (click_handler)
                platform.deliver_event(label, document, click_event(label, *click_handler));
        };
        platform.notify(notification, [c](const Status& posted) { c->settle(posted); }, clicked);
        return Status{};
    });
    return {};
}

// The answer is fixed, with neither the user nor the platform asked. It has to agree with
// `is_permission_granted`, so a change to one needs the same change to the other.
Status request_permission(const Context&, const CallPtr& call, const Fields&) {
    call->resolve("granted");
    return {};
}

Status is_permission_granted(const Context&, const CallPtr& call, const Fields&) {
    call->resolve(true);
    return {};
}

} // namespace notification
} // namespace ws::core::modules
