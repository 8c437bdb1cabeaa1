// The reader of a page's HTTP request options, over arbitrary JSON, and the address it sends.
#include "fuzz_check.h"

#include "core/http_request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using ritmo::fuzz::require;
namespace http = ws::core::http;

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every `%` starts an escape of two hex digits.
bool escapes_well_formed(std::string_view text) {
    // An escape at the very end counts as broken: in `a%4` the `%` is at index 1 and 1 + 2 is not
    // below the size 3, while `%41` passes with 0 + 2 < 3.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && !(i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])))
            return false;
    return true;
}

bool single_line(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and only CR and LF would be found.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, malformed JSON comes back as a discarded value, so most random input
    // ends quietly here instead of as a crash.
    const json options = json::parse(text, nullptr, false);
    if (options.is_discarded())
        return 0;
    const auto request = http::read_request(options);
    if (!request) {
        require(!request.message().empty(), "a refusal says why");
        return 0;
    }

    require(!request->method.empty(), "a method is named");
    for (const auto& [name, value] : request->headers)
        require(!name.empty() && single_line(name) && single_line(value),
                "headers hold no line break or NUL", name);

    // Checked on the joined address, so escapes from both the page's URL and its query options are
    // covered.
    const std::string address = http::outgoing_address(request->url, request->query);
    require(escapes_well_formed(address), "the address that goes out has only whole escapes",
            address);
    // Since every `%` already starts a whole escape, a second pass must find nothing to change;
    // turning `%41` into `%2541` would break this.
    require(http::escape_bare_percent(address) == address, "escaping twice changes nothing",
            address);
    if (!request->query.empty())
        require(address.find('#') == std::string::npos, "a query drops the fragment", address);

    // A form given as pairs keeps the page's order, in the parts sent and in the checks.
    const auto body = options.find("body");
    // The object test comes first because `value` throws on any other JSON type. A missing `type`
    // falls back to null, which never equals "Form".
    if (body != options.end() && body->is_object() && body->value("type", json()) == "Form") {
        const json& payload = (*body)["payload"];
        // Other payload shapes, and a form that yields no parts, are left out of the order check.
        const bool sent_as_form = payload.is_array() && !request->multipart.empty();
        if (sent_as_form) {
            // Equal sizes are established before the loop, which uses the payload's index on the
            // parts as well.
            require(payload.size() == request->multipart.size(), "every pair is a part");
            for (std::size_t i = 0; i < payload.size(); ++i)
                require(payload[i][0] == request->multipart[i].name, "parts keep the page's order",
                        request->multipart[i].name);
        }
    }
    return 0;
}
