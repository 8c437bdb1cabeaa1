// The moves of a window between its views: the session's part of the rules in WindowViews.
#include "core/session.h"

#include "core/log.h"
#include "core/url.h"

namespace ws::core {

bool Session::may_navigate_kept_view(std::string_view label, std::string_view target) {
    if (WindowViews::kept_view_may_navigate(target))
        return true;
    log(LogLevel::warning, "navigation-refused",
        "window `" + std::string(label) + "`: refused a navigation in its kept view to " +
            address_for_log(target));
    drop_kept_view_later(label, "its page tried to leave the view kept for it while it was away");
    return false;
}

ResponseVerdict Session::judge_response(std::string_view label, const ResponseFacts& response) {
    const ResponseVerdict verdict = m_views.judge(label, response);
    if (verdict == ResponseVerdict::own_view || verdict == ResponseVerdict::back_to_kept_view)
        move_view_later(label);
    return verdict;
}

void Session::move_view_later(std::string_view label) {
    // The views are replaced from the main loop, not from inside the engine's decision on one
    // of them; a window closed meanwhile, or made again under its label, is left alone.
    if (m_views.serial(label) != 0) {
        m_backend.post_to_main([this, name = std::string(label), serial = m_views.serial(label)] {
            if (m_views.serial(name) == serial)
                move_view(name);
        });
    }
}

bool Session::shows_untrusted_page(std::string_view label) const {
    const auto shown = m_documents.committed_address(label);
    return shown && origin_of(*shown) != asset_origin && !m_gate.trusts_site(*shown);
}

void Session::move_view(std::string_view label) {
    Window* window = find(label);
    const std::optional<ViewMove> move = m_views.take_move(label);
    if (!window || !move)
        return;
    window->address = move->target;
    window->load_asked = m_backend.now();
    window->load_failed = false;
    ViewMoveTo to = move->to;
    if (to == ViewMoveTo::kept_view && !m_views.has_kept_view(label)) {
        // The kept view was dropped on the way (its process ended): the window loads the
        // address in the view it has, unless another site's page there could stop the load.
        if (!shows_untrusted_page(label)) {
            m_backend.load(label, move->target);
            return;
        }
        to = ViewMoveTo::fresh_view;
    }
    // The documents of the old view are gone, and their listeners with them; the new view's
    // first document binds on its commit, and its load is not one of the client's own. Whether
    // the old view's process answered is no longer the window's concern either.
    stop_waiting_on_hang(*window);
    m_events.forget_window(label);
    m_documents.view_replaced(label);
    page_gone(label);
    // A fresh view joins the shared views other than the one it replaces, which may be one.
    const auto peer = m_views.process_to_join(label);
    m_views.moved(label, to);
    // A first load that moved on is still the window's first: it is watched as before.
    if (!window->committed)
        watch_first_load(label, *window);
    const std::string name(label);
    switch (to) {
    case ViewMoveTo::kept_view:
        log(LogLevel::info, "shared-web-process",
            "window `" + name + "` returns to the shared web process for " +
                address_for_log(move->target));
        m_backend.return_to_kept_view(label, move->target);
        return;
    case ViewMoveTo::own_view:
        log(LogLevel::info, "own-web-process",
            "window `" + name + "` leaves the shared web process for " +
                address_for_log(move->target));
        m_backend.open_own_view(label, move->target);
        return;
    case ViewMoveTo::fresh_view:
        log(LogLevel::info, "fresh-view",
            "window `" + name + "` leaves the view of another site's page for a new one, for " +
                address_for_log(move->target));
        m_backend.open_fresh_view(label, move->target, peer);
        return;
    }
}

void Session::kept_view_ended(std::string_view label) {
    // A kept view that lost its process has lost what it was kept for; it is not brought back,
    // and the window stays in the view it has.
    drop_kept_view_later(label, "its view in the shared web process ended while it was away");
}

void Session::drop_kept_view_later(std::string_view label, std::string why) {
    // From the main loop, not from inside the engine's report about the view.
    m_backend.post_to_main([this, name = std::string(label), serial = m_views.serial(label),
                            why = std::move(why)] {
        if (m_views.serial(name) != serial || !m_views.drop_kept_view(name))
            return;
        log(LogLevel::info, "kept-view-dropped",
            "window `" + name + "`: " + why + "; the window stays in a process of its own");
        m_backend.drop_kept_view(name);
    });
}

} // namespace ws::core
