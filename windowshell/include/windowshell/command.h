// Command calls from pages and the channel through which each is answered once.
#pragma once

#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ws {

struct Answer {
    bool ok;
    // The result when ok, otherwise the message as a JSON string. Bytes are kept as a binary
    // value, one byte each where an array of numbers takes sixteen, and reach the page as an
    // array of numbers.
    nlohmann::json value;
};

// The answer as the page gets it, one JSON text: {"ok":true,"value":V} or
// {"ok":false,"error":"…"}. Binary values are written as arrays of numbers from 0 to 255;
// text that is not valid UTF-8 has its bad bytes replaced.
std::string answer_text(const Answer& answer);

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
