// Which document each window shows, and the address every call from it is judged by.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ws::core {

// A document is named by a token its web process makes for it when its window object is made
// and announces to the shell together with the document's address. The shell learns from its
// own view when a window commits a load, and at which address. A token is bound to the
// address of the commit it belongs to; from then on every call, answer and event of that
// document carries the token, and a call counts only while its token is the one bound in its
// window. What a process attaches to a call later (such as the address of a navigation that is
// replacing the document) decides nothing.
//
// The rule, per window:
// - A commit ends the binding of the document shown before: from then on its calls are
//   refused, whatever they say. Nothing is bound until the new document is announced.
// - An announcement binds its token when its address has the committed address's origin (or,
//   for addresses without an origin, is the committed address itself). A later announcement
//   replaces the binding, since the process has made a newer document; one whose address does
//   not fit the commit leaves nothing bound, so a document the view never committed (an engine
//   error page, a provisional load) is never covered.
// - A load that is started, refused or fails without committing changes nothing: the committed
//   document stays bound and keeps working.
// Token 0 is never a document's.
//
// The registry also decides which navigations may reach the shell's own origin, whose documents
// the bridge trusts in any window. Only the shell's own loads put such a document into a window:
// its start address, and its reload after the window's web process ended. Once a document of
// that origin is committed, it may navigate within it (its own reload, its own frames). Nothing
// started while a document of another origin is committed reaches it, in any frame, and no
// redirect does: a page sent there would get every right of the bridge.
class DocumentRegistry {
public:
    // The window's view committed a load at this address.
    void committed(std::string_view window, std::string address);
    // The window's web process made a top-level document with this token and address.
    void announced(std::string_view window, std::uint64_t token, std::string_view address);
    // The address by which a call with this token is judged, or nothing when the token is not
    // that of the document committed in the window.
    std::optional<std::string> address_of(std::string_view window, std::uint64_t token) const;
    // The token of the document committed in the window, or 0 while none is bound.
    std::uint64_t bound_token(std::string_view window) const;
    // The origin of the document bound in the window, or nothing while none is bound. The view
    // stays valid until the window's next commit or forget.
    std::optional<std::string_view> bound_origin(std::string_view window) const;
    // The address the window committed last, bound or not yet.
    std::optional<std::string> committed_address(std::string_view window) const;
    // The window's documents are gone (its web process ended, or the window closed). The
    // shell's reload after such an end brings back the document that was committed, so that
    // load counts as the shell's own until the window commits again.
    void forget(std::string_view window);
    // The window's view was replaced by a new one: its documents are gone, and the new view's
    // load is not one of the shell's own.
    void view_replaced(std::string_view window);

    // The shell itself starts a load of this address in the window; until the window commits
    // again, navigations to the address's origin are the shell's own.
    void shell_loads(std::string_view window, std::string_view address);
    // Whether a navigation in the window, in any of its frames, may go to `target`.
    // `protected_origin` is the shell's own origin; navigations to any other origin are not
    // this rule's to refuse.
    bool may_navigate(std::string_view window, std::string_view target,
                      std::string_view protected_origin, bool redirect) const;

private:
    struct Window {
        std::optional<std::string> address; // the committed address
        std::string origin;                 // its origin, worked out once at the commit
        std::uint64_t token = 0;            // the document bound to it, 0 for none
        std::string shell_load;             // the origin the shell is loading, until a commit
    };
    std::map<std::string, Window, std::less<>> m_windows;
};

} // namespace ws::core
