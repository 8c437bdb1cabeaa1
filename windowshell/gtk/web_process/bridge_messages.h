// The messages between the views and the bridge's web process extension.
#pragma once

#include "gtk/gobject_ptr.h"

#include <glib.h>

#include <cstddef>
#include <string_view>

namespace ws::gtk::messages {

// Page to view: a new top-level document, as (document token, document address), sent when its
// window object is made and before any of its calls. The view binds the token to the address
// of the load it committed; no call carries an address of its own.
inline constexpr const char* document_message = "document";
inline constexpr const char* document_type = "(ts)";
// Page to view: a call posted while none awaited its answer, as (document token, message
// text); the view replies with the answer's JSON text.
inline constexpr const char* call_message = "call";
inline constexpr const char* call_type = "(ts)";
// Page to view: the calls posted since the last batch, each as (document token, call id,
// message text).
inline constexpr const char* calls_message = "calls";
inline constexpr const char* calls_type = "a(tts)";
// View to page: answers, each as (document token, call id, answer JSON text).
inline constexpr const char* answers_message = "answers";
inline constexpr const char* answers_type = "a(tts)";
// View to page: one answer that carries byte strings, alone, as (document token, call id,
// answer JSON text, the byte strings in the order the text names their places). The page's
// arrays are made over the message's own memory, which so stays the one answer's.
inline constexpr const char* bytes_answer_message = "bytes-answer";
inline constexpr const char* bytes_answer_type = "(ttsaay)";
// The view's reply to a `call` message is the answer's JSON text, or, for an answer that
// carries byte strings, the text and the byte strings.
inline constexpr const char* reply_type = "s";
inline constexpr const char* bytes_reply_type = "(saay)";
// View to page: one event, as (token of the document whose listener asked for it, the event's
// JSON text). Another document of the page drops it.
inline constexpr const char* event_message = "event";
inline constexpr const char* event_type = "(ts)";
// Page to view: a console message of the page, as (token of the document shown when it came,
// level as core::ConsoleLevel, text, source address, line, messages left out before it). The
// view judges it by the document's committed address, as it judges calls.
inline constexpr const char* console_message = "console";
inline constexpr const char* console_type = "(tyssuu)";
// The web process sends at most this many console errors a minute for one page, and as many
// other messages, and counts the rest, so that a page logging in a loop cannot flood the view;
// the log's own bounds are lower.
inline constexpr unsigned console_messages_per_minute = 300;
// Whether a console message's source is of the page's own origin: the same scheme and authority,
// the text up to the first `/` after `://`. Messages from elsewhere (a frame of another site, a
// script of another host, code without a source) are bounded apart, so that they cannot use up
// the page's own share.
inline bool console_source_is_own(std::string_view page, std::string_view source) {
    const auto origin = [](std::string_view address) -> std::string_view {
        const std::size_t scheme = address.find("://");
        if (scheme == std::string_view::npos || scheme == 0)
            return {};
        return address.substr(0, address.find('/', scheme + 3));
    };
    const std::string_view own = origin(page);
    return !own.empty() && origin(source) == own;
}
// View to page: a check that the page's main thread still runs, answered with an empty reply as
// soon as it does. No parameters.
inline constexpr const char* ping_message = "ping";
// A batch leaves at once when it holds this many calls or answers, so that both sides keep
// working while the other one does, or when its texts reach this size, so that big messages
// are not held together in one.
inline constexpr std::size_t batch_calls = 16;
inline constexpr std::size_t batch_bytes = std::size_t{1} << 20;

// Calls or answers gathered for one message.
class Batch {
public:
    explicit Batch(const char* type) : m_type(type) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool empty() const { return m_builder == nullptr; }
    // Where the next entry goes.
    GVariantBuilder* builder() {
        if (!m_builder)
            m_builder.reset(g_variant_builder_new(G_VARIANT_TYPE(m_type)));
        return m_builder.get();
    }
    // Counts the entry just added, with its texts' size: true when the batch must leave now.
    bool counted(std::size_t text_bytes) {
        m_bytes += text_bytes;
        return ++m_count >= batch_calls || m_bytes >= batch_bytes;
    }
    // The entries as one floating value, or null when there are none; the batch starts anew.
    GVariant* take() {
        if (!m_builder)
            return nullptr;
        GVariant* entries = g_variant_builder_end(m_builder.get());
        clear();
        return entries;
    }
    void clear() {
        m_builder.reset();
        m_bytes = 0;
        m_count = 0;
    }

private:
    const char* m_type;
    GOwned<GVariantBuilder, g_variant_builder_unref> m_builder;
    std::size_t m_bytes = 0;
    std::size_t m_count = 0;
};

} // namespace ws::gtk::messages
