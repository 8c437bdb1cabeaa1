#include "core/access_gate.h"

#include "core/url.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ws::core {
namespace {

constexpr const char* remote_access_pointer =
    ". Remote pages get bridge access only through the remote-domain access rules (see "
    "docs/bridge-api.md).";

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool domain_matches(const RemoteDomainRule& rule, const ParsedUrl& page) {
    if (rule.scheme && *rule.scheme != page.scheme)
        return false;
    // An IP literal is never taken for a domain, whatever the rule says.
    return page.host && !page.host_is_ip && *page.host == rule.domain;
}

GateDecision allow() {
    return GateDecision{true, {}};
}
GateDecision refuse(std::string text) {
    return GateDecision{false, std::move(text)};
}

} // namespace

AccessGate::AccessGate(std::string asset_origin, std::vector<RemoteDomainRule> rules)
    : m_asset_origin(origin_of(asset_origin)), m_rules(std::move(rules)) {
    // The asset origin is the backend's own constant; one without a host is a bug that would
    // otherwise shut the shell's own pages out of the bridge without a word.
    if (m_asset_origin == "null") {
        std::fprintf(stderr, "access gate: asset origin `%s` names no host\n",
                     asset_origin.c_str());
        std::abort();
    }
}

std::shared_ptr<const AccessGate::ReadAddress> AccessGate::read_address(
    std::string_view page_address) const {
    {
        std::lock_guard<std::mutex> lock(m_read_mutex);
        if (m_last_read && m_last_read->text == page_address)
            return m_last_read;
    }
    auto parsed = parse_page_address(page_address);
    auto read = std::make_shared<const ReadAddress>(
        ReadAddress{std::string(page_address),
                    parsed ? std::optional<ParsedUrl>(std::move(parsed).value()) : std::nullopt});
    std::lock_guard<std::mutex> lock(m_read_mutex);
    m_last_read = read;
    return read;
}

GateDecision AccessGate::judge(std::string_view window_label, std::string_view page_address,
                               CallKind kind, std::string_view extension) const {
    // Only scheme, host and port decide: an address the engine shows for a page is read
    // whatever its path, query or fragment hold.
    const auto read = read_address(page_address);
    const std::optional<ParsedUrl>& page = read->page;
    // Both sides are written the same way (lower case, no default port), so comparing the
    // origin texts compares scheme, host and port.
    if (page && origin_of(*page) == m_asset_origin)
        return allow();

    std::optional<RemoteDomainRule> covering;
    bool any_window_match = false;
    bool any_domain_match = false;
    {
        // Held only for the search: the covering rule is copied out before the lock goes.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& rule : m_rules) {
            const bool window_match = contains(rule.windows, window_label);
            const bool domain_match = page && domain_matches(rule, *page);
            if (window_match && domain_match) {
                covering = rule;
                break;
            }
            any_window_match = any_window_match || window_match;
            any_domain_match = any_domain_match || domain_match;
        }
    }

    if (!covering) {
        const std::string address = page ? page->normalized : std::string(page_address);
        const std::string label(window_label);
        if (any_window_match)
            return refuse("No bridge scope is defined for the URL `" + address + "`" +
                          remote_access_pointer);
        if (any_domain_match)
            return refuse("No bridge scope is defined for the window `" + label + "`" +
                          remote_access_pointer);
        return refuse("No bridge scope is defined for the window `" + label + "` and the URL `" +
                      address + "`" + remote_access_pointer);
    }

    switch (kind) {
    case CallKind::module:
        return covering->enable_modules ? allow() : refuse(scope_refusal);
    case CallKind::extension:
        return contains(covering->extensions, extension) ? allow() : refuse(scope_refusal);
    case CallKind::command:
        return allow();
    }
    return refuse(scope_refusal);
}

bool AccessGate::trusts_site(std::string_view page_address) const {
    const auto page = parse_page_address(page_address);
    if (!page)
        return false;
    if (origin_of(*page) == m_asset_origin)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_rules.begin(), m_rules.end(),
                       [&](const RemoteDomainRule& rule) { return domain_matches(rule, *page); });
}

void AccessGate::add_rule(RemoteDomainRule rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back(std::move(rule));
}

} // namespace ws::core
