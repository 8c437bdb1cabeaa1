#include "core/log.h"

#include <gtest/gtest.h>

namespace ws::core {
namespace {

TEST(LogAddress, keeps_scheme_host_port_and_path_and_drops_what_may_hold_secrets) {
    struct Case {
        const char* address;
        const char* logged;
    };
    for (const Case& c : {
             Case{"https://app.example/webplayer/", "https://app.example/webplayer/"},
             Case{"https://app.example/webplayer/?token=s3cret#frag", "https://app.example/webplayer/"},
             Case{"https://user:pa55@app.example:8443/a/b", "https://app.example:8443/a/b"},
             Case{"http://[::1]:8080/x", "http://[::1]:8080/x"},
             Case{"wsasset://localhost/loader.html", "wsasset://localhost/loader.html"},
             Case{"data:text/html,<p>secret</p>", "data:"},
             Case{"about:blank", "about:"},
             Case{"not an address", "(an address that does not parse)"},
             Case{"", "(an address that does not parse)"},
         }) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_for_log(c.address), c.logged);
    }
    const std::string long_path = "https://h.example/" + std::string(500, 'p');
    EXPECT_EQ(address_for_log(long_path), "https://h.example/" + std::string(199, 'p') + "...");
}

TEST(LogName, cannot_break_a_line_or_a_quotation) {
    struct Case {
        std::string name;
        std::string logged;
    };
    for (const Case& c : {
             Case{"window", "window"},
             Case{"окно", "окно"},
             Case{"a\nb\rc\td", "a?b?c?d"},
             Case{"x` from window `main", "x? from window ?main"},
             Case{std::string("nul\0x", 5), "nul?x"},
             Case{std::string(70, 'n'), std::string(64, 'n') + "..."},
             // A cut through a two-byte letter leaves no half of it behind.
             Case{std::string(63, 'n') + "ж", std::string(63, 'n') + "..."},
             Case{"caf\xc3", "caf"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable(c.name), c.logged);
    }
}

} // namespace
} // namespace ws::core
