// Which view each window shows, in which web process, and what becomes of a page's response
// there: the rules of a window's views, with no toolkit in them.
#pragma once

#include "core/access_gate.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ws::core {

// True when a response would become a file saved for the page: it asks to be saved (its
// Content-Disposition is an attachment), or it is of a type the engine does not show. The client
// stores no files for pages, so such a response is refused in any frame.
bool would_be_saved(std::optional<std::string_view> content_disposition, bool engine_shows_type);
// False for a response after which a navigation makes no document and the page that asked for it
// stays as it was: 204 No Content and 205 Reset Content. Status 0 is that of a response without
// HTTP (a page of the client's own, `data:`), which always makes one.
bool makes_document(unsigned status);
// True for a document the navigating page writes itself (about:blank, data:, blob:): it brings
// nothing into a web process that is not there already.
bool is_written_by_page(std::string_view address);

// What the engine tells of a response before it shows it.
struct ResponseFacts {
    std::string_view address; // where the load ended, redirects included; empty when unknown
    unsigned status = 0;      // the HTTP status; 0 for a response without HTTP
    std::optional<std::string_view> content_disposition;
    bool engine_shows_type = true;
    bool main_frame = false; // the main frame's own document, not a frame's or a resource's
    std::string_view method; // the request's method; empty when the engine does not say
};

// What becomes of a response in the window's view.
enum class ResponseVerdict {
    show,              // the engine shows it where it is
    refuse_download,   // refused: it would be saved as a file
    own_view,          // refused here: the window moves to a view in a process of its own
    back_to_kept_view, // refused here: the window goes back to its kept view
    stay_for_post,     // shown where it is, in a shared process: its body cannot be sent again
};

// Where a window's view moves.
enum class ViewMoveTo {
    own_view,   // a view in a web process of its own; the shared view is kept aside
    kept_view,  // back to the kept view; the view of its own ends
    fresh_view, // a new view beside the shared views, in their process; the view it leaves ends
};

// A move of a window's view that was decided on a response or a load of the client's own, and
// waits for the main loop.
struct ViewMove {
    ViewMoveTo to;
    std::string target; // the address the window loads in the view it moves to
};

// The views of the open windows. Every window has one view in the window; a view is made beside
// the oldest open window whose view is shared, in its web process, or alone when there is none.
// A window whose shared view is to show a page of a site the bridge does not trust moves to a
// view in a process of its own and keeps the shared one, its kept view, out of the window and
// emptied, for the service's pages (its session storage lives there). Main thread only.
class WindowViews {
public:
    explicit WindowViews(const AccessGate& gate) : m_gate(gate) {}

    // A window was made, after every window open now; its view joined process_to_join().
    void opened(std::string_view label);
    void closed(std::string_view label);
    // The oldest open window whose view is shared, other than `other_than`: a new view joins
    // its process.
    std::optional<std::string> process_to_join(std::string_view other_than = {}) const;
    // Whether the window's view shares its web process with another open window's.
    bool shares_process(std::string_view label) const;
    // A number that is the window's alone, for work that must not reach a later window of the
    // same label; 0 for none.
    std::uint64_t serial(std::string_view label) const;

    // Judges a response in the window's view, in this order: one that makes no document is
    // shown (the engine leaves the page as it was); one that would be saved is refused in any
    // frame; then, for the main frame's document only, a GET of a service page goes back to a
    // kept view, and a page of an untrusted site in a shared view moves to a view of its own
    // unless it was posted (HEAD counts as plain). A move is kept as the window's pending move.
    ResponseVerdict judge(std::string_view label, const ResponseFacts& response);
    // A load of the client's own: when the window keeps a shared view aside, no move waits and
    // `target` is a page it goes back to that view for, the load becomes the window's pending
    // move there, and true.
    bool plan_return(std::string_view label, std::string_view target);
    // A load of the client's own in a window that shows a page of a site the bridge does not
    // trust, with no kept view to go back to: when no move waits and `target` is a page the
    // window goes back to the shared process for, the load becomes the window's pending move to
    // a fresh view, and true. In the view it has, the page could stop the load (window.stop())
    // as often as it came.
    bool plan_fresh_view(std::string_view label, std::string_view target);
    // Whether a move waits; the view it leaves reports nothing to the window meanwhile.
    bool moving(std::string_view label) const;
    // Takes the window's pending move, to carry it out.
    std::optional<ViewMove> take_move(std::string_view label);
    // The window's view was replaced as the move said: by a view of its own (the shared one
    // kept), by the kept view (the one of its own gone), or by a fresh shared one.
    void moved(std::string_view label, ViewMoveTo to);

    // The window's view committed a load. True when the window's kept view is to be dropped: a
    // page of the service came to the view of its own without going back (a form posted back),
    // and holds the window's newest state, which the older kept one must not come back over.
    bool committed(std::string_view label, std::string_view address);
    // Whether the window's view has committed a load since it was made.
    bool view_committed(std::string_view label) const;
    bool has_kept_view(std::string_view label) const;
    // Forgets the window's kept view; true when it had one.
    bool drop_kept_view(std::string_view label);

    // Whether a top-level navigation to `target` must run in a web process of its own: when the
    // view shares its process with another window's and `target` is of no site the bridge trusts
    // (neither the client's own origin nor a host the remote-domain rules name), unless it is a
    // document the navigating page writes itself.
    bool needs_own_process(bool shares_process, std::string_view target) const;
    // Whether a window that left the shared process goes back to it for a top-level page at
    // `target`: one of a host the remote-domain rules name. The client's own pages are not
    // brought back: only the client's own loads reach them there.
    bool returns_to_shared_process(std::string_view target) const;
    // Whether a kept view may navigate to `target`: it shows the empty page it was kept on and
    // goes nowhere else, whoever asks.
    static bool kept_view_may_navigate(std::string_view target);

private:
    struct View {
        std::uint64_t serial = 0; // in creation order
        bool own = false;         // the view is in a web process of its own
        bool kept = false;        // the window keeps the shared view it left
        bool committed = false;   // the view has committed a load since it was made
        std::optional<ViewMove> move;
    };
    View* find(std::string_view label);
    const View* find(std::string_view label) const;

    const AccessGate& m_gate;
    std::map<std::string, View, std::less<>> m_views;
    std::uint64_t m_last_serial = 0;
};

} // namespace ws::core
