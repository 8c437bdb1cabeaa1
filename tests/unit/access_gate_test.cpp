#include "core/access_gate.h"
#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using ws::RemoteDomainRule;
using ws::core::AccessGate;
using ws::core::CallKind;
using ws::core::GateDecision;

constexpr const char* asset_origin = "wsasset://localhost";
constexpr const char* service_host = "app.ritmolenta.ru";
constexpr const char* pointer = ". Remote pages get bridge access only through the remote-domain "
                                "access rules (see docs/bridge-api.md).";

RemoteDomainRule service_rule() {
    return RemoteDomainRule{service_host, {"main"}, {}, std::string("https"), true};
}

std::string address_form(const std::string& address) {
    return "No bridge scope is defined for the URL `" + address + "`" + pointer;
}
std::string window_form(const std::string& label) {
    return "No bridge scope is defined for the window `" + label + "`" + pointer;
}
std::string both_form(const std::string& label, const std::string& address) {
    return "No bridge scope is defined for the window `" + label + "` and the URL `" + address +
           "`" + pointer;
}

constexpr const char* through = "";
constexpr const char* scope = "Not allowed by the scope";

struct GateCase {
    const char* name;
    const char* label;
    const char* address;
    // Expected refusal per kind of call; an empty text means the call is let through.
    std::string module;
    std::string command;
    std::string extension;
};

void expect_case(const AccessGate& gate, const GateCase& c) {
    const struct {
        CallKind kind;
        const char* name;
        const std::string& expected;
    } kinds[] = {{CallKind::module, "module call", c.module},
                 {CallKind::command, "command call", c.command},
                 {CallKind::extension, "extension call", c.extension}};
    for (const auto& k : kinds) {
        const GateDecision d = gate.judge(c.label, c.address, k.kind, "some-extension");
        SCOPED_TRACE(std::string(c.name) + ", " + k.name);
        EXPECT_EQ(d.allowed, k.expected.empty());
        EXPECT_EQ(d.refusal, k.expected);
    }
}

// Every row of the gate's outcome table with the one rule of this client, and the address
// forms that must not be mistaken for the service host.
TEST(AccessGate, judges_each_page_by_origin_window_and_rule) {
    const AccessGate gate(asset_origin, {service_rule()});
    // A row whose three kinds of call share one outcome.
    const auto row = [](const char* name, const char* label, const char* address,
                        const std::string& outcome) {
        return GateCase{name, label, address, outcome, outcome, outcome};
    };

    const GateCase cases[] = {
        // Local pages: everything goes through, in any window; path, query, fragment and the
        // case of the origin do not matter.
        row("loader page", "loader", "wsasset://localhost/loader.html", through),
        row("local page in main", "main", "wsasset://localhost/loader.html", through),
        row("local page elsewhere", "extra", "wsasset://localhost/main.js?x=1#top", through),
        row("local origin in capitals", "loader", "WSASSET://LocalHost/loader.html", through),
        // Another port of the asset scheme is another origin, so it is an ordinary remote page.
        row("asset scheme on another port", "main", "wsasset://localhost:8080/loader.html",
            address_form("wsasset://localhost:8080/loader.html")),
        row("asset scheme, other host", "loader", "wsasset://evil.example/loader.html",
            both_form("loader", "wsasset://evil.example/loader.html")),

        // The service host in main: modules and commands, extensions only by name.
        {"service host over https", "main", "https://app.ritmolenta.ru/webplayer/", through,
         through, scope},
        // The rule names https: the same host over plain http is anyone on the network path.
        row("service host over http", "main", "http://app.ritmolenta.ru/webplayer/",
            address_form("http://app.ritmolenta.ru/webplayer/")),
        {"service host in capitals", "main", "https://APP.Ritmolenta.RU/webplayer/", through,
         through, scope},
        {"service host with a port", "main", "https://app.ritmolenta.ru:8443/", through, through,
         scope},
        {"service host behind userinfo of another", "main",
         "https://evil.example@app.ritmolenta.ru/", through, through, scope},

        // Other pages in main get the address form, naming the normalised address.
        row("another host in main", "main", "https://evil.example/x",
            address_form("https://evil.example/x")),
        row("sub-domain of the service host", "main", "https://www.app.ritmolenta.ru/",
            address_form("https://www.app.ritmolenta.ru/")),
        row("parent domain of the service host", "main", "https://ritmolenta.ru/",
            address_form("https://ritmolenta.ru/")),
        row("service host as prefix", "main", "https://app.ritmolenta.ru.evil.example/",
            address_form("https://app.ritmolenta.ru.evil.example/")),
        row("service host as suffix", "main", "https://evilapp.ritmolenta.ru/",
            address_form("https://evilapp.ritmolenta.ru/")),
        row("service host as userinfo", "main", "https://app.ritmolenta.ru@evil.example/",
            address_form("https://app.ritmolenta.ru@evil.example/")),
        row("service host with a trailing dot", "main", "https://app.ritmolenta.ru./",
            address_form("https://app.ritmolenta.ru./")),
        row("service host followed by ;", "main", "https://app.ritmolenta.ru;.evil.example/",
            address_form("https://app.ritmolenta.ru;.evil.example/")),
        row("look-alike host in punycode", "main", "https://xn--pp-6kc.ritmolenta.ru/",
            address_form("https://xn--pp-6kc.ritmolenta.ru/")),
        // The first letter is Cyrillic; the parser writes the host in punycode.
        row("look-alike host in Cyrillic", "main", "https://\xd0\xb0pp.ritmolenta.ru/",
            address_form("https://xn--pp-6kc.ritmolenta.ru/")),
        row("IPv4 address in main", "main", "http://127.0.0.1/webplayer/",
            address_form("http://127.0.0.1/webplayer/")),
        row("IPv6 address in main", "main", "http://[::1]:8080",
            address_form("http://[::1]:8080/")),
        row("no host in main", "main", "about:blank", address_form("about:blank")),
        row("data address in main", "main", "data:text/html,hi", address_form("data:text/html,hi")),
        // Only scheme, host and port decide: what the engine keeps in path, query and fragment
        // does not turn the service host into an unknown page.
        {"service host with a bare % in path, query and fragment", "main",
         "https://app.ritmolenta.ru/%zz/?q=100%&x=%E0%A4%A#50%", through, through, scope},
        {"service host with spaces, pipes and braces after the host", "main",
         "https://app.ritmolenta.ru/web player/?a=|{x}^`#\\ \"", through, through, scope},
        row("unparsable host in main", "main", "https://app%2Fritmolenta.ru/",
            address_form("https://app%2Fritmolenta.ru/")),
        row("empty address in main", "main", "", address_form("")),

        // The service host in another window: the window form, naming the label.
        row("service host in loader", "loader", "https://app.ritmolenta.ru/webplayer/",
            window_form("loader")),
        row("service host in a page's window", "player-2", "https://app.ritmolenta.ru/",
            window_form("player-2")),
        row("window label differs in case", "Main", "https://app.ritmolenta.ru/",
            window_form("Main")),

        // Another host in another window: the both form.
        row("another host in another window", "extra", "https://evil.example/",
            both_form("extra", "https://evil.example/")),
        row("IP address in another window", "extra", "https://10.0.0.1",
            both_form("extra", "https://10.0.0.1/")),
        row("unparsable address in another window", "extra", "::not an address",
            both_form("extra", "::not an address")),
    };
    for (const auto& c : cases)
        expect_case(gate, c);
}

TEST(AccessGate, covering_rule_decides_modules_extensions_and_scheme) {
    RemoteDomainRule no_modules{
        "tools.example", {"tools"}, {"scanner"}, std::string("https"), false};
    const AccessGate gate(asset_origin, {no_modules});

    EXPECT_EQ(gate.judge("tools", "https://tools.example/", CallKind::module).refusal, scope);
    EXPECT_TRUE(gate.judge("tools", "https://tools.example/", CallKind::command).allowed);
    EXPECT_TRUE(
        gate.judge("tools", "https://tools.example/", CallKind::extension, "scanner").allowed);
    EXPECT_EQ(gate.judge("tools", "https://tools.example/", CallKind::extension, "printer").refusal,
              scope);
    // The rule names a scheme, so the same host over http is not covered; the window still
    // matches, which selects the address form.
    EXPECT_EQ(gate.judge("tools", "http://tools.example/", CallKind::command).refusal,
              address_form("http://tools.example/"));
}

TEST(AccessGate, first_covering_rule_wins_and_misses_combine_across_rules) {
    RemoteDomainRule closed{service_host, {"main"}, {}, std::nullopt, false};
    RemoteDomainRule open = service_rule();
    RemoteDomainRule other_window{"other.example", {"side"}, {}, std::nullopt, true};
    const AccessGate gate(asset_origin, {closed, open, other_window});

    // The first rule covers the page, so the second one's open modules are never reached.
    EXPECT_EQ(gate.judge("main", "https://app.ritmolenta.ru/", CallKind::module).refusal, scope);
    // A window match from one rule and a domain match from another cover nothing, and the
    // window match selects the address form.
    EXPECT_EQ(gate.judge("side", "https://app.ritmolenta.ru/", CallKind::command).refusal,
              address_form("https://app.ritmolenta.ru/"));
}

TEST(AccessGate, ip_address_never_matches_a_domain) {
    const AccessGate gate(asset_origin, {RemoteDomainRule{"127.0.0.1", {"main"}, {}, {}, true}});
    EXPECT_EQ(gate.judge("main", "http://127.0.0.1/", CallKind::command).refusal,
              address_form("http://127.0.0.1/"));
}

TEST(AccessGate, added_rule_covers_later_calls) {
    AccessGate gate(asset_origin, {});
    EXPECT_EQ(gate.judge("main", "https://app.ritmolenta.ru/", CallKind::module).refusal,
              both_form("main", "https://app.ritmolenta.ru/"));

    // Rules may be added from another thread while the gate is in use.
    std::thread adder([&] { gate.add_rule(service_rule()); });
    adder.join();
    EXPECT_TRUE(gate.judge("main", "https://app.ritmolenta.ru/", CallKind::module).allowed);
}

// ---- Address parsing ------------------------------------------------------------------

struct UrlCase {
    const char* text;
    const char* normalized;
    const char* host; // nullptr: no host
    int port;
    bool is_ip;
    const char* origin;
};

TEST(ParseUrl, normalises_scheme_host_port_and_empty_path) {
    const UrlCase cases[] = {
        {"HTTPS://APP.Ritmolenta.RU", "https://app.ritmolenta.ru/", "app.ritmolenta.ru", -1, false,
         "https://app.ritmolenta.ru"},
        {"https://h:443/a?q#f", "https://h/a?q#f", "h", -1, false, "https://h"},
        {"http://h:443/", "http://h:443/", "h", 443, false, "http://h:443"},
        {"https://h?x=1", "https://h/?x=1", "h", -1, false, "https://h"},
        {"https://u:p@h:8080", "https://u:p@h:8080/", "h", 8080, false, "https://h:8080"},
        {"https://h/a%2Fb/./c/../d", "https://h/a%2Fb/d", "h", -1, false, "https://h"},
        {"https://h/a b", "https://h/a%20b", "h", -1, false, "https://h"},
        {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:1.2.3.4]/", "::ffff:1.2.3.4", -1, true,
         "http://[::ffff:1.2.3.4]"},
        {"http://10.1.2.3:81/", "http://10.1.2.3:81/", "10.1.2.3", 81, true, "http://10.1.2.3:81"},
        {"https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/",
         "https://xn--e1afmkfd.xn--p1ai/", "xn--e1afmkfd.xn--p1ai", -1, false,
         "https://xn--e1afmkfd.xn--p1ai"},
        {"https://app%2Eritmolenta.ru/", "https://app.ritmolenta.ru/", "app.ritmolenta.ru", -1,
         false, "https://app.ritmolenta.ru"},
        {"wsasset://localhost", "wsasset://localhost/", "localhost", -1, false,
         "wsasset://localhost"},
        {"mailto:someone@example.org", "mailto:someone@example.org", nullptr, -1, false, "null"},
        {"file:///etc/hosts", "file:///etc/hosts", nullptr, -1, false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ws::core::parse_url(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        EXPECT_EQ(parsed->normalized, c.normalized);
        EXPECT_EQ(parsed->host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->host_is_ip, c.is_ip);
        EXPECT_EQ(ws::core::origin_of(c.text), c.origin);
        // The written form reads back as itself, so what was checked is what gets used.
        const auto again = ws::core::parse_url(parsed->normalized);
        ASSERT_TRUE(again.ok()) << again.message();
        EXPECT_EQ(again->normalized, parsed->normalized);
    }
}

TEST(ParsePageAddress, reads_the_origin_of_every_address_the_engine_shows) {
    struct Case {
        const char* text;
        const char* origin;    // "null" for addresses without a host
        const char* normalized; // nullptr when the address is refused
    };
    const Case cases[] = {
        // Path, query and fragment are kept as written, whatever they hold.
        {"https://app.ritmolenta.ru/webplayer/?q=100%", "https://app.ritmolenta.ru",
         "https://app.ritmolenta.ru/webplayer/?q=100%"},
        {"https://app.ritmolenta.ru/%zz#%", "https://app.ritmolenta.ru",
         "https://app.ritmolenta.ru/%zz#%"},
        {"https://APP.ritmolenta.ru:443?x=%", "https://app.ritmolenta.ru",
         "https://app.ritmolenta.ru/?x=%"},
        {"https://app.ritmolenta.ru#a b|c", "https://app.ritmolenta.ru",
         "https://app.ritmolenta.ru/#a b|c"},
        {"http://app.ritmolenta.ru:8080/a%/b", "http://app.ritmolenta.ru:8080",
         "http://app.ritmolenta.ru:8080/a%/b"},
        {"wsasset://localhost/loader.html?%", "wsasset://localhost",
         "wsasset://localhost/loader.html?%"},
        {"https://user:pw@evil.example/%", "https://evil.example", "https://user:pw@evil.example/%"},
        {"https://[::1]:8443/%", "https://[::1]:8443", "https://[::1]:8443/%"},
        // No host, no origin; the text stays readable for the refusal that names it.
        {"about:blank", "null", "about:blank"},
        {"data:text/html,100%", "null", "data:text/html,100%"},
        {"blob:https://app.ritmolenta.ru/1-2", "null", "blob:https://app.ritmolenta.ru/1-2"},
        // The authority is read as strictly as ever.
        {"https://app%2Fritmolenta.ru/", "null", nullptr},
        // `;` does not end the host, so this is no page of the service host.
        {"https://app.ritmolenta.ru;.evil.example/%", "https://app.ritmolenta.ru;.evil.example",
         "https://app.ritmolenta.ru;.evil.example/%"},
        {"https://h:99999/", "null", nullptr},
        {"https:///path", "null", nullptr},
        {"https:no-authority", "null", nullptr},
        {"", "null", nullptr},
        {"no scheme", "null", nullptr},
        {"1http://host/", "null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ws::core::parse_page_address(c.text);
        EXPECT_EQ(ws::core::origin_of(c.text), c.origin);
        if (!c.normalized) {
            EXPECT_FALSE(parsed.ok());
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        EXPECT_EQ(parsed->normalized, c.normalized);
    }
    EXPECT_FALSE(ws::core::parse_page_address(std::string_view("https://h/\0x", 11)).ok());
}

TEST(ParsePageAddress, user_information_is_taken_out_as_a_document_has_it) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.ritmolenta.ru@evil.example/x", "https://evil.example/x"},
        {"https://u:p@h/a@b?c@d#e@f", "https://h/a@b?c@d#e@f"},
        {"https://h/a@b", "https://h/a@b"},
        {"https://h?x@y", "https://h?x@y"},
        {"about:blank", "about:blank"},
        {"mailto:a@b", "mailto:a@b"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ws::core::without_user_info(text), expected) << text;
}

TEST(ParseUrl, refuses_addresses_it_could_not_write_back_faithfully) {
    const char* cases[] = {
        "",
        "relative/path",
        "https://",
        "https://h/%zz",
        "https://h:99999/",
        "https://a%2Fb/x", // a decoded `/` would move into the path
        "https://a%40b/",  // a decoded `@` would turn into userinfo
        "https://a%20b/",
        "https://[fe80::1%25eth0]/", // zone index
        "https://h\xff/",
    };
    for (const char* text : cases)
        EXPECT_FALSE(ws::core::parse_url(text).ok()) << text;
    EXPECT_FALSE(ws::core::parse_url(std::string_view("https://h/\0x", 11)).ok());
    EXPECT_EQ(ws::core::origin_of("not an address"), "null");
}

} // namespace
