// The notification module: desktop notifications, which pages may always post.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace notification {

Status notify(const Context& m, const CallPtr& call, const Fields& f) {
    Notification notification;
    WS_TRY(title, f.required("title", read_string));
    notification.title = *title;
    // The three optional texts are read in this order through member pointers. The first one of a
    // wrong type ends the handler before anything is posted, so no partly filled notification
    // reaches the platform.
    for (auto [key, field] :
         {std::pair{"body", &Notification::body}, std::pair{"icon", &Notification::icon},
          std::pair{"sound", &Notification::sound}}) {
        WS_TRY(value, f.optional(key, read_string));
        notification.*field = std::move(value).value();
    }
    m.on_main(call,
              [&platform = m.platform, notification = std::move(notification)](const CallPtr& c) {
                  c->settle(platform.notify(notification));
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
