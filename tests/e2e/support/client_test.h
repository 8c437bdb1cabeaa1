// The fixture of every end-to-end test: a stand-in player, an eye on the X display from before
// the client starts, and the client itself, all torn down with the test.
#pragma once

#include "support/client_process.h"
#include "support/compositor_scene.h"
#include "support/sandbox_env.h"
#include "support/stand_in_server.h"
#include "support/x_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The loader window's title, the product name.
inline const std::string product_name = "Ритмолента";

// The player window's title: the product and the web domain the player comes from.
inline std::string player_title() {
    return product_name + " | " + build_paths().web_domain;
}

inline bool is_loader(const WindowState& window) {
    return window.title == product_name;
}

inline bool is_player(const WindowState& window) {
    return window.title == player_title();
}

// Whether the client under test gives its page less than the size asked for: the GTK 4 client
// under a Wayland compositor sizes the window from the page and its menu bar alone, and the
// title bar GTK draws there takes its height out of the page. A fault of that backend, still
// open; the checks of a page's exact size wait for it there.
inline bool page_loses_title_bar() {
    return client_on_gtk4() && wayland_run();
}

// Names each case of a parameterised test by the `name` member of its parameter.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // In a sanitizer run, ends the client and fails the test if its sanitizers reported.
    void expect_no_sanitizer_report();

    // Starts the client with the session's environment, or with the one given.
    void start_client(const std::vector<std::string>& args = {});
    void start_client(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment);

    // Serves the player address with a stand-in page running `script` (see player_page).
    void serve_player(const std::string& script);
    // Serves the player address with a page that the loader controller has finished with, whose
    // script runs in every document of it (see settled_player_page).
    void serve_settled_player(const std::string& script);

    // The reports whose body has this `kind`, in the order they came.
    std::vector<Report> reports_of(const std::string& kind) const;
    // Waits for a report of this `kind` for which `also`, if given, holds.
    std::optional<Report> wait_for_kind(const std::string& kind,
                                        const std::function<bool(const Report&)>& also = {});
    // Fails the test for every script error a stand-in page reported ({kind: 'page-error'}).
    void expect_no_page_errors() const;

    // Waits, woken by changes on the display, until `done` holds; false at the deadline.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration deadline = generous_deadline);

    // The client's top-level windows and their state now.
    std::vector<WindowState> client_window_states();

    // Waits for a client window whose state satisfies `matches` and returns it.
    std::optional<WindowState>
    wait_for_window(const std::function<bool(const WindowState&)>& matches,
                    std::chrono::steady_clock::duration deadline = generous_deadline);
    // Waits until the loader window, or the player window, is on screen and returns it.
    std::optional<WindowState> wait_for_shown_loader();
    std::optional<WindowState> wait_for_shown_player();

    // The client's pop-up windows on screen now, such as its menus (see client_popups).
    std::vector<WindowState> client_popup_states();
    // Waits for a pop-up window of the client that satisfies `matches`, if given.
    std::optional<WindowState>
    wait_for_popup(const std::function<bool(const WindowState&)>& matches = {});

    // Saves the screen to the artifact directory as <suite>.<test><suffix>.png; returns the path.
    std::string screenshot(const std::string& suffix = "");

    SandboxEnv m_env;
    std::unique_ptr<StandInServer> m_server;
    std::optional<XConnection> m_x;
    std::optional<RootEventLog> m_root_events;
    std::unique_ptr<ClientProcess> m_client;
};

} // namespace e2e
