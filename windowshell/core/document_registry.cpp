#include "core/document_registry.h"

#include "core/url.h"

namespace ws::core {
namespace {

// True when a document announced at `announced` may be the one committed at `committed`.
// Addresses with an origin are compared by origin, since the engine and its process may write
// the rest of the same address apart (user information, for one); addresses without one must
// be equal.
bool fits(std::string_view announced, std::string_view committed) {
    const std::string origin = origin_of(committed);
    if (origin == "null")
        return without_user_info(announced) == without_user_info(committed);
    return origin_of(announced) == origin;
}

} // namespace

void DocumentRegistry::committed(std::string_view window, std::string address) {
    auto it = m_windows.find(window);
    if (it == m_windows.end())
        it = m_windows.emplace(std::string(window), Window{}).first;
    it->second.origin = origin_of(address);
    it->second.address = std::move(address);
    it->second.token = 0;
    it->second.shell_load.clear();
}

void DocumentRegistry::announced(std::string_view window, std::uint64_t token,
                                 std::string_view address) {
    auto it = m_windows.find(window);
    // An announcement before any commit of the window belongs to no document the view shows.
    if (it == m_windows.end() || !it->second.address)
        return;
    Window& w = it->second;
    w.token = token != 0 && fits(address, *w.address) ? token : 0;
}

std::optional<std::string> DocumentRegistry::address_of(std::string_view window,
                                                        std::uint64_t token) const {
    auto it = m_windows.find(window);
    if (token == 0 || it == m_windows.end() || it->second.token != token)
        return std::nullopt;
    return it->second.address;
}

std::uint64_t DocumentRegistry::bound_token(std::string_view window) const {
    auto it = m_windows.find(window);
    return it == m_windows.end() ? 0 : it->second.token;
}

std::optional<std::string_view> DocumentRegistry::bound_origin(std::string_view window) const {
    auto it = m_windows.find(window);
    if (it == m_windows.end() || it->second.token == 0)
        return std::nullopt;
    return it->second.origin;
}

std::optional<std::string> DocumentRegistry::committed_address(std::string_view window) const {
    auto it = m_windows.find(window);
    return it == m_windows.end() ? std::nullopt : it->second.address;
}

void DocumentRegistry::forget(std::string_view window) {
    auto it = m_windows.find(window);
    if (it == m_windows.end())
        return;
    Window& w = it->second;
    if (w.address)
        w.shell_load = w.origin;
    w.address.reset();
    w.origin.clear();
    w.token = 0;
}

void DocumentRegistry::view_replaced(std::string_view window) {
    auto it = m_windows.find(window);
    if (it == m_windows.end())
        return;
    it->second = Window{};
}

void DocumentRegistry::shell_loads(std::string_view window, std::string_view address) {
    auto it = m_windows.find(window);
    if (it == m_windows.end())
        it = m_windows.emplace(std::string(window), Window{}).first;
    it->second.shell_load = origin_of(address);
}

bool DocumentRegistry::may_navigate(std::string_view window, std::string_view target,
                                    std::string_view protected_origin, bool redirect) const {
    if (origin_of(target) != protected_origin)
        return true;
    // The shell never loads its own pages through a redirect; whoever answered with one is
    // not the shell.
    if (redirect)
        return false;
    auto it = m_windows.find(window);
    if (it == m_windows.end())
        return false;
    const Window& w = it->second;
    if (w.shell_load == protected_origin)
        return true;
    return w.address && w.origin == protected_origin;
}

} // namespace ws::core
