// What both backends' shells do the same way: the session's calls on a window go to the window
// of that label, questions, notifications and addresses go to the services both toolkits share,
// and time is the GLib main loop's. Each backend's shell (gtk_shell.h, gtk4_shell.h) adds its
// start, its engine context, its windows' making, the clipboard and its end.
#pragma once

#include "core/platform.h"
#include "core/session.h"
#include "gtk/desktop_services.h"
#include "gtk/gtk_gl.h"
#include "gtk/gtk_media.h"
#include "gtk/gtk_notifications.h"
#include "gtk/gtk_sound_server.h"
#include "gtk/gtk_view_slot.h"
#include "gtk/question_dialog.h"
#include "gtk/shell_services.h"
#include "gtk/shell_windows.h"
#include "windowshell/builder.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ws::gtk {

// `Host` is the backend's window: as ShellWindows asks, and with query(), change(),
// evaluate_script() and views() (its ViewSlot).
template <typename Host> class BackendShell : public core::SessionBackend, public ViewShell {
public:
    // core::Platform, for what the session has judged. The session asks about live windows
    // only, and every window it knows of is here.
    void post_to_main(std::function<void()> task) override { MainLoopClock::post(std::move(task)); }
    bool window_exists(std::string_view label) const override { return find(label) != nullptr; }
    std::size_t window_count() const override { return m_windows.count(); }
    Result<nlohmann::json> query_window(std::string_view label, core::WindowQuery query) override {
        return find(label)->query(query);
    }
    Status change_window(std::string_view label, core::WindowChange change,
                         const core::WindowChangeArgs& args) override {
        return find(label)->change(change, args);
    }
    Status evaluate_script(std::string_view label, std::string script) override {
        return find(label)->evaluate_script(script);
    }
    void deliver_event(std::string_view label, std::uint64_t document,
                       const std::string& event_json) override {
        find(label)->views().send_event(document, event_json);
    }
    void ask(std::string_view parent_label, std::uint64_t, const core::QuestionDialog& question,
             std::function<void(bool)> done) override {
        Host* parent = find(parent_label);
        ask_question(parent ? parent->window() : nullptr, parent_label, question, std::move(done));
    }
    void close_questions(std::string_view label) override { gtk::close_questions(label); }
    void notify(const core::Notification& notification, std::function<void(Status)> done,
                std::function<void()> clicked) override {
        m_notifier.notify(notification, std::move(done), std::move(clicked));
    }
    Status open_address(const std::string& address,
                        const std::optional<std::string>& program) override {
        return open_on_desktop(address, program);
    }
    void exit_process(int code) override { end_process(code); }

    // core::SessionBackend
    void load(std::string_view label, const std::string& address) override {
        find(label)->views().load(address);
    }
    void reload(std::string_view label, const std::optional<std::string>& instead) override {
        if (instead)
            find(label)->views().load(*instead);
        else
            find(label)->views().reload();
    }
    void stop_loading(std::string_view label) override { find(label)->views().stop_loading(); }
    void open_own_view(std::string_view label, const std::string& address) override {
        find(label)->views().open_own_view(address);
    }
    void return_to_kept_view(std::string_view label, const std::string& address) override {
        find(label)->views().return_to_kept_view(address);
    }
    void drop_kept_view(std::string_view label) override { find(label)->views().drop_kept_view(); }
    void open_fresh_view(std::string_view label, const std::string& address,
                         const std::optional<std::string>& peer) override {
        auto* beside = peer ? find(*peer) : nullptr;
        find(label)->views().open_fresh_view(address, beside ? beside->view() : nullptr);
    }
    void end_web_process(std::string_view label) override {
        find(label)->views().end_web_process();
    }
    std::chrono::milliseconds now() const override { return MainLoopClock::now(); }
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return m_clock.start(delay, std::move(fire));
    }
    void cancel_timer(TimerId timer) override { m_clock.cancel(timer); }
    core::LogLevel page_console_detail() const final { return m_page_console_detail; }

    // ViewShell, for the windows and their views
    core::Session& session() override { return m_session; }
    void window_destroyed(const std::string& label) override {
        if (m_windows.remove(label, *this))
            m_session.window_destroyed(label);
    }
    AudioInhibitor& audio() override { return m_audio; }
    SoundServerWatch& sound() override { return m_sound; }
    bool paints_in_software() override {
        if (!m_paints_in_software)
            m_paints_in_software = views_paint_in_software();
        return *m_paints_in_software;
    }
    WebKitWebView* view_to_join() const override { return m_windows.view_to_join(m_session); }

    // For the windows.
    const AppBuilder& builder() const { return m_builder; }
    const StartRecord& record() const { return m_record; }

protected:
    // `page_console_detail` is the level of the pages' console lines other than errors: the
    // session reads it as it is made, before a derived shell could answer for itself.
    BackendShell(AppBuilder builder, StartRecord record, core::LogLevel page_console_detail)
        : m_builder(std::move(builder)), m_record(std::move(record)),
          m_page_console_detail(page_console_detail),
          m_session(m_record, m_builder.commands(), *this), m_audio(m_record.identity.name),
          m_notifier(m_record.identity.name, m_record.config.packaging.identifier),
          m_sound(
              m_record.identity.name,
              [this](const std::vector<WebKitWebView*>& lost) {
                  for (const std::string& label : m_windows.labels_showing(lost))
                      m_session.sound_returned(label);
              },
              [this](bool audible) { m_audio.set_audible(audible); }) {}
    ~BackendShell() override = default;

    Host* find(std::string_view label) const { return m_windows.find(label); }

    // The engine's request for one of the client's own pages, answered by the session for the
    // window whose view asks.
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<BackendShell*>(data);
        std::optional<std::string_view> label;
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
            label = self->m_windows.label_showing(view);
        answer_asset_request(request, self->m_session.serve_asset(
                                          label, webkit_uri_scheme_request_get_uri(request)));
    }

    AppBuilder m_builder;
    StartRecord m_record;
    const core::LogLevel m_page_console_detail;
    MainLoopClock m_clock;
    core::Session m_session;
    AudioInhibitor m_audio;
    DesktopNotifier m_notifier;
    SoundServerWatch m_sound;
    ShellWindows<Host> m_windows;

private:
    std::optional<bool> m_paints_in_software;
};

} // namespace ws::gtk
