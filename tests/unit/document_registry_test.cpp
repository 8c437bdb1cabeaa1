/*
 * Checks how DocumentRegistry links a document's token to the address its window last committed,
 * and how it decides whether a window may navigate to the asset origin. The first test replays
 * lists of Steps on a fresh registry: a commit sets the address, a later announcement binds a
 * token to it, and a new commit or a forget undoes the binding. The second replays loads, commits
 * and process ends, then asks may_navigate once. The last keeps several windows in one registry to
 * show that they do not affect each other.
 */
#include "core/document_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ws::core::DocumentRegistry;

// These three addresses have three different origins, so a story that mixes two of them tests the
// origin comparison and not just a difference in the text.
constexpr const char* player = "https://app.ritmolenta.ru/webplayer/";
constexpr const char* loader = "wsasset://localhost/loader.html";
constexpr const char* evil = "https://evil.example/advert/";

// One thing that happens to the window `main`, or a look at the address a call of a document is
// judged by: nothing means refused.
struct Step {
    enum Kind { commit, announce, judge, forget } kind;
    // Stays 0 for commit and forget steps, which carry no token. In an announcement 0 binds
    // nothing.
    std::uint64_t token = 0;
    const char* address = nullptr; // commit and announce: the address; judge: what is expected
};
Step commit(const char* address) { return {Step::commit, 0, address}; }
Step announce(std::uint64_t token, const char* address) { return {Step::announce, token, address}; }
// A judge step with an address expects exactly that text back. refused() builds the same step with
// a null address, which the replay loop turns into an expected nullopt.
Step judged(std::uint64_t token, const char* expected) { return {Step::judge, token, expected}; }
Step refused(std::uint64_t token) { return {Step::judge, token, nullptr}; }
// The token and address keep their defaults, since forgetting concerns the whole window.
Step forget() { return {Step::forget}; }

struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(DocumentRegistry, a_call_is_judged_by_its_own_committed_document_only) {
    // In the `?late` story the origins agree, so token 7 is bound, yet address_of returns the
    // commit's text without the query. In the error page story the port makes another origin, so 9
    // is not bound, and the mismatch also ends the binding of 3. The data: story has no origin to
    // compare, so its differing texts are enough to refuse token 3.
    const Story stories[] = {
        {"a committed and announced document is judged by its commit's address",
         {commit(player), announce(7, player), judged(7, player), refused(8), refused(0)}},
        {"the announcement names the committed origin; the commit's address is the one used",
         {commit(player), announce(7, "https://app.ritmolenta.ru/webplayer/?late"),
          judged(7, player)}},
        {"a commit ends the old document at once, before the new one is announced",
         {commit(evil), announce(3, evil), commit(loader), refused(3), announce(4, loader),
          refused(3), judged(4, loader)}},
        {"an unloading document is not taken for the address being loaded",
         {commit(evil), announce(3, evil), judged(3, evil), commit(loader), refused(3)}},
        {"a load that never commits changes nothing",
         {commit(player), announce(7, player), judged(7, player), judged(7, player)}},
        {"a document announced at another origin than the commit is never covered",
         {commit(loader), announce(5, evil), refused(5)}},
        {"an error page at a failed address is not the committed document",
         {commit(evil), announce(3, evil), announce(9, "https://app.ritmolenta.ru:1/"), refused(9),
          refused(3)}},
        {"a newer document of the same commit replaces the older one",
         {commit(player), announce(7, player), announce(8, player), refused(7), judged(8, player)}},
        {"an announcement before any commit binds nothing",
         {announce(7, player), refused(7), commit(player), refused(7), announce(8, player),
          judged(8, player)}},
        {"token 0 is no document",
         {commit(player), announce(0, player), refused(0)}},
        {"documents without an origin must match the commit exactly",
         {commit("about:blank"), announce(2, "about:blank"), judged(2, "about:blank"),
          commit("data:text/html,a"), announce(3, "data:text/html,b"), refused(3)}},
        {"a window whose process ended has no document until it commits again",
         {commit(player), announce(7, player), forget(), refused(7), announce(8, player),
          refused(8), commit(player), announce(9, player), judged(9, player)}},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        // A new registry for each story keeps bindings of one from answering for the next.
        DocumentRegistry registry;
        for (size_t i = 0; i < story.steps.size(); ++i) {
            // The index counts from 0 and tells which judge step failed, since a story may hold
            // several.
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = story.steps[i];
            switch (s.kind) {
            case Step::commit:
                registry.committed("main", s.address);
                break;
            case Step::announce:
                registry.announced("main", s.token, s.address);
                break;
            case Step::judge:
                // The expected pointer becomes a std::string so that the text is compared and not
                // the pointer.
                EXPECT_EQ(registry.address_of("main", s.token),
                          s.address ? std::optional<std::string>(s.address) : std::nullopt);
                break;
            case Step::forget:
                registry.forget("main");
                break;
            }
        }
    }
}

// What happened in the window `main` before a navigation, and whether the navigation may go on.
TEST(DocumentRegistry, only_the_shell_and_its_own_pages_bring_its_own_pages_into_a_window) {
    // shell_load is a load the shell starts itself, commit_at is a page that has arrived in the
    // window, and process_end reports that the web process is gone.
    enum Event { shell_load, commit_at, process_end };
    struct Before {
        Event event;
        // Stays null for process_end, which the replay passes to forget() without an address.
        const char* address = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Before> before;
        const char* target;
        bool redirect;
        bool allowed;
    };
    // The same origin as `loader` with another query, so it is a different address that still
    // counts as the shell's own page.
    const char* loader_again = "wsasset://localhost/loader.html?again";
    // The target decides first: one outside the asset origin is allowed, even through a redirect,
    // and port 8080 is enough to be outside. A target inside it needs the shell's own load or page
    // as the starting point and no redirect. Capitals and user information do not hide the asset
    // origin. After process_end the earlier page still counts: a window that showed the loader may
    // reload it, one that showed the player may not go there.
    const Case cases[] = {
        {"the shell's start address of its own origin", {{shell_load, loader}}, loader, false,
         true},
        {"the shell's own page reloading itself", {{shell_load, loader}, {commit_at, loader}},
         loader_again, false, true},
        {"the shell's reload of its own page after the web process ended",
         {{shell_load, loader}, {commit_at, loader}, {process_end}}, loader, false, true},
        {"a remote page sending its window there", {{shell_load, player}, {commit_at, player}},
         loader, false, false},
        {"a remote page the shell's own page went to",
         {{shell_load, loader}, {commit_at, loader}, {commit_at, evil}}, loader, false, false},
        {"a remote page, in capitals and with user information",
         {{commit_at, evil}}, "WSASSET://user@LocalHost/loader.html", false, false},
        {"a remote page whose web process ended and was loaded again",
         {{shell_load, player}, {commit_at, player}, {process_end}}, loader, false, false},
        {"the shell's load of a remote address, before it commits", {{shell_load, player}}, loader,
         false, false},
        {"a window that never loaded anything", {}, loader, false, false},
        {"a redirect while the shell's own page is shown",
         {{shell_load, loader}, {commit_at, loader}}, loader_again, true, false},
        {"a redirect during the shell's own load", {{shell_load, loader}}, loader, true, false},
        {"a remote page going to another remote page", {{commit_at, player}}, evil, false, true},
        {"a remote page going to another port of the asset scheme", {{commit_at, player}},
         "wsasset://localhost:8080/loader.html", false, true},
        {"the shell's own page going to the player", {{shell_load, loader}, {commit_at, loader}},
         player, false, true},
        {"a redirect between remote pages", {{commit_at, player}}, evil, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentRegistry registry;
        for (const Before& b : c.before) {
            if (b.event == shell_load)
                registry.shell_loads("main", b.address);
            else if (b.event == commit_at)
                registry.committed("main", b.address);
            else
                registry.forget("main");
        }
        // The third argument is the origin being guarded. It is passed in by the caller and does
        // not come from the replayed events.
        EXPECT_EQ(registry.may_navigate("main", c.target, "wsasset://localhost", c.redirect),
                  c.allowed);
    }
    // Another window's own page does not open this one to the asset origin.
    DocumentRegistry registry;
    // `loader` holds the shell's page while `main` holds a remote one. The refusal for `main`
    // shows that the standing of a window comes from its own history.
    registry.committed("loader", loader);
    registry.committed("main", player);
    EXPECT_FALSE(registry.may_navigate("main", loader, "wsasset://localhost", false));
}

TEST(DocumentRegistry, windows_are_apart) {
    DocumentRegistry registry;
    registry.committed("main", player);
    registry.announced("main", 7, player);
    registry.committed("loader", loader);
    registry.announced("loader", 9, loader);
    // Tokens are looked up per window: 9 is bound in `loader` and means nothing in `main`, and a
    // label that was never used gives nullopt too.
    EXPECT_EQ(registry.address_of("loader", 7), std::nullopt);
    EXPECT_EQ(registry.address_of("main", 9), std::nullopt);
    EXPECT_EQ(registry.address_of("other", 7), std::nullopt);
    EXPECT_EQ(registry.bound_token("main"), 7u);
    registry.committed("main", evil);
    // The new commit unbinds token 7 at once, and 0 reports that no document is bound yet.
    EXPECT_EQ(registry.bound_token("main"), 0u);
    // The committed address can be read before an announcement, although address_of would still
    // refuse calls at this point.
    EXPECT_EQ(registry.committed_address("main"), std::optional<std::string>(evil));
    // The commit in `main` leaves the binding of the other window in place.
    EXPECT_EQ(registry.address_of("loader", 9), std::optional<std::string>(loader));
}

} // namespace
