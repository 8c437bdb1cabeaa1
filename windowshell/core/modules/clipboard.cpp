// The clipboard module: plain text in and out.
#include "core/modules/module.h"

namespace ws::core::modules {
namespace clipboard {

using nlohmann::json;

Status write_text(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(text, fields.required("text", read_string));
    context.on_main(call, [&platform = context.platform, text = *text](const CallPtr& c) {
        c->settle(platform.clipboard_write_text(text));
        return Status{};
    });
    return {};
}

Status read_text(const Context& context, const CallPtr& call, const Fields&) {
    context.on_main(call, [&platform = context.platform](const CallPtr& c) {
        platform.clipboard_read_text([c](std::optional<std::string> text) {
            guarded(c, [&] {
                c->resolve(text ? json(std::move(*text)) : json(nullptr));
                return Status{};
            });
        });
        return Status{};
    });
    return {};
}

} // namespace clipboard
} // namespace ws::core::modules
