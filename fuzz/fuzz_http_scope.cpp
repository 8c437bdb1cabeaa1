// The HTTP address check over arbitrary addresses, against the client's two patterns.
#include "fuzz_check.h"
#include "start_record.h"

#include "core/url.h"
#include "windowshell/scopes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using ritmo::fuzz::fail;
using ritmo::fuzz::require;

constexpr std::string_view refusal_prefix = "url not allowed on the configured scope: ";

const ws::HttpScope& scope() {
    static const ws::HttpScope built = [] {
        auto record = ritmo::build_start_record();
        if (!record)
            fail("the start record builds", record.message());
        const ws::HttpScope& http = record->config.http_scope;
        require(http.allowed.size() == 2 && http.allowed[0].source() == "https://*/" &&
                    http.allowed[1].source() == "http://*/",
                "the start record holds the two HTTP patterns");
        return http;
    }();
    return built;
}

// With these two patterns the check comes down to this: the normalised address is an http or
// https one and ends with `/`, query and fragment included.
bool admitted_in_effect(std::string_view normalized) {
    return (normalized.starts_with("https://") || normalized.starts_with("http://")) &&
           normalized.ends_with('/');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)scope();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    const auto checked = ws::check_http_address(scope(), address);
    const auto parsed = ws::core::parse_url(address);

    if (checked) {
        const std::string& normalized = *checked;
        require(admitted_in_effect(normalized),
                "an admitted address is http or https and ends with `/`", normalized);
        require(parsed && parsed->normalized == normalized,
                "an admitted address comes back in its normalised form", normalized);
        // Normalising again changes nothing, so the text handed on is admitted as it stands.
        const auto again = ws::check_http_address(scope(), normalized);
        require(again && *again == normalized, "an admitted address is admitted again as is",
                normalized);
        return 0;
    }

    const std::string& message = checked.message();
    if (parsed)
        require(!admitted_in_effect(parsed->normalized),
                "an http or https address that ends with `/` is admitted", parsed->normalized);
    const std::string expected =
        std::string(refusal_prefix) + (parsed ? parsed->normalized : std::string(address));
    require(message == expected, "a refusal names the normalised address", message);
    return 0;
}
