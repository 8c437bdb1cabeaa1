/*
 * Answers the program's own page commands: the call's name picks a handler, which checks the
 * arguments, acts through the host and replies through the call's answer object. The argument
 * helpers only return an error text, so the handler itself rejects and must return straight after.
 * A call is therefore answered once, except for a successful exit, which ends the process with no
 * answer.
 */
#include "commands.h"

#include "windowshell/json_reader.h"

#include <cstdint>
#include <string>

namespace ritmo {
namespace {

using nlohmann::json;

// The argument object should be an object; when it is not, every key counts as absent.
const json* member(const json& args, const char* key) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    // Points into `args`, so it is valid only as long as the argument object. A key that holds
    // null is found, not absent.
    return it == args.end() ? nullptr : &*it;
}

std::string invalid_args(const std::string& command, const char* key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason;
}

ws::Result<std::string> required_string(const ws::CommandCall& call, const char* key) {
    const json* value = member(call.args, key);
    // Only an absent key gets the "missing required key" text; null or a number goes on to the
    // string reader, whose own reason is reported.
    if (!value)
        return ws::error(invalid_args(call.name, key,
                                      "command " + call.name + " missing required key " + key));
    auto text = ws::read_string(*value);
    if (!text)
        return ws::error(invalid_args(call.name, key, text.message()));
    return text;
}

void evaluate_javascript(ws::CommandCall& call) {
    auto label = required_string(call, "windowLabel");
    if (!label) {
        call.answer.reject(label.message());
        return;
    }
    // Read after the label, so a call with `{}` is rejected for `windowLabel` alone.
    auto script = required_string(call, "payload");
    if (!script) {
        call.answer.reject(script.message());
        return;
    }
    if (!call.host.window_exists(*label)) {
        call.answer.reject(ws::no_window_message(*label));
        return;
    }
    ws::Status handed = call.host.evaluate_script(*label, std::move(script).value());
    if (!handed) {
        call.answer.reject(handed.message());
        return;
    }
    // Reports that the script was handed over, not how it ran: a script that throws still resolves
    // with null.
    call.answer.resolve(nullptr);
}

void exit_application(ws::CommandCall& call) {
    std::int32_t code = 0;
    // An absent or null code means 0. Anything else must fit a 32-bit signed integer, so
    // 2147483648, 7.5 and '7' are all rejected and the process goes on.
    if (const json* value = member(call.args, "exitCode"); value && !value->is_null()) {
        auto read = ws::read_integer<std::int32_t>(*value, "i32");
        if (!read) {
            call.answer.reject(invalid_args(call.name, "exitCode", read.message()));
            return;
        }
        code = *read;
    }
    // Ends the process at once; this call and every other pending one stay unanswered.
    ws::end_process_unanswered(call.answer, call.host, code);
}

} // namespace

void handle_command(ws::CommandCall& call) {
    if (call.name == "evaluate_javascript")
        evaluate_javascript(call);
    else if (call.name == "exit_application")
        exit_application(call);
    else
        call.answer.reject("command " + call.name + " not found");
}

} // namespace ritmo
