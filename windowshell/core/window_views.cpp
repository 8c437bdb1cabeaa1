#include "core/window_views.h"

#include "core/log.h"
#include "core/session.h"
#include "core/url.h"

#include "core/text.h"

#include <algorithm>

namespace ws::core {

bool would_be_saved(std::optional<std::string_view> content_disposition, bool engine_shows_type) {
    constexpr std::string_view attachment = "attachment";
    const bool asks_to_be_saved = content_disposition &&
                                  content_disposition->size() >= attachment.size() &&
                                  starts_with_ignoring_case(*content_disposition, attachment);
    return asks_to_be_saved || !engine_shows_type;
}

bool makes_document(unsigned status) {
    return status != 204 && status != 205;
}

bool is_written_by_page(std::string_view address) {
    const std::string scheme = scheme_of(address);
    if (scheme == "data" || scheme == "blob")
        return true;
    constexpr std::string_view blank = "about:blank";
    return starts_with_ignoring_case(address, blank) &&
           (address.size() == blank.size() || address[blank.size()] == '?' ||
            address[blank.size()] == '#');
}

WindowViews::View* WindowViews::find(std::string_view label) {
    auto it = m_views.find(label);
    return it == m_views.end() ? nullptr : &it->second;
}

const WindowViews::View* WindowViews::find(std::string_view label) const {
    auto it = m_views.find(label);
    return it == m_views.end() ? nullptr : &it->second;
}

void WindowViews::opened(std::string_view label) {
    m_views.insert_or_assign(std::string(label), View{.serial = ++m_last_serial});
}

void WindowViews::closed(std::string_view label) {
    if (auto it = m_views.find(label); it != m_views.end())
        m_views.erase(it);
}

std::optional<std::string> WindowViews::process_to_join(std::string_view other_than) const {
    // The oldest: the loader while it is open, so that where a new view goes does not depend on
    // how the labels of the open windows sort. A view of its own is never joined, since a new
    // window would start beside another site's page.
    const std::pair<const std::string, View>* oldest = nullptr;
    for (const auto& entry : m_views) {
        if (!entry.second.own && entry.first != other_than &&
            (!oldest || entry.second.serial < oldest->second.serial))
            oldest = &entry;
    }
    if (!oldest)
        return std::nullopt;
    return oldest->first;
}

bool WindowViews::shares_process(std::string_view label) const {
    // Every shared view joined the oldest one when it was made, so they all share one process
    // (the engine may have split them after a crash; the rule holds anyway).
    const View* view = find(label);
    if (!view || view->own)
        return false;
    return std::any_of(m_views.begin(), m_views.end(), [&](const auto& entry) {
        return entry.first != label && !entry.second.own;
    });
}

std::uint64_t WindowViews::serial(std::string_view label) const {
    const View* view = find(label);
    return view ? view->serial : 0;
}

ResponseVerdict WindowViews::judge(std::string_view label, const ResponseFacts& response) {
    // A response that makes no document is neither a file nor a page: the engine ends the
    // navigation there and leaves the page that asked for it as it was, in whatever process.
    if (!makes_document(response.status))
        return ResponseVerdict::show;
    if (would_be_saved(response.content_disposition, response.engine_shows_type)) {
        // The address as the log may show it: its query may hold a token of the page's.
        log(LogLevel::warning, "download-refused",
            "window `" + std::string(label) +
                "`: refused a response that would be saved as a file: " +
                (response.address.empty() ? std::string("(no address)")
                                          : address_for_log(response.address)));
        return ResponseVerdict::refuse_download;
    }
    // Decided on the response of the main frame's document, as only there does the engine say
    // which frame a load is for, and the address is the one that redirects ended at.
    View* view = find(label);
    if (!view || response.address.empty() || !response.main_frame)
        return ResponseVerdict::show;
    const bool plain = response.method.empty() || equals_ignoring_case(response.method, "GET");
    // A window that left its shared view goes back to it for a page of the service's site, asked
    // for afresh there. A request with a body cannot be, and stays where it is.
    if (view->kept && plain && returns_to_shared_process(response.address)) {
        view->move = ViewMove{ViewMoveTo::kept_view, std::string(response.address)};
        return ResponseVerdict::back_to_kept_view;
    }
    if (!needs_own_process(shares_process(label), response.address))
        return ResponseVerdict::show;
    // The new view would ask for the address afresh, and no engine sends a request's body
    // again. A form posted to another site (an identity provider's sign-in, say) runs where it
    // is instead, beside the other window's page as every page did before pages moved out; the
    // window's next plain navigation to another site moves it out as usual.
    if (!plain && !equals_ignoring_case(response.method, "HEAD")) {
        log(LogLevel::warning, "foreign-post-in-shared-process",
            "window `" + std::string(label) + "`: a " + printable(response.method) +
                " navigation to another site runs in the web process it shares with another "
                "window, as it cannot be repeated in a process of its own: " +
                address_for_log(response.address));
        return ResponseVerdict::stay_for_post;
    }
    view->move = ViewMove{ViewMoveTo::own_view, std::string(response.address)};
    return ResponseVerdict::own_view;
}

bool WindowViews::plan_return(std::string_view label, std::string_view target) {
    View* view = find(label);
    if (!view || !view->kept || view->move || !returns_to_shared_process(target))
        return false;
    view->move = ViewMove{ViewMoveTo::kept_view, std::string(target)};
    return true;
}

bool WindowViews::plan_fresh_view(std::string_view label, std::string_view target) {
    View* view = find(label);
    if (!view || view->kept || view->move || !returns_to_shared_process(target))
        return false;
    view->move = ViewMove{ViewMoveTo::fresh_view, std::string(target)};
    return true;
}

bool WindowViews::moving(std::string_view label) const {
    const View* view = find(label);
    return view && view->move;
}

std::optional<ViewMove> WindowViews::take_move(std::string_view label) {
    View* view = find(label);
    if (!view)
        return std::nullopt;
    return std::exchange(view->move, std::nullopt);
}

void WindowViews::moved(std::string_view label, ViewMoveTo to) {
    View* view = find(label);
    if (!view)
        return;
    const bool leaves = to == ViewMoveTo::own_view;
    view->own = leaves;
    view->kept = leaves;
    view->committed = false;
}

bool WindowViews::committed(std::string_view label, std::string_view address) {
    View* view = find(label);
    if (!view)
        return false;
    view->committed = true;
    if (!view->kept || !returns_to_shared_process(address))
        return false;
    view->kept = false;
    return true;
}

bool WindowViews::view_committed(std::string_view label) const {
    const View* view = find(label);
    return view && view->committed;
}

bool WindowViews::has_kept_view(std::string_view label) const {
    const View* view = find(label);
    return view && view->kept;
}

bool WindowViews::drop_kept_view(std::string_view label) {
    View* view = find(label);
    if (!view || !view->kept)
        return false;
    view->kept = false;
    return true;
}

bool WindowViews::needs_own_process(bool shares_process, std::string_view target) const {
    if (!shares_process)
        return false;
    // Documents the navigating page writes itself bring nothing into the process that is not
    // there already: only the window's own pages and frames can send it to them. They stay, and
    // so do the engine's own limits on such navigations, which a load of the client's in a new
    // view would not have. Everything else the bridge does not trust, addresses that do not
    // parse included, is kept out of the shared process.
    if (is_written_by_page(target))
        return false;
    return !m_gate.trusts_site(target);
}

bool WindowViews::returns_to_shared_process(std::string_view target) const {
    return origin_of(target) != asset_origin && m_gate.trusts_site(target);
}

bool WindowViews::kept_view_may_navigate(std::string_view target) {
    return target == "about:blank";
}

} // namespace ws::core
