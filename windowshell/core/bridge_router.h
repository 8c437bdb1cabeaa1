// The path of one page call: decode the message, judge it at the gate, hand it on.
#pragma once

#include "core/access_gate.h"
#include "core/module_dispatch.h"
#include "windowshell/command.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ws::core {

// Messages larger than this are refused unread; clipboard text is the largest thing pages send.
inline constexpr std::size_t max_message_bytes = 32u << 20;
// Levels of arrays and objects a message may nest; pages send flat calls.
inline constexpr int max_message_depth = 512;

class BridgeRouter {
public:
    BridgeRouter(const AccessGate& gate, CommandTable commands, CommandHost& host,
                 ModuleDispatcher& modules)
        : m_gate(gate), m_commands(std::move(commands)), m_host(host), m_modules(modules) {}

    // Handles one message from the top document `document` of window `label`, whose address
    // (the one it was committed at) is `page_address`. Runs on the main thread; `answer` is
    // answered exactly once, except when a command ends the process.
    void handle(std::string_view label, std::string_view page_address, std::string_view text,
                AnswerChannel answer, std::uint64_t document = 0);

private:
    const AccessGate& m_gate;
    CommandTable m_commands;
    CommandHost& m_host;
    ModuleDispatcher& m_modules;
};

} // namespace ws::core
