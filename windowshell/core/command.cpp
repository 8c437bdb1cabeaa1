/*
 * Renders answers as JSON text and sees that each call's outcome is sent at most once. resolve,
 * reject and the destructor all go through State::send, whose atomic flag lets only the first
 * outcome reach the sink. withhold sets the same flag without sending anything, which silences the
 * later ones.
 */
#include "windowshell/command.h"

#include <atomic>

namespace ws {
namespace {

using nlohmann::json;

// Invalid UTF-8 becomes U+FFFD here; with its default handler dump would throw instead.
std::string leaf_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Walks objects and arrays itself so that binary values at any depth come out as plain arrays of
// numbers; dump would write each as an object with bytes and subtype.
void write_json(const json& value, std::string& out) {
    switch (value.type()) {
    case json::value_t::binary: {
        const auto& bytes = value.get_binary();
        // Worst case is three digits and a comma per byte, plus the brackets.
        out.reserve(out.size() + 4 * bytes.size() + 2);
        out += '[';
        char digits[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i)
                out += ',';
            unsigned byte = bytes[i];
            int n = 0;
            // Digits arrive lowest first: 205 is stored as 5, 0, 2 and then written out backwards.
            // Testing at the end gives a zero byte its one digit.
            do {
                digits[n++] = static_cast<char>('0' + byte % 10);
                byte /= 10;
            } while (byte);
            while (n)
                out += digits[--n];
        }
        out += ']';
        return;
    }
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            out += leaf_text(key);
            out += ':';
            write_json(item, out);
        }
        out += '}';
        return;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const json& item : value) {
            if (!first)
                out += ',';
            first = false;
            write_json(item, out);
        }
        out += ']';
        return;
    }
    default:
        out += leaf_text(value);
    }
}

} // namespace

std::string answer_text(const Answer& answer) {
    std::string out = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    write_json(answer.value, out);
    out += '}';
    return out;
}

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

void AnswerChannel::withhold() { m_state->answered.store(true); }

void end_process_unanswered(AnswerChannel& call, ProcessExit& exit, int code) {
    // Must precede the exit: a channel destroyed while the process ends would otherwise send the
    // dropped-call rejection.
    call.withhold();
    exit.exit_process(code);
}

void default_command_table(CommandCall& call) {
    call.answer.reject("command " + call.name + " not found");
}

} // namespace ws
