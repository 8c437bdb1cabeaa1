// The shell module: handing an address to the desktop or to a named opener.
#include "core/modules/module.h"

#include "core/text.h"

namespace ws::core::modules {
namespace {

constexpr std::string_view openers[] = {
    "open",    "start",   "xdg-open",      "gio",    "gnome-open", "kde-open",
    "wslview", "firefox", "google chrome", "chrome", "chromium",   "safari",
};

} // namespace

namespace shell {

Status open_link(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(path, fields.required("path", read_string));
    WS_TRY(with, fields.optional("with", read_string));
    std::optional<std::string> program;
    // The opener is judged before the address, so a bad opener is named even when the
    // address would have been refused too.
    if (*with) {
        std::string lower = ascii_lower(**with);
        bool known = false;
        for (auto opener : openers)
            known = known || opener == lower;
        if (!known) {
            log_refusal(*call, "the opener is not one the configuration names");
            return error("unknown program name: " + **with);
        }
        program = std::move(lower);
    }
    if (!context.record.link_pattern.matches(*path)) {
        log_refusal(*call, "the address does not match the link-opening pattern");
        return error("shell error: argument at position 0 failed validation against the "
                     "pattern " +
                     context.record.link_pattern.source());
    }
    context.on_main(call, [&platform = context.platform, address = *path, program](const CallPtr& c) {
        c->settle(platform.open_address(address, program));
        return Status{};
    });
    return {};
}

} // namespace shell
} // namespace ws::core::modules
