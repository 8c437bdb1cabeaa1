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

Status ask(const Context& m, const CallPtr& call, const Fields& f) {
    WS_TRY(message, f.required("message", read_string));
    WS_TRY(title, f.optional("title", read_string));
    WS_TRY(kind, f.optional("kind", read_string));
    WS_TRY(ok_label, f.optional("okLabel", read_string));
    WS_TRY(cancel_label, f.optional("cancelLabel", read_string));
    // Only absent labels get the defaults: an `okLabel` given as an empty string stays empty,
    // since `value_or` looks at presence and not at content.
    QuestionDialog dialog{*message, title->value_or(m.record.identity.name), dialog_level(*kind),
                          ok_label->value_or("Yes"), cancel_label->value_or("No")};
    m.on_main(call, [&platform = m.platform, dialog = std::move(dialog)](const CallPtr& c) {
        // The task's success says only that the question was put. The call is answered in the
        // callback, which keeps it alive until then.
        platform.ask(c->caller, dialog, [c](bool yes) {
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
