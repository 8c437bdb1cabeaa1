/*
 * Feeds console messages of a page to a PageConsole and checks the log lines it hands back through
 * its callback. Time is passed in with each message, so the tests step from one minute to the next
 * without a clock. A message is cleaned of control characters and address queries, then folded
 * into the line before if it repeats it, or counted as left out once its share of the minute is
 * used up. Held counts come out later, with the next line, the next minute or the end of the
 * document, so the order of calls decides what is written.
 */
#include "core/page_console.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ws::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The callback captures this, so a Written must stay where it was built: a copy would still append
// to the first object's lines. lines is declared before console so that it exists before the
// callback can run and outlives it.
struct Written {
    std::vector<std::pair<LogLevel, std::string>> lines;
    PageConsole console{LogLevel::debug, [this](LogLevel level, const std::string& line) {
                            lines.emplace_back(level, line);
                        }};
    // Both addresses carry a query, and the page's also a fragment, so that a test can see them
    // gone from the written line.
    void error(const std::string& text, milliseconds at = milliseconds{0}) {
        console.message("main", "https://app.example/webplayer/?token=s3cret#f",
                        {ConsoleLevel::error, text, "https://cdn.example/app.js?v=1", 12}, at);
    }
    void chatter(const std::string& text, milliseconds at = milliseconds{0}) {
        console.message("main", "https://app.example/webplayer/", {ConsoleLevel::log, text, "", 0},
                        at);
    }
};

TEST(PageConsole, errors_are_warnings_with_the_page_and_source_address_and_the_rest_detail) {
    Written w;
    w.error("boom");
    w.chatter("hello");
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_EQ(w.lines[0], std::make_pair(LogLevel::warning,
                                         std::string("page console of window `main`, "
                                                     "https://app.example/webplayer/: error: boom "
                                                     "(https://cdn.example/app.js:12)")));
    EXPECT_EQ(w.lines[1].first, LogLevel::debug);
    EXPECT_EQ(w.lines[1].second,
              "page console of window `main`, https://app.example/webplayer/: log: hello");
}

TEST(PageConsole, repeats_fold_into_a_count_written_before_the_next_line_or_at_the_document_end) {
    Written w;
    // The first of the five is written at once and the other four are only counted; the count
    // comes out when a different text arrives.
    for (int i = 0; i < 5; ++i)
        w.error("again");
    w.error("other");
    for (int i = 0; i < 3; ++i)
        w.chatter("tick");
    // Nothing follows the last tick, so only the end of the document can bring out its count of 2.
    w.console.document_gone("main");
    std::vector<std::string> texts;
    // Keeps what follows the last ": ", which drops the window, address and level. This works only
    // while the texts themselves hold no ": ".
    for (const auto& [level, line] : w.lines)
        texts.push_back(line.substr(line.rfind(": ") + 2));
    EXPECT_EQ(texts, (std::vector<std::string>{"again (https://cdn.example/app.js:12)",
                                               "the line before came 4 more times",
                                               "other (https://cdn.example/app.js:12)", "tick",
                                               "the line before came 2 more times"}));
    EXPECT_EQ(w.lines[1].first, LogLevel::warning); // the count of an error is a warning too
}

TEST(PageConsole, each_kind_has_its_bound_a_minute_and_the_left_out_are_counted_the_next) {
    Written w;
    // The texts differ so that none fold: of 25 errors 20 are written and 5 left out.
    for (std::size_t i = 0; i < console_errors_per_minute + 5; ++i)
        w.error("e" + std::to_string(i), seconds{1});
    for (std::size_t i = 0; i < 3; ++i)
        w.chatter("c" + std::to_string(i), seconds{2});
    // The errors' notice came once, and chatter still had its own share.
    std::size_t errors = 0;
    for (const auto& [level, line] : w.lines)
        errors += line.find(": error: e") != std::string::npos;
    EXPECT_EQ(errors, console_errors_per_minute);
    // 20 errors, one notice and 3 chatter lines make 24; the notice sits right after the errors,
    // at index 20.
    ASSERT_EQ(w.lines.size(), console_errors_per_minute + 1 + 3);
    EXPECT_NE(w.lines[console_errors_per_minute].second.find("20 errors this minute"),
              std::string::npos);

    w.lines.clear();
    // The first error came at second 1, so second 61 is a full minute later and opens a new one.
    // The count of the old minute is written before the new error.
    w.error("next minute", seconds{61});
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_EQ(w.lines[0].first, LogLevel::warning);
    EXPECT_EQ(w.lines[0].second,
              "page console of window `main`: 5 errors and 0 other lines were left out in the "
              "minute before");
    EXPECT_NE(w.lines[1].second.find("error: next minute"), std::string::npos);
}

TEST(PageConsole, lines_that_alternate_with_a_repeat_past_the_bound_write_nothing_more) {
    Written w;
    // Uses up the bound exactly. The notice comes with the twentieth error and not with the first
    // one left out, which is why nothing more is expected once the lines are cleared.
    for (std::size_t i = 0; i < console_errors_per_minute; ++i)
        w.error("e" + std::to_string(i));
    w.lines.clear();
    // The bound's last line, again and again, between others.
    for (int i = 0; i < 200; ++i) {
        // This equals the last line written, yet it counts as left out and not as a repeat;
        // otherwise each "other" would bring out a count line.
        w.error("e" + std::to_string(console_errors_per_minute - 1));
        w.error("other");
    }
    EXPECT_TRUE(w.lines.empty()) << w.lines.front().second;
    w.error("next minute", seconds{61});
    ASSERT_EQ(w.lines.size(), 2u);
    // 200 turns of two messages each give 400.
    EXPECT_NE(w.lines[0].second.find("400 errors and 0 other lines were left out"),
              std::string::npos)
        << w.lines[0].second;
}

TEST(PageConsole, a_frame_of_another_site_cannot_use_up_the_pages_own_share) {
    Written w;
    const auto from = [&](const std::string& source, const std::string& text) {
        w.console.message("main", "https://app.example/webplayer/",
                          {ConsoleLevel::error, text, source, 2}, seconds{1});
    };
    // A foreign frame, code without a source and a look-alike host all count as elsewhere.
    for (std::size_t i = 0; i < 3 * console_errors_per_minute; ++i) {
        from("https://evil.example/frame/", "flood" + std::to_string(i));
        from("", "nosource" + std::to_string(i));
        // The host begins with the page's whole host, so a comparison by prefix alone would take
        // it for the page's own.
        from("https://app.example.evil.example/x.js", "alike" + std::to_string(i));
    }
    from("https://app.example/webplayer/app.js", "own error");
    // A source equal to the page's address stands for a script written inside the page, and counts
    // as its own.
    from("https://app.example/webplayer/", "own inline error");
    std::size_t foreign = 0;
    for (const auto& [level, line] : w.lines)
        foreign += line.find("error: flood") != std::string::npos ||
                   line.find("error: nosource") != std::string::npos ||
                   line.find("error: alike") != std::string::npos;
    // 180 messages from the three kinds of source share one bound of 20.
    EXPECT_EQ(foreign, console_errors_per_minute);
    ASSERT_GE(w.lines.size(), 2u);
    EXPECT_NE(w.lines[w.lines.size() - 2].second.find("error: own error"), std::string::npos);
    EXPECT_NE(w.lines.back().second.find("error: own inline error"), std::string::npos);
}

TEST(PageConsole, texts_cannot_forge_a_line_and_are_cut_on_a_character) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // A line break or tab becomes one space per character, so \r\n gives two; other control
    // characters and direction marks become a question mark. The second case gives its length, 10,
    // because the text holds a zero byte.
    for (const Case& c : {
             Case{"a\nb\r\nc\td", "a b  c d"},
             Case{std::string("nul\0x\x1b[31m", 10), "nul?x?[31m"},
             Case{std::string(10, 'n') + "ж", std::string(10, 'n') + "..."},
             Case{"caf\xc3", "caf"},
             Case{"a\u2028b\u0085c", "a b c"},
             Case{"\u202etx\u2066", "?tx?"},
         }) {
        SCOPED_TRACE(c.text);
        // The limit counts bytes: ten n and a two-byte letter make 12, and a cut at 11 would split
        // the letter, so it goes whole and dots follow. A broken last character is dropped without
        // dots.
        EXPECT_EQ(console_text(c.text, 11), c.shown);
    }
}

TEST(PageConsole, addresses_in_a_text_keep_no_query_fragment_or_user_information) {
    struct Case {
        std::string text;
        std::string shown;
    };
    for (const Case& c : {
             Case{"Fetch API cannot load https://evil.example/x?token=T1 due to access control",
                  "Fetch API cannot load https://evil.example/x due to access control"},
             Case{"at https://bob:pw@app.ritmolenta.ru/x#s and 'wss://h:1/p?k=v'",
                  "at https://app.ritmolenta.ru/x and 'wss://h:1/p'"},
             Case{"(http://a/?q)(http://b/c?d) https://h/p@q?r", "(http://a/)(http://b/c) https://h/p@q"},
             Case{"no address: a://, ://x?y and 1x://z?w", "no address: a://, ://x?y and 1x://z?w"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(console_text(c.text), c.shown);
    }
    // Stripped before the cut, so that the cut cannot leave a query's start behind.
    EXPECT_EQ(console_text("https://h/?" + std::string(600, 't')), "https://h/");
}

} // namespace
} // namespace ws::core
