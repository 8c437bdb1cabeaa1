// The first check of every page call: which pages may use the bridge at all.
#pragma once

#include "core/url.h"
#include "windowshell/start_record.h"

#include <memory>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::core {

enum class CallKind { module, extension, command };

struct GateDecision {
    bool allowed;
    std::string refusal; // the text the call is rejected with, when not allowed
};

inline constexpr const char* scope_refusal = "Not allowed by the scope";

class AccessGate {
public:
    // `asset_origin` is scheme://host[:port] of the shell's own pages.
    AccessGate(std::string asset_origin, std::vector<RemoteDomainRule> rules);

    // Judges one call by the label of the calling window and the address of the document
    // that sent it. For extension calls `extension` names the extension.
    GateDecision judge(std::string_view window_label, std::string_view page_address,
                       CallKind kind, std::string_view extension = {}) const;

    // True when the address is of the client's own origin or of a host some rule names (and of
    // its scheme, when the rule gives one), whichever windows the rule is for.
    bool trusts_site(std::string_view page_address) const;

    void add_rule(RemoteDomainRule rule);

private:
    // A page address and how it reads. A page makes its calls from the one address it committed
    // at, so the last one read is kept rather than read again for every call.
    struct ReadAddress {
        std::string text;
        std::optional<ParsedUrl> page; // empty where the address does not read as a page's
    };
    std::shared_ptr<const ReadAddress> read_address(std::string_view page_address) const;

    std::string m_asset_origin;
    mutable std::mutex m_read_mutex;
    mutable std::shared_ptr<const ReadAddress> m_last_read;
    mutable std::mutex m_mutex;
    std::vector<RemoteDomainRule> m_rules;
};

} // namespace ws::core
