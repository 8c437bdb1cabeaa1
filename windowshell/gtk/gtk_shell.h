// The WebKitGTK backend: the application, its windows and the bridge's transport.
#pragma once

#include "core/access_gate.h"
#include "core/bridge_router.h"
#include "core/document_registry.h"
#include "core/event_bus.h"
#include "core/module_dispatch.h"
#include "core/platform.h"
#include "core/task_pool.h"
#include "gtk/gtk_diagnostics.h"
#include "gtk/engine_guards.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_media.h"
#include "gtk/gtk_single_instance.h"
#include "gtk/web_process/bridge_messages.h"
#include "windowshell/builder.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ws::gtk {

inline constexpr const char* asset_scheme = "wsasset";
inline constexpr const char* asset_origin = "wsasset://localhost";
inline constexpr const char* asset_host = "localhost"; // the asset origin's host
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
    void add(std::uint64_t document, std::uint64_t call, const std::string& text);
    // Answers added from here until release() wait for it, or for a full batch.
    void hold() { ++m_holds; }
    void release();

private:
    void flush();

    GWeakRef m_view;
    messages::Batch m_pending{messages::answers_type};
    int m_holds = 0;
    bool m_flush_queued = false;
};

class GtkShell;

// True for addresses of local files, which no window may load.
bool is_local_file(const char* uri);

// One window: a toplevel with the menu bar above one web view.
class WindowHost {
public:
    WindowHost(GtkShell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }

    void load(const std::string& uri);
    Status evaluate_script(std::string script);
    // Hands an event to the page's document `document`; any other document drops it.
    void send_event(std::uint64_t document, const std::string& event_json);
    Result<nlohmann::json> query(core::WindowQuery query);
    Status change(core::WindowChange change, const core::WindowChangeArgs& args);
    // Ends the window without asking its page.
    void destroy();

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static gboolean decide_response(WindowHost& self, WebKitResponsePolicyDecision* decision);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    // After a web process ended, a reload that fails is tried again, at the window's address,
    // until a load commits, the window is sent elsewhere or it closes.
    void retry_later();
    void stop_retrying();
    static gboolean on_retry(gpointer self);
    void apply_functions();
    void apply_size_limits();
    void apply_theme();
    // A page size limit as the window's outer size, the menu bar included.
    std::optional<std::pair<int, int>> outer_size(const std::optional<SizeLimit>& limit) const;
    double menu_height() const;

    GtkShell& m_shell;
    std::string m_label;
    GtkWindow* m_window = nullptr; // owned by GTK's list of toplevels
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    GPtr<WebKitUserContentManager> m_content;
    std::shared_ptr<AnswerOutbox> m_answers;
    std::unique_ptr<LoadWatch> m_watch;
    std::string m_address; // what the window was asked to load
    std::unique_ptr<DropGuard> m_drops;
    bool m_committed = false;
    bool m_destroyed = false;
    std::vector<std::string> m_held_scripts;
    std::vector<gint64> m_recent_reloads; // monotonic times of reloads after a crash
    bool m_recovering = false;            // reloaded after a crash; no load has committed since
    guint m_retry_timer = 0;
    bool m_retry_noted = false; // the retries are logged once in the window's life
    std::optional<SizeLimit> m_min_size; // page sizes, without the menu bar
    std::optional<SizeLimit> m_max_size;
    // The outer size last asked for, until the window has it.
    std::optional<std::pair<int, int>> m_asked_size;
    Theme m_theme;
    bool m_maximizable;
    bool m_minimizable;
    bool m_resizable;
    bool m_closable;
};

class GtkShell final : public core::Platform, public CommandHost {
public:
    GtkShell(AppBuilder builder, StartRecord record);
    ~GtkShell() override;

    // Runs the application; returns only when it could not start.
    Error run();

    // core::Platform
    void post_to_main(std::function<void()> task) override;
    bool window_exists(std::string_view label) const override;
    std::size_t window_count() const override { return m_windows.size(); }
    Status create_window(const WindowDescription& description) override;
    Result<nlohmann::json> query_window(std::string_view label, core::WindowQuery query) override;
    Status change_window(std::string_view label, core::WindowChange change,
                         const core::WindowChangeArgs& args) override;
    Status evaluate_script(std::string_view label, std::string script) override;
    void deliver_event(std::string_view label, std::uint64_t document,
                       const std::string& event_json) override;
    Status clipboard_write_text(const std::string& text) override;
    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override;
    void ask(std::string_view parent_label, const core::QuestionDialog& dialog,
             std::function<void(bool)> done) override;
    Status notify(const core::Notification& notification) override;
    Status open_address(const std::string& address,
                        const std::optional<std::string>& program) override;
    void exit_process(int code) override;

    // For the windows.
    WebKitWebContext* web_context() const { return m_context.get(); }
    // The view of an open window, whose web process a new window's view joins; null for the
    // first window.
    WebKitWebView* process_peer() const;
    const AppBuilder& builder() const { return m_builder; }
    const StartRecord& record() const { return m_record; }
    core::EventBus& events() { return m_events; }
    AudioInhibitor& audio() { return m_audio; }
    core::DocumentRegistry& documents() { return m_documents; }
    // Where one call's answer text goes, on the main thread.
    using AnswerRoute = std::function<void(const std::string& text)>;
    // One call from the document `document` of a window's page.
    void handle_message(WindowHost& window, std::uint64_t document, const char* text,
                        AnswerRoute route);
    void window_destroyed(const std::string& label);

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
    WindowHost* find(std::string_view label) const;
    // A later launch asked for the client: its shown windows come to the front.
    void present_shown_windows();

    AppBuilder m_builder;
    StartRecord m_record;
    core::AccessGate m_gate;
    core::DocumentRegistry m_documents;
    core::EventBus m_events;
    core::TaskPool m_workers;
    core::ModuleDispatcher m_modules;
    core::BridgeRouter m_router;
    GPtr<WebKitWebContext> m_context;
    std::unique_ptr<SingleInstance> m_instance;
    AudioInhibitor m_audio;
    std::map<std::string, std::unique_ptr<WindowHost>, std::less<>> m_windows;
};

} // namespace ws::gtk
