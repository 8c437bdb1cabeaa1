// A question a page asks belongs to the document that asked it.
#include "core/session.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using nlohmann::json;

constexpr const char* player = "https://player.test/webplayer/";
constexpr const char* loader = "wsasset://localhost/loader.html";
constexpr const char* question =
    R"({"kind":"module","module":"dialog","op":"ask","args":{"message":"Stop the music?"}})";

StartRecord make_record() {
    ConfigRecord config;
    config.security.remote_domain_access.push_back(
        RemoteDomainRule{"player.test", {"main"}, {}, {}, true});
    return StartRecord{.config = std::move(config),
                       .link_pattern = LinkPattern::compile("^https://").value()};
}

WindowDescription window(const std::string& label, WindowAddress address) {
    WindowDescription description;
    description.label = label;
    description.address = std::move(address);
    return description;
}

// The player in `main` showing document 7, the loader in `other`; questions stay open until
// the test answers them.
struct Client {
    Client() {
        platform.answer_at_once = false;
        EXPECT_TRUE(session.create_window(window("main", WindowAddress::absolute(player))));
        EXPECT_TRUE(session.create_window(window("other", WindowAddress::relative("loader.html"))));
        show("main", 7, player);
        show("other", 3, loader);
    }

    void show(const std::string& label, std::uint64_t token, const char* address) {
        session.committed(label, address);
        session.document_announced(label, token, address);
    }

    // Sends the question from `document` of `main` and runs the main loop until the platform
    // shows it or the call is answered.
    void ask(std::uint64_t document = 7) {
        session.page_message("main", document, question,
                             [this](ws::core::Session::PageAnswer page) { answer = json::parse(page.text); });
        platform.run_until([&] { return answer || !platform.questions.empty(); });
    }

    StartRecord record = make_record();
    test::FakePlatform platform;
    Session session{record, [](CommandCall& call) { call.answer.resolve(nullptr); }, platform};
    std::optional<json> answer;
};

const json dismissed = {{"ok", true}, {"value", false}};

TEST(SessionQuestions, an_open_question_is_answered_as_dismissed_when_its_document_goes) {
    struct Case {
        const char* name;
        std::function<void(Client&)> happen;
        bool ends; // the question is over, answered as dismissed
        bool document_stays; // its answer reaches the page; a gone document's is dropped
    };
    const Case cases[] = {
        {"the window commits a new document", [](Client& c) { c.show("main", 9, player); }, true,
         false},
        {"the window's web process ends", [](Client& c) { c.session.page_crashed("main"); }, true,
         false},
        {"the window moves to a view of its own",
         [](Client& c) {
             const ResponseFacts page{
                 .address = "https://elsewhere.test/", .status = 200, .main_frame = true};
             EXPECT_EQ(c.session.judge_response("main", page), ResponseVerdict::own_view);
             c.platform.run_until([&] { return !c.platform.view_verbs.empty(); });
         },
         true, false},
        {"the user asks to close the window",
         [](Client& c) { EXPECT_FALSE(c.session.close_requested("main")); }, true, true},
        {"the window is gone", [](Client& c) { c.session.window_destroyed("main"); }, true,
         false},
        {"another window commits", [](Client& c) { c.show("other", 4, loader); }, false, true},
        {"another window closes", [](Client& c) { c.session.window_destroyed("other"); }, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.ask();
        ASSERT_EQ(client.platform.questions.size(), 1u);
        EXPECT_EQ(client.platform.questions[0].document, 7u);
        EXPECT_FALSE(client.answer);

        c.happen(client);
        if (c.ends) {
            if (c.document_stays)
                EXPECT_EQ(client.answer, dismissed);
            else
                EXPECT_FALSE(client.answer);
            EXPECT_EQ(client.session.pending_calls(), 0u);
            EXPECT_EQ(client.platform.closed_questions, std::vector<std::string>{"main"});
        } else {
            EXPECT_FALSE(client.answer);
            EXPECT_TRUE(client.platform.closed_questions.empty());
        }
        // The user's click on a dialog the session has ended (or that is still up) is the
        // question's answer only while the question is open.
        client.platform.open_questions.at(0)(true);
        client.platform.run_pending();
        const json yes = {{"ok", true}, {"value", true}};
        if (c.ends && !c.document_stays)
            EXPECT_FALSE(client.answer);
        else
            EXPECT_EQ(client.answer, c.ends ? dismissed : yes);
    }
}

TEST(SessionQuestions, a_question_from_a_document_no_longer_shown_is_never_asked) {
    Client client;
    // The question is on its way to the main loop when the page moves on.
    client.session.page_message("main", 7, question, [&](ws::core::Session::PageAnswer page) {
        client.answer = json::parse(page.text);
    });
    client.show("main", 9, player);
    client.platform.run_until([&] { return client.session.pending_calls() == 0; });
    client.platform.run_pending();
    // Its answer has nobody to go to.
    EXPECT_FALSE(client.answer);
    EXPECT_TRUE(client.platform.questions.empty());

    // The new document's own question is shown and answered as the user answers it.
    client.answer.reset();
    client.ask(9);
    ASSERT_EQ(client.platform.questions.size(), 1u);
    client.platform.open_questions.at(0)(false);
    client.platform.run_pending();
    EXPECT_EQ(client.answer, dismissed);
    client.platform.open_questions.at(0)(true);
    EXPECT_EQ(client.answer, dismissed);
}

} // namespace
