#include "core/bridge_router.h"

#include "core/log.h"
#include "core/url.h"
#include "windowshell/json_reader.h"

namespace ws::core {
namespace {

using nlohmann::json;

struct Envelope {
    CallKind kind;
    std::string name; // command name, module name or extension name
    std::string op;
    json args;
};

Result<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return error(std::string("invalid bridge message: missing field `") + key + "`");
    if (!it->is_string())
        return error(std::string("invalid bridge message: `") + key + "` must be a string");
    return it->get<std::string>();
}

// The reader's reason, without its exception tag and without the echo of the page's text,
// which may be as long as the message.
std::string parse_failure(const json::exception& failure) {
    std::string_view reason = failure.what();
    if (auto tag_end = reason.find("] "); tag_end != std::string_view::npos)
        reason.remove_prefix(tag_end + 2);
    reason = reason.substr(0, reason.find("; last read"));
    return std::string(reason.substr(0, 300));
}

Result<Envelope> decode(std::string_view text) {
    if (text.size() > max_message_bytes)
        return error("invalid bridge message: larger than " + std::to_string(max_message_bytes) +
                     " bytes");
    if (!ws::json_nesting_within(text, max_message_depth))
        return error("invalid bridge message: nested deeper than " +
                     std::to_string(max_message_depth) + " levels");
    json message;
    try {
        message = json::parse(text);
    } catch (const json::exception& failure) {
        // Besides syntax errors the reader throws for numbers beyond the range of a double. A
        // lone UTF-16 surrogate, which a page's JSON writer escapes but UTF-8 cannot hold, ends
        // up here too; the reason names it.
        return error("invalid bridge message: not JSON: " + parse_failure(failure));
    }
    if (!message.is_object())
        return error("invalid bridge message: not an object");

    auto kind = string_member(message, "kind");
    if (!kind)
        return Error{kind.message()};
    Envelope envelope;
    auto args = message.find("args");
    envelope.args = args == message.end() ? json::object() : std::move(*args);

    const char* name_key = nullptr;
    bool has_op = true;
    if (*kind == "command") {
        envelope.kind = CallKind::command;
        name_key = "name";
        has_op = false;
    } else if (*kind == "module") {
        envelope.kind = CallKind::module;
        name_key = "module";
    } else if (*kind == "extension") {
        envelope.kind = CallKind::extension;
        name_key = "extension";
    } else {
        return error("invalid bridge message: unknown kind `" + *kind + "`");
    }
    auto name = string_member(message, name_key);
    if (!name)
        return Error{name.message()};
    envelope.name = std::move(name).value();
    if (has_op) {
        auto op = string_member(message, "op");
        if (!op)
            return Error{op.message()};
        envelope.op = std::move(op).value();
    }
    return envelope;
}

// Who was refused, for the debug log: the window and the origin of its document. The rest of
// the address may carry tokens, and the refusal texts quote it, so neither is logged.
void log_gate_refusal(std::string_view label, std::string_view page_address,
                      const std::string& what, std::string_view rule) {
    log(LogLevel::debug, "call-refused",
        "refused " + what + " from window `" + printable(label) + "` (a page of " +
            printable(origin_of(page_address), 200) + "): " + std::string(rule));
}

} // namespace

void BridgeRouter::handle(std::string_view label, std::string_view page_address,
                          std::string_view text, AnswerChannel answer,
                          std::uint64_t document) {
    // A page that no rule covers is refused whatever its message says, before any of it is
    // read. For a covered page a command needs nothing more, so this lets every such page on.
    GateDecision page = m_gate.judge(label, page_address, CallKind::command, {});
    if (!page.allowed) {
        log_gate_refusal(label, page_address, "a call",
                         "no bridge access rule admits this page in this window");
        answer.reject(std::move(page.refusal));
        return;
    }
    auto envelope = decode(text);
    if (!envelope) {
        log(LogLevel::debug, "call-refused",
            "refused a malformed call from window `" + printable(label) + "`");
        answer.reject(envelope.message());
        return;
    }
    Envelope& call = envelope.value();
    // The first judgement already was the one for commands.
    if (call.kind != CallKind::command) {
        GateDecision decision = m_gate.judge(label, page_address, call.kind, call.name);
        if (!decision.allowed) {
            // The page is admitted; its rule leaves out what it asked for.
            log_gate_refusal(label, page_address, "a call to `" + printable(call.name) + "`",
                             call.kind == CallKind::extension
                                 ? "the bridge access rule that admits this page names no such "
                                   "extension"
                                 : "the bridge access rule that admits this page does not open "
                                   "the bridge modules to it");
            answer.reject(std::move(decision.refusal));
            return;
        }
    }
    switch (call.kind) {
    case CallKind::command: {
        CommandCall command{std::move(call.name), std::move(call.args), std::string(label),
                            std::move(answer), m_host};
        m_commands(command);
        return;
    }
    case CallKind::module:
        m_modules.dispatch(ModuleCall{std::move(call.name), std::move(call.op), std::move(call.args),
                                      std::string(label), std::move(answer), document});
        return;
    case CallKind::extension:
        // No extension is registered, so a call that passed the gate finds nothing to run.
        answer.reject("extension `" + call.name + "` not found");
        return;
    }
}

} // namespace ws::core
