#include "gtk/gtk_responsiveness.h"

#include "core/session.h"
#include "gtk/web_process/bridge_messages.h"

namespace ws::gtk {

namespace {

// Each check wakes both processes and the engine's message threads; one every 2 s still finds a
// hung page within 5 s. The period is in whole seconds so that the main loop fires every
// window's check in one wake-up, and the checks of two views of one web process reach it
// together instead of waking it twice.
constexpr guint check_every_s = 2;
constexpr gint64 overdue_after_us =
    std::chrono::duration_cast<std::chrono::microseconds>(core::unanswered_check).count();

} // namespace

ResponsivenessWatch::ResponsivenessWatch(WebKitWebView* view,
                                         std::function<void(bool responsive)> changed)
    : m_view(view), m_changed(std::move(changed)), m_cancel(adopt(g_cancellable_new())) {
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_engine_report),
                     this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    m_timer = g_timeout_add_seconds(check_every_s, on_tick, this);
}

ResponsivenessWatch::~ResponsivenessWatch() {
    g_cancellable_cancel(m_cancel.get());
    g_source_remove(m_timer);
    if (m_view)
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
}

void ResponsivenessWatch::on_engine_report(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<ResponsivenessWatch*>(data);
    self->m_engine_responsive = webkit_web_view_get_is_web_process_responsive(view);
    self->update();
}

void ResponsivenessWatch::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason,
                                           gpointer data) {
    // The check on its way may never be answered now; the view's next process starts with a
    // clean slate, and so does the session's view of it, which the process's end cleared.
    auto* self = static_cast<ResponsivenessWatch*>(data);
    g_cancellable_cancel(self->m_cancel.get());
    self->m_cancel = adopt(g_cancellable_new());
    self->m_check_sent = 0;
    self->m_check_overdue = false;
    self->m_engine_responsive = true;
    self->m_reported = true;
    self->m_page_runs = false;
}

void ResponsivenessWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A process that is still starting (slow on a busy machine) has no page to answer with; it
    // is checked from its first document on.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<ResponsivenessWatch*>(data)->m_page_runs = true;
}

gboolean ResponsivenessWatch::on_tick(gpointer data) {
    auto* self = static_cast<ResponsivenessWatch*>(data);
    if (!self->m_view || !self->m_page_runs)
        return G_SOURCE_CONTINUE;
    if (self->m_check_sent) {
        if (g_get_monotonic_time() - self->m_check_sent >= overdue_after_us) {
            self->m_check_overdue = true;
            self->update();
        }
        return G_SOURCE_CONTINUE;
    }
    self->m_check_sent = g_get_monotonic_time();
    // The answer may already be on its way back to the main loop when the watch goes, so it
    // carries the check's own cancellable and looks at it before it looks at the watch.
    auto* check = new Check{self, retain(self->m_cancel.get())};
    webkit_web_view_send_message_to_page(self->m_view.get(),
                                         webkit_user_message_new(messages::ping_message, nullptr),
                                         self->m_cancel.get(), on_answer, check);
    return G_SOURCE_CONTINUE;
}

void ResponsivenessWatch::on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Check> check(static_cast<Check*>(data));
    g_autoptr(GError) failure = nullptr;
    g_autoptr(WebKitUserMessage) reply = webkit_web_view_send_message_to_page_finish(
        WEBKIT_WEB_VIEW(view), result, &failure);
    if (g_cancellable_is_cancelled(check->cancel.get()))
        return; // the watch is gone, or its view's process ended
    ResponsivenessWatch* self = check->watch;
    self->m_check_sent = 0;
    self->m_check_overdue = false;
    self->update();
}

void ResponsivenessWatch::update() {
    const bool responsive = m_engine_responsive && !m_check_overdue;
    if (responsive == m_reported)
        return;
    m_reported = responsive;
    m_changed(responsive);
}

} // namespace ws::gtk
