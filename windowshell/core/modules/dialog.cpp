// The dialog module: a question over the caller's window.
#include "core/modules/module.h"

#include "core/text.h"

namespace ws::core::modules {
namespace {

// Matching ignores ASCII case, so "WARNING" gives the warning level. A missing or unrecognised
// kind falls back to info and does not fail the call.
DialogLevel dialog_level(const std::optional<std::string>& kind) {
    if (!kind)
        return DialogLevel::info;
    const std::string lower = ascii_lower(*kind);
    if (lower == "warning")
        return DialogLevel::warning;
    if (lower == "error")
        return DialogLevel::error;
    return DialogLevel::info;
}

} // namespace

namespace dialog {

Status ask(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(message, fields.required("message", read_string));
    WS_TRY(title, fields.optional("title", read_string));
    WS_TRY(kind, fields.optional("kind", read_string));
    WS_TRY(ok_label, fields.optional("okLabel", read_string));
    WS_TRY(cancel_label, fields.optional("cancelLabel", read_string));
    QuestionDialog dialog{*message, title->value_or(context.record.identity.name), dialog_level(*kind),
                          ok_label->value_or("Yes"), cancel_label->value_or("No")};
    context.on_main(call, [&platform = context.platform, dialog = std::move(dialog)](const CallPtr& c) {
        platform.ask(c->caller, c->document, dialog, [c](bool yes) {
            guarded(c, [&] {
                c->resolve(yes);
                return Status{};
            });
        });
        return Status{};
    });
    return {};
}

} // namespace dialog
} // namespace ws::core::modules
