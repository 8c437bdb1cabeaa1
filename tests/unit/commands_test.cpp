/*
 * Runs ritmo::handle_command against a fake host and checks two things side by side: the answer
 * the page would get and what the host was asked to do. A test sets up a RecordingHost, passes it
 * with a command name and JSON arguments to call(), then compares the returned Outcome with the
 * host's recorded scripts, exit code and lookup count. Answers arrive through a callback that
 * fills a local optional, so an empty optional is how a test sees that a command gave no answer.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

class RecordingHost final : public ws::CommandHost {
public:
    // The transparent comparator std::less<> lets window_exists search with a string_view
    // directly, without building a std::string for the lookup.
    std::set<std::string, std::less<>> windows{"loader", "main"};
    std::vector<std::pair<std::string, std::string>> scripts;
    std::optional<int> exit_code;
    // While this is set, evaluate_script fails with this text and records nothing.
    std::optional<std::string> hand_over_failure;
    // Counts window_exists calls, so a test can tell whether a command was turned down before it
    // asked about a window.
    int lookups = 0;

    bool window_exists(std::string_view label) const override {
        // The interface makes this method const, so the counter is reached through a cast. Writing
        // through it is defined because the hosts in these tests are not declared const.
        ++const_cast<RecordingHost*>(this)->lookups;
        return windows.count(label) > 0;
    }
    ws::Status evaluate_script(std::string_view label, std::string script) override {
        if (hand_over_failure)
            return ws::error(*hand_over_failure);
        scripts.emplace_back(label, std::move(script));
        return {};
    }
    // Returns to the command instead of ending the process, so code after the exit still runs and
    // the channel is still destroyed in the normal way.
    void exit_process(int code) override { exit_code = code; }
};

// An empty answer means the command left its channel unanswered. A rejection is different: it is
// an answer whose ok is false.
struct Outcome {
    std::optional<ws::Answer> answer;
};

// Runs one command to its end on the calling thread. The callback writes to `got` by reference,
// and `got` is declared before `c`, so it is still alive if the channel answers while `c` is being
// destroyed.
Outcome call(RecordingHost& host, std::string name, json args, std::string caller = "loader") {
    std::optional<ws::Answer> got;
    ws::CommandCall c{std::move(name), std::move(args), std::move(caller),
                      ws::AnswerChannel([&](ws::Answer a) { got = std::move(a); }), host};
    ritmo::handle_command(c);
    // The fake host does not really end the process, so the channel would reject when it goes;
    // what matters is that the command itself gave no answer.
    if (!c.answer.answered())
        return Outcome{};
    // The answer is copied into the result before `c` is destroyed, so a late write to `got`
    // cannot change what the test sees.
    return Outcome{got};
}

struct RejectionCase {
    const char* name;
    json args;
    const char* message;
};

TEST(CommandTable, rejects_with_the_texts_of_its_message_table) {
    // Names match exactly: other capitals, a trailing blank or an empty name are not found. A null
    // label with no payload is reported for the label, so windowLabel is read first. For exitCode,
    // 2147483648 is one above the i32 maximum and -2147483649 one below the minimum; both are
    // integers, so they give "invalid value", while 7.5, "7" and true give "invalid type".
    const RejectionCase cases[] = {
        {"exit_Application", json::object(), "command exit_Application not found"},
        {"exit_application ", json::object(), "command exit_application  not found"},
        {"", json::object(), "command  not found"},
        {"evaluate_javascript", json::object(),
         "invalid args `windowLabel` for command `evaluate_javascript`: command "
         "evaluate_javascript missing required key windowLabel"},
        {"evaluate_javascript", json::array(),
         "invalid args `windowLabel` for command `evaluate_javascript`: command "
         "evaluate_javascript missing required key windowLabel"},
        {"evaluate_javascript", {{"windowLabel", "main"}},
         "invalid args `payload` for command `evaluate_javascript`: command evaluate_javascript "
         "missing required key payload"},
        {"evaluate_javascript", {{"windowLabel", 5}, {"payload", "x"}},
         "invalid args `windowLabel` for command `evaluate_javascript`: invalid type: integer "
         "`5`, expected a string"},
        {"evaluate_javascript", {{"windowLabel", nullptr}},
         "invalid args `windowLabel` for command `evaluate_javascript`: invalid type: null, "
         "expected a string"},
        {"evaluate_javascript", {{"windowLabel", "main"}, {"payload", nullptr}},
         "invalid args `payload` for command `evaluate_javascript`: invalid type: null, expected "
         "a string"},
        {"evaluate_javascript", {{"windowLabel", "Main"}, {"payload", "1"}},
         "no window labeled \"Main\" found"},
        {"exit_application", {{"exitCode", "7"}},
         "invalid args `exitCode` for command `exit_application`: invalid type: string \"7\", "
         "expected i32"},
        {"exit_application", {{"exitCode", 7.5}},
         "invalid args `exitCode` for command `exit_application`: invalid type: floating point "
         "`7.5`, expected i32"},
        {"exit_application", {{"exitCode", 2147483648LL}},
         "invalid args `exitCode` for command `exit_application`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"exit_application", {{"exitCode", -2147483649LL}},
         "invalid args `exitCode` for command `exit_application`: invalid value: integer "
         "`-2147483649`, expected i32"},
        {"exit_application", {{"exitCode", true}},
         "invalid args `exitCode` for command `exit_application`: invalid type: boolean `true`, "
         "expected i32"},
        {"exit_application", {{"exitCode", json::array()}},
         "invalid args `exitCode` for command `exit_application`: invalid type: sequence, "
         "expected i32"},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        Outcome outcome = call(host, c.name, c.args);
        // Stops the test here if there is no answer, because the next lines dereference the
        // optional.
        ASSERT_TRUE(outcome.answer) << c.name << " " << c.args;
        EXPECT_FALSE(outcome.answer->ok) << c.name << " " << c.args;
        EXPECT_EQ(outcome.answer->value, c.message) << c.args;
        EXPECT_TRUE(host.scripts.empty());
        EXPECT_FALSE(host.exit_code) << "a rejected call must leave the process running";
    }
}

// The label is the number 1, which fails the type check. A lookup count of 0 shows that this check
// comes before the host is asked for the window.
TEST(CommandTable, reads_no_window_when_the_label_is_ill_typed) {
    RecordingHost host;
    call(host, "evaluate_javascript", {{"windowLabel", 1}, {"payload", "x"}});
    EXPECT_EQ(host.lookups, 0);
}

TEST(CommandTable, evaluate_javascript_hands_the_script_over_unchanged_and_resolves_null) {
    // An empty script, one that throws and one that loops forever all resolve the same way: the
    // answer reports the hand-over, not the result of running the script.
    const char* scripts[] = {"", "throw new Error('x')", "while (true) {}", "a\u2028b</script>\""};
    for (const char* script : scripts) {
        RecordingHost host;
        // The `extra` key shows that an argument the command does not know is ignored rather than
        // rejected.
        Outcome outcome = call(host, "evaluate_javascript",
                               {{"windowLabel", "loader"}, {"payload", script}, {"extra", 1}});
        ASSERT_TRUE(outcome.answer && outcome.answer->ok);
        EXPECT_TRUE(outcome.answer->value.is_null());
        ASSERT_EQ(host.scripts.size(), 1u);
        EXPECT_EQ(host.scripts[0].first, "loader") << "the caller's own window is a target too";
        EXPECT_EQ(host.scripts[0].second, script);
    }
}

// The window exists and the arguments are good, so the failure can come only from evaluate_script.
// Its text must become the rejection unchanged.
TEST(CommandTable, evaluate_javascript_passes_on_a_failed_hand_over) {
    RecordingHost host;
    host.hand_over_failure = "the window is closing";
    Outcome outcome = call(host, "evaluate_javascript", {{"windowLabel", "main"}, {"payload", "1"}});
    ASSERT_TRUE(outcome.answer);
    EXPECT_FALSE(outcome.answer->ok);
    EXPECT_EQ(outcome.answer->value, "the window is closing");
}

TEST(CommandTable, exit_application_ends_with_the_code_and_answers_nothing) {
    struct Case {
        json args;
        int code;
    };
    // A missing exitCode, a null one and arguments that are not an object all mean code 0. The
    // smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus is applied.
    const Case cases[] = {
        {json::object(), 0},
        {{{"exitCode", nullptr}}, 0},
        {{{"exitCode", 7}}, 7},
        {{{"exitCode", -1}}, -1},
        {{{"exitCode", 2147483647}}, 2147483647},
        {{{"exitCode", -2147483648LL}}, -2147483647 - 1},
        {json("not an object"), 0},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        Outcome outcome = call(host, "exit_application", c.args);
        // An unset optional differs from 0, so the rows that expect 0 also prove that exit_process
        // was called.
        EXPECT_EQ(host.exit_code, c.code) << c.args;
        EXPECT_FALSE(outcome.answer) << c.args;
    }
}

// A shell whose exit returns, as a test's does, must still send nothing for the call that
// ended the process, not even the rejection of a call dropped without an answer.
TEST(CommandTable, exit_application_call_stays_unanswered_after_it_is_dropped) {
    RecordingHost host;
    std::optional<ws::Answer> got;
    {
        ws::CommandCall c{"exit_application", {{"exitCode", 5}}, "loader",
                          ws::AnswerChannel([&](ws::Answer a) { got = std::move(a); }), host};
        ritmo::handle_command(c);
        // Both late answers are tried after the exit. The enclosing block then destroys the
        // channel before `got` is read, so its destructor is covered as well.
        c.answer.resolve("too late");
        c.answer.reject("too late");
    }
    EXPECT_EQ(host.exit_code, 5);
    EXPECT_FALSE(got);
}

} // namespace
