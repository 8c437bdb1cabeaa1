// Whether a view's web process still runs its pages, as the engine sees it and as a check of our
// own finds it.
#pragma once

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace ws::gtk {

// Follows one view: the engine's own report, which it makes only while it waits on the web
// process for something (input, a load), and a check sent to the bridge's extension every 2 s
// from the first document of each process on, which the page's main thread answers as soon as
// it runs. Either one unanswered makes the process unresponsive; `changed` hears each change,
// on the main loop.
class ResponsivenessWatch {
public:
    ResponsivenessWatch(WebKitWebView* view, std::function<void(bool responsive)> changed);
    ~ResponsivenessWatch();
    ResponsivenessWatch(const ResponsivenessWatch&) = delete;
    ResponsivenessWatch& operator=(const ResponsivenessWatch&) = delete;

private:
    static void on_engine_report(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_tick(gpointer self);
    // One check on its way, with the cancellable it was sent with.
    struct Check {
        ResponsivenessWatch* watch;
        GPtr<GCancellable> cancel;
    };
    static void on_answer(GObject* view, GAsyncResult* result, gpointer check);
    void update();

    WeakPointer<WebKitWebView> m_view;
    std::function<void(bool)> m_changed;
    GPtr<GCancellable> m_cancel;
    guint m_timer = 0;
    gint64 m_check_sent = 0; // monotonic time of the check awaiting its answer, 0 for none
    bool m_engine_responsive = true;
    bool m_check_overdue = false;
    bool m_reported = true;   // what `changed` heard last
    bool m_page_runs = false; // the view's process has committed a document
};

} // namespace ws::gtk
