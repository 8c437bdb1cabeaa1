// The WebKitGTK backend: the application's engine context, its windows and the desktop calls.
#pragma once

#include "core/platform.h"
#include "core/session.h"
#include "gtk/developer_tools.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_media.h"
#include "gtk/gtk_notifications.h"
#include "gtk/gtk_single_instance.h"
#include "gtk/shell_services.h"
#include "gtk/shell_windows.h"
#include "gtk/gtk_sound_server.h"
#include "gtk/gtk_window.h"
#include "windowshell/builder.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ws::gtk {

class GtkShell final : public core::SessionBackend, public ViewShell {
public:
    GtkShell(AppBuilder builder, StartRecord record);
    ~GtkShell() override;

    // Runs the application; returns only when it could not start.
    Error run();

    // core::Platform, for what the session has judged
    void post_to_main(std::function<void()> task) override { MainLoopClock::post(std::move(task)); }
    bool window_exists(std::string_view label) const override { return find(label) != nullptr; }
    std::size_t window_count() const override { return m_windows.count(); }
    Status create_window(const WindowDescription& description) override;
    Result<nlohmann::json> query_window(std::string_view label, core::WindowQuery query) override;
    Status change_window(std::string_view label, core::WindowChange change,
                         const core::WindowChangeArgs& args) override;
    Status evaluate_script(std::string_view label, std::string script) override;
    void deliver_event(std::string_view label, std::uint64_t document,
                       const std::string& event_json) override;
    Status clipboard_write_text(const std::string& text) override;
    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override;
    void ask(std::string_view parent_label, std::uint64_t document,
             const core::QuestionDialog& dialog, std::function<void(bool)> done) override;
    void close_questions(std::string_view label) override;
    void notify(const core::Notification& notification, std::function<void(Status)> done,
                std::function<void()> clicked) override;
    Status open_address(const std::string& address,
                        const std::optional<std::string>& program) override;
    void exit_process(int code) override;

    // core::SessionBackend
    void load(std::string_view label, const std::string& address) override;
    void reload(std::string_view label, const std::optional<std::string>& instead) override;
    void stop_loading(std::string_view label) override;
    void open_own_view(std::string_view label, const std::string& address) override;
    void return_to_kept_view(std::string_view label, const std::string& address) override;
    void drop_kept_view(std::string_view label) override;
    void end_web_process(std::string_view label) override;
    void quit() override;
    std::chrono::milliseconds now() const override { return MainLoopClock::now(); }
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return m_clock.start(delay, std::move(fire));
    }
    void cancel_timer(TimerId timer) override { m_clock.cancel(timer); }
    core::LogLevel page_console_detail() const override {
        return developer_tools::page_console_detail();
    }

    // ViewShell, for the windows' views
    core::Session& session() override { return m_session; }
    AudioInhibitor& audio() override { return m_audio; }
    SoundServerWatch& sound() override { return m_sound; }
    bool paints_in_software() override;
    WebKitWebView* view_to_join() const override { return m_windows.view_to_join(m_session); }
    void configure_developer_extras(WebKitSettings* settings) override {
        developer_tools::configure(settings);
    }
    WebKitWebView* new_unrelated_view(WebKitUserContentManager* content, WebKitSettings* settings,
                                      WebKitWebsitePolicies* policies) override;

    // For the windows.
    const AppBuilder& builder() const { return m_builder; }
    const StartRecord& record() const { return m_record; }
    // The window's toplevel was destroyed.
    void window_destroyed(const std::string& label);

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    WindowHost* find(std::string_view label) const { return m_windows.find(label); }

    AppBuilder m_builder;
    StartRecord m_record;
    MainLoopClock m_clock;
    core::Session m_session;
    GPtr<WebKitWebContext> m_context;
    std::unique_ptr<SingleInstance> m_instance;
    AudioInhibitor m_audio;
    DesktopNotifier m_notifier;
    SoundServerWatch m_sound;
    ShellWindows<WindowHost> m_windows;
    std::optional<bool> m_paints_in_software;
};

} // namespace ws::gtk
