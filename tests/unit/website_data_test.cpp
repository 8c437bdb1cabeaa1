#include "core/website_data.h"

#include <gtest/gtest.h>

namespace ws::core {
namespace {

struct KeptCase {
    const char* name;
    bool kept;
};

TEST(WebsiteData, only_the_service_hosts_and_their_own_site_keep_their_records) {
    const std::vector<std::string> kept_hosts{"localhost", "app.ritmolenta.ru"};
    const KeptCase cases[] = {
        {"app.ritmolenta.ru", true},
        {"APP.Ritmolenta.RU.", true},
        {"ritmolenta.ru", true}, // the registrable domain the engine groups the host under
        {"localhost", true},     // the asset origin
        {"evil.example", false},
        {"ru", false},            // a bare suffix is no site of ours
        {"molenta.ru", false},    // a suffix that cuts a label
        {"app.ritmolenta.ru.evil.example", false},
        {"sub.app.ritmolenta.ru", false},
        {"ritmolenta.ru.evil.example", false},
        {"", false},
        {".", false},
    };
    for (const KeptCase& c : cases)
        EXPECT_EQ(website_data_kept_for(c.name, kept_hosts), c.kept) << c.name;
}

TEST(WebsiteData, a_cookie_stays_when_a_service_host_is_sent_it) {
    const std::vector<std::string> kept_hosts{"localhost", "app.ritmolenta.ru"};
    const KeptCase cases[] = {
        // Host-only cookies: only those of a kept host itself.
        {"app.ritmolenta.ru", true},
        {"APP.ritmolenta.ru.", true},
        {"localhost", true},
        {"sub.app.ritmolenta.ru", false},
        {"ritmolenta.ru", false},
        {"id.ritmolenta.ru", false},
        // Domain cookies: those of a kept host's own name and of the domains above it, which it
        // is sent, whoever set them.
        {".app.ritmolenta.ru", true},
        {".ritmolenta.ru", true},
        {".sub.app.ritmolenta.ru", false},
        {".id.ritmolenta.ru", false},
        {".ru", false},
        {".molenta.ru", false},
        {".app.ritmolenta.ru.evil.example", false},
        {"", false},
        {".", false},
    };
    for (const KeptCase& c : cases)
        EXPECT_EQ(cookie_kept_for(c.name, kept_hosts), c.kept) << c.name;
}

TEST(WebsiteData, an_identifier_names_a_folder_only_when_it_is_one_plain_name) {
    EXPECT_TRUE(is_plain_folder_name("ru.ritmolenta.player"));
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "tab\there"})
        EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
}

} // namespace
} // namespace ws::core
