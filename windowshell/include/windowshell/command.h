// Command calls from pages and the channel through which each is answered once.
#pragma once

#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

struct Answer {
    bool ok;
    // The result when ok, otherwise the message as a JSON string. Bytes are kept as a binary
    // value, and reach the page beside the answer's text, not inside it.
    nlohmann::json value;
};

// A byte string an answer carries beside its text.
using AnswerBytes = std::vector<std::uint8_t>;

// The answer as the page gets it: one JSON text, {"ok":true,"value":V} or
// {"ok":false,"error":"…"}, and the byte strings it carries. Every binary value of V is moved
// out of `answer` into `bytes`, in the order written, and written as null; the text then names
// where each goes as "bytes":[P, …], each P the keys and indices from V to its place. Text that
// is not valid UTF-8 has its bad bytes replaced.
std::string answer_text(Answer& answer, std::vector<AnswerBytes>& bytes);

class ProcessExit;

// Resolves or rejects one call. Only the first answer counts; a channel dropped without an
// answer rejects, so a page's promise never waits forever on a forgotten call.
class AnswerChannel {
public:
    using Sink = std::function<void(Answer)>;
    explicit AnswerChannel(Sink sink);
    AnswerChannel(AnswerChannel&&) noexcept = default;
    AnswerChannel& operator=(AnswerChannel&&) noexcept = default;
    ~AnswerChannel();

    void resolve(nlohmann::json value);
    void reject(std::string message);
    bool answered() const;

private:
    friend void end_process_unanswered(AnswerChannel& call, ProcessExit& exit, int code);
    // Uses up the one answer without sending one, so that not even a drop rejects.
    void withhold();

    struct State;
    std::shared_ptr<State> m_state;
};

// What ends the process; the shell gives it to commands and to the modules alike.
class ProcessExit {
public:
    virtual ~ProcessExit() = default;
    // Ends the process at once with the status; nothing else runs first.
    virtual void exit_process(int code) = 0;
};

// The one way a call ends the process. The call is left unanswered on purpose, since its
// page's promise ends with the process; it is marked answered first, so that a shell whose
// exit returns (a test's) still sends nothing for it, not even the rejection of a dropped call.
void end_process_unanswered(AnswerChannel& call, ProcessExit& exit, int code);

// The refusal of a script for a window that does not exist.
inline std::string no_window_message(std::string_view label) {
    return "no window labeled \"" + std::string(label) + "\" found";
}

// What a command may ask of the window shell. Runs on the main thread.
class CommandHost : public ProcessExit {
public:
    // True when a live window (created and not yet destroyed) has exactly this label.
    virtual bool window_exists(std::string_view label) const = 0;
    // Hands a script to the window's page; held until the window's first document has loaded.
    virtual Status evaluate_script(std::string_view label, std::string script) = 0;
};

struct CommandCall {
    std::string name;
    nlohmann::json args;
    std::string window_label;
    AnswerChannel answer;
    CommandHost& host;
};

using CommandTable = std::function<void(CommandCall&)>;

// The table a builder has by default: every command is unknown.
void default_command_table(CommandCall& call);

} // namespace ws
