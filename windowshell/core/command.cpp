/*
 * Turns a command's answer into JSON text with its byte strings set apart, and makes sure a call's
 * sink is run at most once. The writer walks the value recursively, leaves null where a byte
 * string stood and records the path to it. An answer channel holds the sink and an atomic flag in
 * one state; resolving, rejecting, withholding and destruction all go through that flag, so the
 * first of them settles the call.
 */
#include "windowshell/command.h"

#include <atomic>

namespace ws {
namespace {

using nlohmann::json;

// Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
// instead.
std::string leaf_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes the answer's value, and moves every byte string out of it with its place.
struct Writer {
    std::string out;
    std::vector<AnswerBytes>& bytes;
    json path = json::array();
    json places = json::array();

    // `{"a":[1,<bytes>]}` is written as `{"a":[1,null]}` with the place `["a",1]`. `path` must be
    // back at the parent's path after each child, or the places of later siblings would be wrong.
    void write(json& value) {
        switch (value.type()) {
        case json::value_t::binary:
            // The buffer itself moves to the list: a body is never copied here.
            bytes.push_back(std::move(static_cast<AnswerBytes&>(value.get_binary())));
            // Pushed in step with `bytes`, so place n belongs to byte string n if the caller's
            // list started empty.
            places.push_back(path);
            out += "null";
            return;
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto& [key, item] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                out += leaf_text(key);
                out += ':';
                path.push_back(key);
                write(item);
                path.erase(path.size() - 1);
            }
            out += '}';
            return;
        }
        case json::value_t::array:
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i)
                    out += ',';
                path.push_back(i);
                write(value[i]);
                path.erase(path.size() - 1);
            }
            out += ']';
            return;
        default:
            out += leaf_text(value);
        }
    }
};

} // namespace

// Consumes the answer: its byte strings are left moved-from. The `bytes` member appears only when
// there is at least one place.
std::string answer_text(Answer& answer, std::vector<AnswerBytes>& bytes) {
    Writer writer{answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)", bytes};
    writer.write(answer.value);
    if (!writer.places.empty()) {
        writer.out += R"(,"bytes":)";
        writer.out += leaf_text(writer.places);
    }
    writer.out += '}';
    // A member of a local is not moved implicitly, so without the move the whole text would be
    // copied.
    return std::move(writer.out);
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

// A moved-from channel has no state and stays silent.
AnswerChannel::~AnswerChannel() {
    if (m_state && !m_state->answered.load())
        m_state->send(Answer{false, "the call was dropped without an answer"});
}

void AnswerChannel::resolve(nlohmann::json value) { m_state->send(Answer{true, std::move(value)}); }

void AnswerChannel::reject(std::string message) {
    m_state->send(Answer{false, nlohmann::json(std::move(message))});
}

bool AnswerChannel::answered() const { return m_state && m_state->answered.load(); }

// Sets the flag without running the sink, so a later resolve, reject or destruction sends nothing.
void AnswerChannel::withhold() { m_state->answered.store(true); }

void end_process_unanswered(AnswerChannel& call, ProcessExit& exit, int code) {
    // Must come before the exit, so that a channel destroyed on the way out does not report a
    // dropped call.
    call.withhold();
    exit.exit_process(code);
}

void default_command_table(CommandCall& call) {
    call.answer.reject("command " + call.name + " not found");
}

} // namespace ws
