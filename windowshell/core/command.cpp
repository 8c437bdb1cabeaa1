#include "windowshell/command.h"

#include <atomic>

namespace ws {

struct AnswerChannel::State {
    Sink sink;
    std::atomic<bool> answered{false};

    void send(Answer answer) {
        // Answers may come from worker threads; exchange makes the first one win.
        if (answered.exchange(true))
            return;
        sink(std::move(answer));
    }
};

AnswerChannel::AnswerChannel(Sink sink) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
}

AnswerChannel::~AnswerChannel() {
    if (m_state && !m_state->answered.load())
        m_state->send(Answer{false, "the call was dropped without an answer"});
}

void AnswerChannel::resolve(nlohmann::json value) { m_state->send(Answer{true, std::move(value)}); }

void AnswerChannel::reject(std::string message) {
    m_state->send(Answer{false, nlohmann::json(std::move(message))});
}

bool AnswerChannel::answered() const { return m_state && m_state->answered.load(); }

void default_command_table(CommandCall& call) {
    call.answer.reject("command " + call.name + " not found");
}

} // namespace ws
