// The windows of a backend's shell, by label, and the lookups both backends make on them.
#pragma once

#include "core/log.h"
#include "core/platform.h"
#include "core/session.h"
#include "gtk/engine_api.h"
#include "gtk/gtk_media.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::gtk {

// `Host` is the backend's window: window() is its toplevel and view() the web view it shows.
template <typename Host> class ShellWindows {
public:
    Host* find(std::string_view label) const {
        auto it = m_hosts.find(label);
        return it == m_hosts.end() ? nullptr : it->second.get();
    }
    std::size_t count() const { return m_hosts.size(); }
    void add(const std::string& label, std::unique_ptr<Host> host) {
        m_hosts.emplace(label, std::move(host));
    }

    // The window that shows `view`, if any.
    std::optional<std::string_view> label_showing(WebKitWebView* view) const {
        for (const auto& [label, host] : m_hosts) {
            if (host->view() == view)
                return label;
        }
        return std::nullopt;
    }

    // The windows that show one of `views`.
    std::vector<std::string> labels_showing(const std::vector<WebKitWebView*>& views) const {
        std::vector<std::string> labels;
        for (const auto& [label, host] : m_hosts) {
            if (std::find(views.begin(), views.end(), host->view()) != views.end())
                labels.push_back(label);
        }
        return labels;
    }

    // Takes the window whose toplevel was destroyed out of the table; false where there was
    // none. The host is deleted on the main loop, after the signal emission that ends it has
    // finished with it.
    bool remove(std::string_view label, core::Platform& main) {
        auto it = m_hosts.find(label);
        if (it == m_hosts.end())
            return false;
        Host* host = it->second.release();
        m_hosts.erase(it);
        main.post_to_main([host] { delete host; });
        return true;
    }

    // The view whose web process a new window's view joins, as the session names it; null for
    // a process of its own.
    WebKitWebView* view_to_join(const core::Session& session) const {
        const auto peer = session.process_to_join();
        Host* host = peer ? find(*peer) : nullptr;
        return host ? host->view() : nullptr;
    }

    // A later launch asked for the client: its shown windows come to the front, with the
    // launcher's activation token where it gave one.
    void present_shown(const std::string& token) const {
        for (const auto& [label, host] : m_hosts) {
            if (!gtk_widget_get_visible(GTK_WIDGET(host->window())))
                continue;
            // The launcher's token lets the compositor (xdg-activation) or the window manager
            // (startup notification) give the focus to a window that is not the launch's own.
            if (!token.empty()) {
                gtk_window_set_startup_id(host->window(), token.c_str());
                core::log(core::LogLevel::debug, "activation",
                          "window `" + label + "` comes forward with the launcher's token");
            }
            present_window(host->window());
        }
    }

private:
    std::map<std::string, std::unique_ptr<Host>, std::less<>> m_hosts;
};

} // namespace ws::gtk
