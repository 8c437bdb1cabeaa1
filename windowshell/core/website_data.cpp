#include "core/website_data.h"

#include <algorithm>

namespace ws::core {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

bool is_plain_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool website_data_kept_for(std::string_view name, const std::vector<std::string>& kept_hosts) {
    // A trailing dot names the same host; an empty name is no site at all.
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    for (std::string_view host : kept_hosts) {
        if (equal_ignoring_case(name, host))
            return true;
        // The group of a kept host: a whole-label suffix of it with at least one dot, so that
        // neither "com" nor "ample.com" counts for "app.example.com".
        if (host.size() > name.size() + 1 && name.find('.') != std::string_view::npos &&
            host[host.size() - name.size() - 1] == '.' &&
            equal_ignoring_case(host.substr(host.size() - name.size()), name))
            return true;
    }
    return false;
}

bool cookie_kept_for(std::string_view domain, const std::vector<std::string>& kept_hosts) {
    if (domain.starts_with('.'))
        return website_data_kept_for(domain.substr(1), kept_hosts);
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    return !domain.empty() &&
           std::any_of(kept_hosts.begin(), kept_hosts.end(),
                       [&](std::string_view host) { return equal_ignoring_case(domain, host); });
}

} // namespace ws::core
