// The bridge's part inside each web process. WebKit loads it into every web process of the
// shell's web context.
//
// It gives the top-level document of every page one object, `__wsNative`, through which the
// page script posts calls and hears events; frames inside the page get no such object. Each
// document gets a random token when its window object is made, and this process announces the
// token with the document's address to the view at that moment. Every call carries the token
// and nothing else about its document: the view judges it by the address of the load it saw
// that document commit, never by an address read while a call is posted (while a document is
// being replaced, the frame's address is already the next load's). A document stops posting
// once it is being unloaded.
//
// A call posted while none is waiting for its answer leaves at once, as a message the view
// replies to, which is WebKit's quickest round trip. Calls posted while others are on their
// way are held until the running script has finished, or until a batch is full, and leave
// together as one message; the view answers those in batches the same way. A page that calls
// one call at a time waits for nothing, and one with many calls in flight pays for one message
// each way per batch instead of one per call.
#include "gtk/gobject_ptr.h"
#include "gtk/web_process/bridge_messages.h"

#include "gtk/web_process/extension_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

using namespace ws::gtk::messages;
using ws::gtk::GPtr;
using ws::gtk::retain;
using ws::gtk::WeakRef;

constexpr const char* native_name = "__wsNative";

// The most message text a page may have on its way to the view, and waiting for answers, at
// once: what the view's process holds for it is bounded by this, however fast the page posts.
// A call beyond it is refused here, at once, unless it is the only one.
constexpr std::size_t max_bytes_awaiting = std::size_t{64} << 20;
constexpr const char* too_many_bytes_answer =
    R"({"ok":false,"error":"too many calls in flight: their messages would exceed 64 MiB; )"
    R"(wait for earlier answers"})";

// What the extension keeps per page: the current document's token, listener and calls awaiting
// their answers, and the calls posted but not yet sent.
struct PageState {
    WebKitWebPage* page; // owns this state
    std::uint64_t document = 0;
    bool unloading = false; // the current document has had its `pagehide` or `unload`
    GPtr<JSCValue> listener;
    std::uint64_t next_call = 0;
    struct Awaiting {
        GPtr<JSCValue> callback;
        std::size_t bytes;
    };
    std::unordered_map<std::uint64_t, Awaiting> awaiting;
    std::size_t bytes_awaiting = 0;
    Batch outgoing{calls_type};
    guint flush_source = 0;
    // Console messages sent in the current minute, errors and the rest, from the page's own
    // origin and from elsewhere, and those left out past the bound.
    gint64 console_minute_start = 0;
    unsigned console_sent[2][2] = {};
    std::uint32_t console_left_out = 0;

    explicit PageState(WebKitWebPage* p) : page(p) {}
    ~PageState() {
        if (flush_source)
            g_source_remove(flush_source);
        forget_document();
    }
    PageState(const PageState&) = delete;
    PageState& operator=(const PageState&) = delete;

    void forget_document() {
        listener.reset();
        awaiting.clear();
        bytes_awaiting = 0;
        outgoing.clear();
    }

    // A new document in the top-level frame: whatever the old one set up is gone with it. Its
    // token is random, so that answers meant for a document of another web process that showed
    // this page before can never be taken for this one's.
    void new_document() {
        forget_document();
        unloading = false;
        do
            document = (std::uint64_t{g_random_int()} << 32) | g_random_int();
        while (document == 0);
    }

    void flush() {
        if (flush_source)
            g_source_remove(flush_source);
        flush_source = 0;
        GVariant* calls = outgoing.take();
        if (!calls)
            return;
        // Floating, and taken by the send.
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(calls_message, calls),
                                             nullptr, nullptr, nullptr);
    }

    void send_alone(std::uint64_t id, const char* text);
    void refuse_later(JSCValue* callback);

    void queue(const char* text, JSCValue* callback) {
        const std::size_t bytes = std::strlen(text);
        if (!awaiting.empty() && bytes > max_bytes_awaiting - std::min(bytes_awaiting, max_bytes_awaiting)) {
            refuse_later(callback);
            return;
        }
        const bool alone = awaiting.empty() && outgoing.empty();
        const std::uint64_t id = ++next_call;
        awaiting.emplace(id, Awaiting{retain(callback), bytes});
        bytes_awaiting += bytes;
        if (alone) {
            send_alone(id, text);
            return;
        }
        g_variant_builder_add(outgoing.builder(), "(tts)", document, id, text);
        const bool full = outgoing.counted(bytes);
        if (full) {
            flush();
            return;
        }
        if (!flush_source) {
            flush_source = g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* state = static_cast<PageState*>(data);
                    state->flush_source = 0;
                    state->flush();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
        }
    }
};

PageState& state_of(WebKitWebPage* page);
void call_with_text(JSCValue* function, const char* text);

// A call sent alone, awaiting its reply: (document token, call id).
using Call = std::pair<std::uint64_t, std::uint64_t>;

// Hands one answer to the call that awaits it, if its document is still the current one, with
// its byte strings (an `aay`, or null for none).
void take_answer(PageState& state, std::uint64_t document, std::uint64_t id, const char* text,
                 GVariant* bytes = nullptr);

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* page = WEBKIT_WEB_PAGE(source);
    std::unique_ptr<const Call> call(static_cast<const Call*>(data));
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_page_send_message_to_view_finish(page, result, nullptr);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    // No reply at all means the view is gone; the page goes with it.
    if (!parameters)
        return;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE(reply_type))) {
        take_answer(state_of(page), call->first, call->second,
                    g_variant_get_string(parameters, nullptr));
    } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE(bytes_reply_type))) {
        const char* text = nullptr;
        g_autoptr(GVariant) bytes = nullptr;
        g_variant_get(parameters, "(&s@aay)", &text, &bytes);
        take_answer(state_of(page), call->first, call->second, text, bytes);
    }
}

void PageState::send_alone(std::uint64_t id, const char* text) {
    GVariant* call = g_variant_new(call_type, document, text);
    // Floating, and taken by the send.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(call_message, call), nullptr,
                                         on_reply, new Call(document, id));
}

// The refusal reaches the page as every answer does, from the main loop and not inside its own
// call, and only while the document that asked is still the page's.
void PageState::refuse_later(JSCValue* callback) {
    struct Refusal {
        WeakRef<WebKitWebPage> page;
        std::uint64_t document;
        GPtr<JSCValue> callback;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* refusal = static_cast<Refusal*>(data);
            GPtr<WebKitWebPage> page = refusal->page.get();
            if (page && state_of(page.get()).document == refusal->document)
                call_with_text(refusal->callback.get(), too_many_bytes_answer);
            return G_SOURCE_REMOVE;
        },
        new Refusal{WeakRef<WebKitWebPage>(page), document, retain(callback)},
        [](gpointer data) { delete static_cast<Refusal*>(data); });
}

PageState& state_of(WebKitWebPage* page) {
    static const char* key = "ws-bridge-state";
    auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key));
    if (!state) {
        state = new PageState(page);
        g_object_set_data_full(G_OBJECT(page), key, state,
                               [](gpointer data) { delete static_cast<PageState*>(data); });
    }
    return *state;
}

// The document a native function was made for. The function may outlive its page and frame
// (a script can keep it), so both are held weakly.
struct Binding {
    WeakRef<WebKitWebPage> page;
    WeakRef<WebKitFrame> frame;
    std::uint64_t document;

    Binding(WebKitWebPage* p, WebKitFrame* f, std::uint64_t d) : page(p), frame(f), document(d) {}
};

// The address of the frame's document as the document itself has it: WebKit keeps the user
// information of the address the frame was sent to, while the document's own address (and so
// the page's `location`) has it taken out.
std::string document_address(const char* frame_uri) {
    std::string address = frame_uri ? frame_uri : "";
    const auto authority = address.find("://");
    if (authority == std::string::npos)
        return address;
    const auto start = authority + 3;
    const auto end = address.find_first_of("/?#", start);
    const auto at = address.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= start)
        address.erase(start, at + 1 - start);
    return address;
}

void throw_type_error(const char* message) {
    if (JSCContext* context = jsc_context_get_current())
        jsc_context_throw_with_name(context, "TypeError", message);
}

// Calls a page function with one text. What the function throws stays with the page: it is
// not kept as the context's pending exception.
void call_with_text(JSCValue* function, const char* text) {
    g_autoptr(JSCValue) returned =
        jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE);
    jsc_context_clear_exception(jsc_value_get_context(function));
}

// The page's arrays of an answer's byte strings, each a Uint8Array of its own. The script engine
// keeps every array's memory in a reserved region of its own and ends the process when it is
// handed memory from outside, so each string is copied once, from the message into its array;
// the message goes as soon as the answer has been handed over.
JSCValue* byte_arrays(JSCContext* context, GVariant* strings) {
    const gsize count = g_variant_n_children(strings);
    g_autoptr(GPtrArray) arrays = g_ptr_array_new_with_free_func(g_object_unref);
    for (gsize i = 0; i < count; ++i) {
        g_autoptr(GVariant) string = g_variant_get_child_value(strings, i);
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(string, &size, 1);
        JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
        if (size > 0)
            std::memcpy(jsc_value_typed_array_get_data(array, nullptr), data, size);
        g_ptr_array_add(arrays, array);
    }
    return jsc_value_new_array_from_garray(context, arrays);
}

// Calls a page's answer function with the answer's text and, when it carries byte strings, an
// array of them.
void call_with_answer(JSCValue* function, const char* text, GVariant* bytes) {
    if (!bytes)
        return call_with_text(function, text);
    JSCContext* context = jsc_value_get_context(function);
    g_autoptr(JSCValue) arrays = byte_arrays(context, bytes);
    g_autoptr(JSCValue) returned = jsc_value_function_call(function, G_TYPE_STRING, text,
                                                           JSC_TYPE_VALUE, arrays, G_TYPE_NONE);
    jsc_context_clear_exception(context);
}

// __wsNative.post(text, callback): sends one call; the callback gets the answer's JSON text.
void native_post(GPtrArray* arguments, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (arguments->len < 2 || !jsc_value_is_string(static_cast<JSCValue*>(arguments->pdata[0])) ||
        !jsc_value_is_function(static_cast<JSCValue*>(arguments->pdata[1]))) {
        throw_type_error("post needs a message text and a function for its answer");
        return;
    }
    GPtr<WebKitWebPage> page = binding->page.get();
    GPtr<WebKitFrame> frame = binding->frame.get();
    if (!page || !frame || state_of(page.get()).document != binding->document) {
        // A document that is no longer shown, or whose page is gone, has nobody to talk to.
        throw_type_error("this document is no longer shown");
        return;
    }
    if (state_of(page.get()).unloading) {
        // Its replacement may already be on its way; the document gets no say from here on.
        throw_type_error("this document is being unloaded");
        return;
    }
    g_autofree char* text = jsc_value_to_string(static_cast<JSCValue*>(arguments->pdata[0]));
    if (!g_utf8_validate(text, -1, nullptr)) {
        throw_type_error("the message is not valid UTF-8");
        return;
    }
    state_of(page.get()).queue(text, static_cast<JSCValue*>(arguments->pdata[1]));
}

// __wsNative.listen(function): the function hears every event sent to this document, one JSON
// text each. A later call replaces the earlier listener.
void native_listen(GPtrArray* arguments, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (arguments->len < 1 || !jsc_value_is_function(static_cast<JSCValue*>(arguments->pdata[0]))) {
        throw_type_error("listen needs a function");
        return;
    }
    GPtr<WebKitWebPage> page = binding->page.get();
    if (!page)
        return;
    PageState& state = state_of(page.get());
    if (state.document == binding->document)
        state.listener = retain(static_cast<JSCValue*>(arguments->pdata[0]));
}

// Runs first for the document's `pagehide` and `unload`: it was added before any script of the
// document ran, so no page listener comes before it.
void native_unloading(GPtrArray*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    GPtr<WebKitWebPage> page = binding->page.get();
    if (!page)
        return;
    PageState& state = state_of(page.get());
    if (state.document == binding->document)
        state.unloading = true;
}

JSCValue* new_native_function(JSCContext* context, const char* name, GCallback callback,
                              WebKitWebPage* page, WebKitFrame* frame, std::uint64_t document) {
    return jsc_value_new_function_variadic(
        context, name, callback, new Binding(page, frame, document),
        [](gpointer data) { delete static_cast<Binding*>(data); }, G_TYPE_NONE);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame))
        return;
    PageState& state = state_of(page);
    state.new_document();
    // The announcement leaves before anything the document's scripts can post.
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(document_message,
                                g_variant_new(document_type, state.document,
                                              document_address(webkit_frame_get_uri(frame))
                                                  .c_str())),
        nullptr, nullptr, nullptr);

    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    g_autoptr(JSCValue) native = jsc_value_new_object(context, nullptr, nullptr);
    g_autoptr(JSCValue) post =
        new_native_function(context, "post", G_CALLBACK(native_post), page, frame, state.document);
    g_autoptr(JSCValue) listen = new_native_function(context, "listen", G_CALLBACK(native_listen),
                                                     page, frame, state.document);
    const auto fixed = static_cast<JSCValuePropertyFlags>(0); // neither writable nor configurable
    jsc_value_object_define_property_data(native, "post", fixed, post);
    jsc_value_object_define_property_data(native, "listen", fixed, listen);
    g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, native_name, fixed, native);
    g_autoptr(JSCValue) unloading = new_native_function(
        context, "unloading", G_CALLBACK(native_unloading), page, frame, state.document);
    for (const char* event : {"pagehide", "unload"}) {
        g_autoptr(JSCValue) added = jsc_value_object_invoke_method(
            global, "addEventListener", G_TYPE_STRING, event, JSC_TYPE_VALUE, unloading,
            G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE);
    }
    jsc_context_clear_exception(context);
}

void take_answer(PageState& state, std::uint64_t document, std::uint64_t id, const char* text,
                 GVariant* bytes) {
    // Answers for a document that has been replaced, or for calls never made, are dropped.
    if (document != state.document)
        return;
    auto it = state.awaiting.find(id);
    if (it == state.awaiting.end())
        return;
    // Out of the table before it runs: the callback may post the next call.
    GPtr<JSCValue> callback = std::move(it->second.callback);
    state.bytes_awaiting -= it->second.bytes;
    state.awaiting.erase(it);
    call_with_answer(callback.get(), text, bytes);
}

void take_answers(PageState& state, GVariant* answers) {
    GVariantIter iter;
    g_variant_iter_init(&iter, answers);
    guint64 document = 0;
    guint64 id = 0;
    const char* text = nullptr;
    while (g_variant_iter_next(&iter, "(tt&s)", &document, &id, &text))
        take_answer(state, document, id, text);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, ping_message) == 0) {
        webkit_user_message_send_reply(message, webkit_user_message_new(ping_message, nullptr));
        return TRUE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters)
        return FALSE;
    PageState& state = state_of(page);
    if (g_strcmp0(name, answers_message) == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(answers_type))) {
        take_answers(state, parameters);
        return TRUE;
    }
    if (g_strcmp0(name, bytes_answer_message) == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(bytes_answer_type))) {
        guint64 document = 0;
        guint64 id = 0;
        const char* text = nullptr;
        g_autoptr(GVariant) bytes = nullptr;
        g_variant_get(parameters, "(tt&s@aay)", &document, &id, &text, &bytes);
        take_answer(state, document, id, text, bytes);
        return TRUE;
    }
    if (g_strcmp0(name, event_message) == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(event_type))) {
        guint64 document = 0;
        const char* text = nullptr;
        g_variant_get(parameters, "(t&s)", &document, &text);
        // An event for a document that has been replaced is not the new one's to hear. The
        // listener is held while it runs: it may name another in its place.
        if (state.listener && document == state.document) {
            GPtr<JSCValue> listener = retain(state.listener.get());
            call_with_text(listener.get(), text);
        }
        return TRUE;
    }
    return FALSE;
}

// The levels of core::ConsoleLevel, the view's names for them.
guint8 console_level(WebKitConsoleMessageLevel level) {
    switch (level) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG:
        return 0;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO:
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG:
        return 1;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING:
        return 2;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR:
        return 3;
    }
    return 1;
}

// The engine tells the page of every console message, its uncaught exceptions and rejected
// promises among them. Each goes to the view with the token of the document shown, which the
// view judges as it judges that document's calls.
void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
    // The view cuts texts far shorter; this only keeps a huge one from crossing at all.
    constexpr gssize longest_text = 4096;
    PageState& state = state_of(page);
    if (state.document == 0)
        return;
    const gint64 now = g_get_monotonic_time();
    if (now - state.console_minute_start >= gint64{60} * G_USEC_PER_SEC) {
        state.console_minute_start = now;
        for (auto& sent : state.console_sent)
            sent[0] = sent[1] = 0;
    }
    const guint8 level = console_level(webkit_console_message_get_level(message));
    const char* text = webkit_console_message_get_text(message);
    const char* source = webkit_console_message_get_source_id(message);
    const char* page_address = webkit_web_page_get_uri(page);
    // Chatter does not use up the errors' share, nor errors the chatter's, nor a frame of
    // another site the page's.
    const bool own =
        console_source_is_own(page_address ? page_address : "", source ? source : "");
    unsigned& sent = state.console_sent[own ? 0 : 1][level == 3 ? 0 : 1];
    if (sent >= console_messages_per_minute) {
        ++state.console_left_out;
        return;
    }
    ++sent;
    std::string cut = text ? text : "";
    if (cut.size() > static_cast<std::size_t>(longest_text))
        cut.resize(static_cast<std::size_t>(longest_text));
    // GVariant strings must be UTF-8; a cut may have split a character.
    g_autofree char* valid_text = g_utf8_make_valid(cut.c_str(), -1);
    g_autofree char* valid_source = g_utf8_make_valid(source ? source : "", -1);
    GVariant* parameters =
        g_variant_new(console_type, state.document, level, valid_text, valid_source,
                      webkit_console_message_get_line(message), state.console_left_out);
    state.console_left_out = 0;
    // Floating, and taken by the send.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(console_message, parameters),
                                         nullptr, nullptr, nullptr);
}

void on_page_created(GObject*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

} // namespace

void ws::gtk::web_process::start_bridge(GObject* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
