// The bridge's part inside each web process. WebKit loads it into every web process of the
// shell's web context.
//
// It gives the top-level document of every page one object, `__wsNative`, through which the
// page script posts calls and hears events. Posting happens natively in this process, so the
// address that goes with each call is the one this process holds for the top-level frame, not
// one that any script has said; frames inside the page get no such object.
#include <webkit2/webkit-web-extension.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

constexpr const char* call_message = "call";
constexpr const char* event_message = "event";
constexpr const char* native_name = "__wsNative";

// What the extension keeps per page: the listener of the current document, and a count of the
// documents the page has had, so that answers meant for a document that is gone are dropped.
struct PageState {
    JSCValue* listener = nullptr;
    std::uint64_t document = 0;

    ~PageState() {
        if (listener)
            g_object_unref(listener);
    }
};

PageState& state_of(WebKitWebPage* page) {
    static const char* key = "ws-bridge-state";
    auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key));
    if (!state) {
        state = new PageState;
        g_object_set_data_full(G_OBJECT(page), key, state,
                               [](gpointer data) { delete static_cast<PageState*>(data); });
    }
    return *state;
}

std::string rejection(const std::string& message) {
    return nlohmann::json{{"ok", false}, {"error", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The document a native function was made for. The function may outlive its page and frame
// (a script can keep it), so both are held weakly.
struct Binding {
    GWeakRef page;
    GWeakRef frame;
    std::uint64_t document;

    Binding(WebKitWebPage* p, WebKitFrame* f, std::uint64_t d) : document(d) {
        g_weak_ref_init(&page, p);
        g_weak_ref_init(&frame, f);
    }
    ~Binding() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

struct PendingCall {
    JSCValue* callback;
    std::uint64_t document;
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
    if (JSCValue* returned = jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE))
        g_object_unref(returned);
    jsc_context_clear_exception(jsc_value_get_context(function));
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    auto* page = WEBKIT_WEB_PAGE(source);
    GError* failure = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, &failure);
    std::string text;
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        text = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                   ? g_variant_get_string(parameters, nullptr)
                   : rejection("invalid answer from the native side");
        g_object_unref(reply);
    } else {
        text = rejection(std::string("the call was not answered: ") +
                         (failure ? failure->message : "unknown failure"));
        g_clear_error(&failure);
    }
    // The document that made the call may have been replaced while it was on its way.
    if (state_of(page).document == call->document)
        call_with_text(call->callback, text.c_str());
    g_object_unref(call->callback);
    delete call;
}

// __wsNative.post(text, callback): sends one call; the callback gets the answer's JSON text.
void native_post(GPtrArray* arguments, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (arguments->len < 2 || !jsc_value_is_string(static_cast<JSCValue*>(arguments->pdata[0])) ||
        !jsc_value_is_function(static_cast<JSCValue*>(arguments->pdata[1]))) {
        throw_type_error("post needs a message text and a function for its answer");
        return;
    }
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
    if (!page || !frame || state_of(page).document != binding->document) {
        // A document that is no longer shown, or whose page is gone, has nobody to talk to.
        if (page)
            g_object_unref(page);
        if (frame)
            g_object_unref(frame);
        throw_type_error("this document is no longer shown");
        return;
    }
    char* text = jsc_value_to_string(static_cast<JSCValue*>(arguments->pdata[0]));
    if (!g_utf8_validate(text, -1, nullptr)) {
        g_free(text);
        g_object_unref(frame);
        g_object_unref(page);
        throw_type_error("the message is not valid UTF-8");
        return;
    }
    const std::string address = document_address(webkit_frame_get_uri(frame));
    GVariant* parameters = g_variant_new("(ss)", address.c_str(), text);
    g_free(text);
    auto* call = new PendingCall{
        static_cast<JSCValue*>(g_object_ref(arguments->pdata[1])), binding->document};
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(call_message, parameters),
                                         nullptr, on_answer, call);
    g_object_unref(frame);
    g_object_unref(page);
}

// __wsNative.listen(function): the function hears every event sent to this document, one JSON
// text each. A later call replaces the earlier listener.
void native_listen(GPtrArray* arguments, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (arguments->len < 1 || !jsc_value_is_function(static_cast<JSCValue*>(arguments->pdata[0]))) {
        throw_type_error("listen needs a function");
        return;
    }
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    if (!page)
        return;
    PageState& state = state_of(page);
    if (state.document == binding->document) {
        if (state.listener)
            g_object_unref(state.listener);
        state.listener = static_cast<JSCValue*>(g_object_ref(arguments->pdata[0]));
    }
    g_object_unref(page);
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
    // A new document in the top-level frame: whatever the old one set up is gone with it.
    PageState& state = state_of(page);
    ++state.document;
    if (state.listener) {
        g_object_unref(state.listener);
        state.listener = nullptr;
    }

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* native = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* post = new_native_function(context, "post", G_CALLBACK(native_post), page, frame,
                                         state.document);
    JSCValue* listen = new_native_function(context, "listen", G_CALLBACK(native_listen), page,
                                           frame, state.document);
    const auto fixed = static_cast<JSCValuePropertyFlags>(0); // neither writable nor configurable
    jsc_value_object_define_property_data(native, "post", fixed, post);
    jsc_value_object_define_property_data(native, "listen", fixed, listen);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, native_name, fixed, native);
    g_object_unref(global);
    g_object_unref(listen);
    g_object_unref(post);
    g_object_unref(native);
    g_object_unref(context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), event_message) != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    PageState& state = state_of(page);
    if (state.listener && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        call_with_text(state.listener, g_variant_get_string(parameters, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
