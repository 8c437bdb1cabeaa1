#include "gtk/gtk_transport.h"

#include "gtk/shell_services.h"

namespace ws::gtk {

AnswerOutbox::AnswerOutbox(WebKitWebView* view) : m_view(view) {}

AnswerOutbox::~AnswerOutbox() = default;

namespace {

// A string value over the text itself: the text is the value's, and goes with it.
GVariant* string_value(std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->c_str(), owned->size() + 1,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    // Answer texts are JSON written by the session: valid UTF-8, with no NUL but the last.
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    return value;
}

// An array of byte strings over the buffers themselves: each is its value's, and goes with it.
// Sending the message lays it out once as one block; the buffers are not copied before that.
GVariant* byte_strings_value(std::vector<AnswerBytes> strings) {
    std::vector<GVariant*> items;
    items.reserve(strings.size());
    for (AnswerBytes& string : strings) {
        auto* owned = new AnswerBytes(std::move(string));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(),
            [](gpointer data) { delete static_cast<AnswerBytes*>(data); }, owned);
        items.push_back(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
        g_bytes_unref(bytes);
    }
    return g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, items.data(), items.size());
}

// The reply to a call sent alone.
GVariant* reply_value(core::Session::PageAnswer answer) {
    if (answer.bytes.empty())
        return string_value(std::move(answer.text));
    GVariant* fields[] = {string_value(std::move(answer.text)),
                          byte_strings_value(std::move(answer.bytes))};
    return g_variant_new_tuple(fields, 2);
}

} // namespace

void AnswerOutbox::add(std::uint64_t document, std::uint64_t call,
                       core::Session::PageAnswer answer) {
    if (!answer.bytes.empty()) {
        // Alone, after those before it: the page's arrays hold their message's memory for as
        // long as the page keeps them, and no other answer's text is kept with it.
        flush();
        const GPtr<WebKitWebView> view = m_view.get();
        if (!view)
            return;
        GVariant* fields[] = {g_variant_new_uint64(document), g_variant_new_uint64(call),
                              string_value(std::move(answer.text)),
                              byte_strings_value(std::move(answer.bytes))};
        // Floating, and taken by the send.
        webkit_web_view_send_message_to_page(
            view.get(),
            webkit_user_message_new(messages::bytes_answer_message, g_variant_new_tuple(fields, 4)),
            nullptr, nullptr, nullptr);
        return;
    }
    std::string& text = answer.text;
    if (text.size() >= messages::batch_bytes) {
        flush();
        const GPtr<WebKitWebView> view = m_view.get();
        if (!view)
            return;
        GVariant* fields[] = {g_variant_new_uint64(document), g_variant_new_uint64(call),
                              string_value(std::move(text))};
        GVariant* entry = g_variant_new_tuple(fields, 3);
        GVariant* answers = g_variant_new_array(nullptr, &entry, 1);
        // Floating, and taken by the send.
        webkit_web_view_send_message_to_page(
            view.get(), webkit_user_message_new(messages::answers_message, answers), nullptr,
            nullptr, nullptr);
        return;
    }
    g_variant_builder_add(m_pending.builder(), "(tts)", document, call, text.c_str());
    if (m_pending.counted(text.size())) {
        flush();
        return;
    }
    if (m_holds > 0 || m_flush_queued)
        return;
    m_flush_queued = true;
    // Answers that the transfer thread made are handed to the main loop in one task: they leave
    // together as it ends, rather than from an idle of their own one loop iteration later. The
    // queued flush holds the outbox, so it never outlives what it sends from.
    if (MainLoopClock::after_posted_task([self = shared_from_this()] {
            self->m_flush_queued = false;
            self->flush();
        }))
        return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<std::shared_ptr<AnswerOutbox>*>(data);
            self->m_flush_queued = false;
            self->flush();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<AnswerOutbox>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<AnswerOutbox>*>(data); });
}

void AnswerOutbox::release() {
    if (--m_holds == 0)
        flush();
}

void AnswerOutbox::flush() {
    GVariant* answers = m_pending.take();
    if (!answers)
        return;
    const GPtr<WebKitWebView> view = m_view.get();
    if (!view) {
        // The window is gone, and its page with it.
        g_autoptr(GVariant) dropped = g_variant_ref_sink(answers);
        return;
    }
    // Floating, and taken by the send.
    webkit_web_view_send_message_to_page(
        view.get(), webkit_user_message_new(messages::answers_message, answers), nullptr, nullptr,
        nullptr);
}

namespace {

// The parameters of a message from our extension, when they have the shape its name promises;
// only our extension sends these, and one of another shape has nobody to answer to.
GVariant* parameters_of(WebKitUserMessage* message, const char* type) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)))
        return nullptr;
    return parameters;
}

} // namespace

PageTransport::PageTransport(core::Session& session, std::string label, WebKitWebView* view)
    : m_session(session), m_label(std::move(label)), m_view(view),
      m_answers(std::make_shared<AnswerOutbox>(view)) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), this);
}

PageTransport::~PageTransport() {
    if (m_view)
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
}

gboolean PageTransport::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<PageTransport*>(data);
    core::Session& session = self->m_session;
    const std::string& label = self->m_label;
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, messages::document_message) == 0) {
        if (GVariant* document = parameters_of(message, messages::document_type)) {
            guint64 token = 0;
            const char* address = nullptr;
            g_variant_get(document, "(t&s)", &token, &address);
            session.document_announced(label, token, address);
        }
        return TRUE;
    }
    if (g_strcmp0(name, messages::console_message) == 0) {
        if (GVariant* console = parameters_of(message, messages::console_type)) {
            guint64 token = 0;
            guint8 level = 0;
            const char* text = nullptr;
            const char* source = nullptr;
            guint32 line = 0;
            guint32 left_out = 0;
            g_variant_get(console, "(ty&s&suu)", &token, &level, &text, &source, &line, &left_out);
            // A level the view does not know is no error of the page's.
            core::ConsoleMessage entry{level <= 3 ? static_cast<core::ConsoleLevel>(level)
                                                  : core::ConsoleLevel::log,
                                       text, source, line, left_out};
            session.page_console(label, token, entry);
        }
        return TRUE;
    }
    if (g_strcmp0(name, messages::call_message) == 0) {
        GVariant* call = parameters_of(message, messages::call_type);
        if (!call)
            return TRUE;
        guint64 document = 0;
        const char* text = nullptr;
        g_variant_get(call, "(t&s)", &document, &text);
        // The reply is the answer. The message is kept until it has gone, and let go on the
        // main thread: every call is answered exactly once, there. It is let go by hand in the
        // route rather than by an owner the route's copies share, since the last copy may go on
        // a transfer thread.
        auto* held = WEBKIT_USER_MESSAGE(g_object_ref(message));
        session.page_message(label, document, text, [held](core::Session::PageAnswer answer) {
            // Floating, and taken by the reply.
            webkit_user_message_send_reply(
                held, webkit_user_message_new(messages::call_message,
                                              reply_value(std::move(answer))));
            g_object_unref(held);
        });
        return TRUE;
    }
    if (g_strcmp0(name, messages::calls_message) != 0)
        return FALSE;
    GVariant* calls = parameters_of(message, messages::calls_type);
    if (!calls)
        return TRUE;
    GVariantIter iter;
    g_variant_iter_init(&iter, calls);
    guint64 document = 0;
    guint64 call = 0;
    const char* text = nullptr;
    // The batch's answers made on the spot leave together once it has been handled. The answers
    // hold the outbox, which so outlives a window that one of the calls closes.
    const std::shared_ptr<AnswerOutbox> outbox = self->m_answers;
    outbox->hold();
    session.hold_calls();
    while (g_variant_iter_next(&iter, "(tt&s)", &document, &call, &text)) {
        session.page_message(label, document, text,
                             [outbox, document, call](core::Session::PageAnswer answer) {
                                 outbox->add(document, call, std::move(answer));
                             });
    }
    session.release_calls();
    outbox->release();
    return TRUE;
}

void PageTransport::send_event(std::uint64_t document, const std::string& event_json) {
    if (!m_view)
        return;
    // The message is floating; sending it takes it.
    webkit_web_view_send_message_to_page(
        m_view.get(),
        webkit_user_message_new(messages::event_message,
                                g_variant_new(messages::event_type, document, event_json.c_str())),
        nullptr, nullptr, nullptr);
}

} // namespace ws::gtk
