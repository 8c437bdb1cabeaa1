/*
 * Exercises a holder for a value that was asked for but may not yet show in readings. ask stores
 * the value with a time, and answer then gives the asked value until a shown reading equals it or
 * asked_change_time_us has passed, after which the reading is given. Time is passed in as plain
 * numbers, so no test waits on a clock.
 */
#include "core/asked_change.h"

#include <gtest/gtest.h>

namespace {

using ws::core::asked_change_time_us;
using ws::core::AskedChange;

constexpr std::int64_t asked_at = 1'000'000;

TEST(AskedChange, the_value_asked_is_answered_until_the_reading_shows_it_or_its_time_passes) {
    struct Case {
        const char* name;
        int reading;
        bool shown;
        std::int64_t after_us;
        int answer;
        bool still_asked;
    };
    const Case cases[] = {
        {"not yet carried out", 1, true, 0, 5, true},
        {"carried out", 5, true, 0, 5, false},
        {"just inside its time", 1, true, asked_change_time_us - 1, 5, true},
        {"refused: its time has passed", 1, true, asked_change_time_us, 1, false},
        {"hidden: it waits for the showing", 1, false, 100 * asked_change_time_us, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AskedChange<int> asked;
        asked.ask(5, asked_at);
        // answer both replies and forgets, so asked() has to be looked at after it. The limit is
        // exclusive: at asked_change_time_us - 1 the answer is still 5, at asked_change_time_us it
        // is 1.
        EXPECT_EQ(asked.answer(c.reading, c.shown, asked_at + c.after_us), c.answer);
        EXPECT_EQ(asked.asked().has_value(), c.still_asked);
    }
}

TEST(AskedChange, once_done_the_reading_is_answered_even_when_it_changes_again) {
    AskedChange<int> asked;
    EXPECT_EQ(asked.answer(3, true, asked_at), 3); // nothing asked
    asked.ask(5, asked_at);
    EXPECT_EQ(asked.answer(5, true, asked_at + 1), 5);
    // The window manager moved it on afterwards: its reading stands.
    EXPECT_EQ(asked.answer(7, true, asked_at + 2), 7);
}

TEST(AskedChange, a_hidden_windows_change_gets_its_whole_time_again_when_it_is_shown) {
    AskedChange<int> asked;
    asked.ask(5, asked_at);
    const std::int64_t shown_at = asked_at + 10 * asked_change_time_us;
    // restart moves only the start time; the value 5 stays asked.
    asked.restart(shown_at);
    EXPECT_EQ(asked.answer(1, true, shown_at + asked_change_time_us - 1), 5);
    EXPECT_EQ(asked.answer(1, true, shown_at + asked_change_time_us), 1);
    // A later value asked replaces the earlier one.
    asked.ask(6, shown_at);
    asked.ask(8, shown_at);
    EXPECT_EQ(asked.answer(6, true, shown_at), 8);
}

} // namespace
