// The view's side of the bridge's transport: calls from the web process in, answers and events out.
#pragma once

#include "core/session.h"
#include "gtk/gobject_ptr.h"
#include "gtk/web_process/bridge_messages.h"
#include "gtk/engine_api.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ws::gtk {

// Answers on their way to one view's page, made on the main thread. Answers made while a batch
// of calls is being handled leave when it has been, or when a batch of answers is full; others
// leave together once the work already queued on the main loop is done. A page with many calls
// in flight so gets one message per batch of answers.
class AnswerOutbox : public std::enable_shared_from_this<AnswerOutbox> {
public:
    explicit AnswerOutbox(WebKitWebView* view);
    ~AnswerOutbox();
    AnswerOutbox(const AnswerOutbox&) = delete;
    AnswerOutbox& operator=(const AnswerOutbox&) = delete;

    // Main thread only.
    // A text of a batch's size or more, or an answer with byte strings, leaves at once on its
    // own, after those before it, and is handed to the message as it is, not copied.
    void add(std::uint64_t document, std::uint64_t call, core::Session::PageAnswer answer);
    // Answers added from here until release() wait for it, or for a full batch.
    void hold() { ++m_holds; }
    void release();

private:
    void flush();

    WeakRef<WebKitWebView> m_view;
    messages::Batch m_pending{messages::answers_type};
    int m_holds = 0;
    bool m_flush_queued = false;
};

// The bridge between one window's view and the session: the messages of the view's web process
// (a document's announcement, one call, a batch of calls) go to the session, and answers and
// events go back to the page. Made with the view.
class PageTransport {
public:
    PageTransport(core::Session& session, std::string label, WebKitWebView* view);
    // Leaves the view: a view that outlives its transport (one being replaced) sends nothing on.
    ~PageTransport();
    PageTransport(const PageTransport&) = delete;
    PageTransport& operator=(const PageTransport&) = delete;

    // Sends one event to the page's document `document`; any other document drops it.
    void send_event(std::uint64_t document, const std::string& event_json);

private:
    // False when the message is not the bridge's, so that the engine may handle it.
    static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

    core::Session& m_session;
    std::string m_label;
    WeakPointer<WebKitWebView> m_view;
    std::shared_ptr<AnswerOutbox> m_answers;
};

} // namespace ws::gtk
