#include "core/document_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ws::core::DocumentRegistry;

constexpr const char* player = "https://app.ritmolenta.ru/webplayer/";
constexpr const char* loader = "wsasset://localhost/loader.html";
constexpr const char* evil = "https://evil.example/advert/";

// One thing that happens to the window `main`, or a look at the address a call of a document is
// judged by: nothing means refused.
struct Step {
    enum Kind { commit, announce, judge, forget } kind;
    std::uint64_t token = 0;
    const char* address = nullptr; // commit and announce: the address; judge: what is expected
};
Step commit(const char* address) { return {Step::commit, 0, address}; }
Step announce(std::uint64_t token, const char* address) { return {Step::announce, token, address}; }
Step judged(std::uint64_t token, const char* expected) { return {Step::judge, token, expected}; }
Step refused(std::uint64_t token) { return {Step::judge, token, nullptr}; }
Step forget() { return {Step::forget}; }

struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(DocumentRegistry, a_call_is_judged_by_its_own_committed_document_only) {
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
        DocumentRegistry registry;
        for (size_t i = 0; i < story.steps.size(); ++i) {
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

TEST(DocumentRegistry, windows_are_apart) {
    DocumentRegistry registry;
    registry.committed("main", player);
    registry.announced("main", 7, player);
    registry.committed("loader", loader);
    registry.announced("loader", 9, loader);
    EXPECT_EQ(registry.address_of("loader", 7), std::nullopt);
    EXPECT_EQ(registry.address_of("main", 9), std::nullopt);
    EXPECT_EQ(registry.address_of("other", 7), std::nullopt);
    EXPECT_EQ(registry.bound_token("main"), 7u);
    registry.committed("main", evil);
    EXPECT_EQ(registry.bound_token("main"), 0u);
    EXPECT_EQ(registry.committed_address("main"), std::optional<std::string>(evil));
    EXPECT_EQ(registry.address_of("loader", 9), std::optional<std::string>(loader));
}

} // namespace
