/*
 * Checks which windows EventBus delivers an event to, and what each delivery contains. Tests
 * register listeners by window, event name, optional source filter and handler number, emit an
 * event, then read what the fake platform recorded. The fixture's delivered() parses those
 * records, and message() builds the JSON expected for one of them. Name checks, removal of
 * listeners and the query for a window's own listeners are tested around this path.
 */
#include "core/event_bus.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ws;
using namespace ws::core;
using nlohmann::json;

class EventBusTest : public ::testing::Test {
protected:
    // Deliveries as (window, parsed message), in order.
    std::vector<std::pair<std::string, json>> delivered() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& d : platform.deliveries)
            out.emplace_back(d.label, json::parse(d.event_json));
        return out;
    }

    // Declared before the bus because members are built in this order and the bus is constructed
    // from it.
    test::FakePlatform platform;
    EventBus bus{platform};
};

// `id` is the handler number given to listen(), so two listeners to one event receive different
// messages. `source` is null for an event that no window sent.
json message(const char* event, json source, json payload, std::uint64_t id) {
    return {{"event", event}, {"windowLabel", source}, {"payload", payload}, {"id", id}};
}

// Letters and digits of other scripts count, as does an empty name. The four marks are `-`, `/`,
// `:` and `_`; a dot, a blank, a line break, a zero byte and broken UTF-8 are refused.
TEST(EventName, letters_of_any_script_digits_and_four_marks_only) {
    for (const char* name :
         {"RitlenPlayerInitialized", "window:destroyed", "a-b/c_d:9", "событие", "事件", "٣", ""})
        EXPECT_TRUE(valid_event_name(name)) << name;
    // The explicit length keeps the zero byte. Without it the string would end after "a", which is
    // a valid name.
    const std::string with_nul("a\0b", 3);
    // The failure text is dumped with replacement, because a plain dump throws on names that are
    // not valid UTF-8.
    for (std::string name :
         {std::string("a b"), std::string("ready!"), std::string("a.b"),
          std::string("a\nb"), std::string("\xff\xfe"), std::string("caf\xc3"), with_nul})
        EXPECT_FALSE(valid_event_name(name))
            << json(name).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The sender is also a listener and gets its own event. The listener to "other" gets nothing.
TEST_F(EventBusTest, emit_reaches_every_listening_window_with_the_senders_label) {
    ASSERT_TRUE(bus.listen("loader", "ready", std::nullopt, 1));
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 2));
    ASSERT_TRUE(bus.listen("main", "other", std::nullopt, 3));
    bus.emit("ready", {{"n", 1}}, "main");
    EXPECT_EQ(delivered(), (std::vector<std::pair<std::string, json>>{
                               {"loader", message("ready", "main", {{"n", 1}}, 1)},
                               {"main", message("ready", "main", {{"n", 1}}, 2)},
                           }));
}

TEST_F(EventBusTest, each_delivery_is_addressed_to_the_document_whose_listener_asked) {
    // Two documents of `main` one after the other with the same handler number, and the loader.
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 1, 0x1111));
    ASSERT_TRUE(bus.listen("loader", "ready", std::nullopt, 1, 0x2222));
    bus.emit("ready", nullptr, "main");
    ASSERT_EQ(platform.deliveries.size(), 2u);
    // `main` registered first and is served first, so deliveries follow the order of registration
    // and not that of the labels.
    EXPECT_EQ(platform.deliveries[0].label, "main");
    EXPECT_EQ(platform.deliveries[0].document, 0x1111u);
    EXPECT_EQ(platform.deliveries[1].document, 0x2222u);
    // The same handler registered again, by the next document, now goes to that document.
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 1, 0x3333));
    bus.emit("ready", nullptr, "main");
    // Two more deliveries, not three: registering the same window, event and handler number again
    // replaces the entry instead of adding one.
    ASSERT_EQ(platform.deliveries.size(), 4u);
    EXPECT_EQ(platform.deliveries[2].document, 0x3333u);
}

// A listener with a filter on `main` skips events from `second`. It still receives the event sent
// without a source, whose windowLabel arrives as null.
TEST_F(EventBusTest, source_filter_admits_its_window_and_events_without_one) {
    ASSERT_TRUE(bus.listen("loader", "ready", std::string("main"), 5));
    bus.emit("ready", true, "second");
    EXPECT_TRUE(platform.deliveries.empty());
    bus.emit("ready", true, "main");
    bus.emit("ready", false, std::nullopt);
    EXPECT_EQ(delivered(), (std::vector<std::pair<std::string, json>>{
                               {"loader", message("ready", "main", true, 5)},
                               {"loader", message("ready", nullptr, false, 5)},
                           }));
}

TEST_F(EventBusTest, listen_refuses_a_bad_name_and_registers_nothing) {
    Status status = bus.listen("main", "not ok", std::nullopt, 1);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.message(), invalid_event_name_message);
    EXPECT_EQ(bus.listener_count(), 0u);
}

// A handler is identified by window, event and number together. Handler 1 of `main` goes, while
// handler 1 of `loader` and handler 2 of `main` remain.
TEST_F(EventBusTest, unlisten_removes_only_that_handler) {
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 1));
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 2));
    ASSERT_TRUE(bus.listen("loader", "ready", std::nullopt, 1));
    bus.unlisten("main", "ready", 1);
    bus.unlisten("main", "other", 2); // another event's handler of the same number stays
    bus.emit("ready", nullptr, "main");
    ASSERT_EQ(platform.deliveries.size(), 2u);
    EXPECT_EQ(delivered()[0],
              (std::pair<std::string, json>("main", message("ready", "main", nullptr, 2))));
    EXPECT_EQ(delivered()[1].first, "loader");
}

// Listeners are dropped by the window they belong to, not by the one they filter on. The listener
// in `loader` that waits for `main` to be destroyed survives, and it is the one that needs this
// event.
TEST_F(EventBusTest, forget_window_drops_that_pages_listeners_only) {
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 1));
    ASSERT_TRUE(bus.listen("main", window_destroyed_event, std::nullopt, 2));
    ASSERT_TRUE(bus.listen("loader", window_destroyed_event, std::string("main"), 3));
    bus.forget_window("main");
    EXPECT_EQ(bus.listener_count(), 1u);
    bus.emit(window_destroyed_event, nullptr, "main");
    ASSERT_EQ(platform.deliveries.size(), 1u);
    EXPECT_EQ(platform.deliveries[0].label, "loader");
}

// The window must be both the listener and the source filter. A listener in `loader` without a
// filter does not count, nor does one in `main` that filters on `loader`.
TEST_F(EventBusTest, listens_to_own_needs_a_filter_on_the_owners_window) {
    ASSERT_TRUE(bus.listen("loader", close_requested_event, std::nullopt, 1));
    ASSERT_TRUE(bus.listen("main", close_requested_event, std::string("loader"), 2));
    EXPECT_FALSE(bus.listens_to_own("loader", close_requested_event));
    EXPECT_FALSE(bus.listens_to_own("main", close_requested_event));
    ASSERT_TRUE(bus.listen("loader", close_requested_event, std::string("loader"), 3));
    EXPECT_TRUE(bus.listens_to_own("loader", close_requested_event));
    EXPECT_FALSE(bus.listens_to_own("loader", window_destroyed_event));
    bus.unlisten("loader", close_requested_event, 3);
    EXPECT_FALSE(bus.listens_to_own("loader", close_requested_event));
}

TEST_F(EventBusTest, payload_with_broken_text_is_delivered_as_ascii) {
    ASSERT_TRUE(bus.listen("main", "ready", std::nullopt, 1));
    bus.emit("ready", {{"title", "Трек \xff"}}, "main");
    ASSERT_EQ(platform.deliveries.size(), 1u);
    const std::string& text = platform.deliveries[0].event_json;
    // Read as unsigned char, since a plain char may be signed and a byte above 0x7F would then be
    // negative and pass the test.
    for (unsigned char c : text)
        EXPECT_LT(c, 0x80);
    // The Cyrillic letters travel as escapes and come back unchanged after parsing, while the
    // broken byte has become U+FFFD.
    EXPECT_EQ(json::parse(text)["payload"]["title"], "Трек \xef\xbf\xbd");
}

} // namespace
