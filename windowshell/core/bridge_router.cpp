#include "core/bridge_router.h"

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

Result<Envelope> decode(std::string_view text) {
    if (text.size() > max_message_bytes)
        return error("invalid bridge message: larger than " + std::to_string(max_message_bytes) +
                     " bytes");
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded())
        return error("invalid bridge message: not JSON");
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

} // namespace

void BridgeRouter::handle(std::string_view label, std::string_view page_address,
                          std::string_view text, AnswerChannel answer) {
    auto envelope = decode(text);
    if (!envelope) {
        answer.reject(envelope.message());
        return;
    }
    Envelope& call = envelope.value();
    GateDecision decision = m_gate.judge(label, page_address, call.kind, call.name);
    if (!decision.allowed) {
        answer.reject(std::move(decision.refusal));
        return;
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
                                      std::string(label), std::move(answer)});
        return;
    case CallKind::extension:
        // No extension is registered, so a call that passed the gate finds nothing to run.
        answer.reject("extension `" + call.name + "` not found");
        return;
    }
}

} // namespace ws::core
