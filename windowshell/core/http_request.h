// A page's HTTP request options, read from its JSON into the request that goes out. Nothing
// here touches the network, so the reader can be tested and fuzzed on its own.
#pragma once

#include "core/text.h"
#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ws::core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
    enum class Source { text, bytes, path };
    std::string name;
    Source source = Source::text;
    std::string content; // the text, the bytes, or the local path
    std::optional<std::string> mime;
    std::optional<std::string> file_name;
};

enum class ResponseType { json = 1, text = 2, bytes = 3 };

struct RequestOptions {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Headers query;
    // The serialised body for every kind but a form with files, and the content type that
    // goes with it unless the page names one.
    std::optional<std::string> body;
    std::string body_type;
    // The parts of a form that holds at least one file, in the page's order; it goes out as
    // multipart/form-data.
    std::vector<FormPart> multipart;
    std::optional<long> timeout_ms;
    ResponseType response_type = ResponseType::text;
};

// Reads the page's options of one request; every malformed member is refused with a text
// that names it.
Result<RequestOptions> read_request(const nlohmann::json& options);

// A member that may be absent or null; otherwise a whole number from 0 to the largest long.
Result<std::optional<long>> read_whole_number(const nlohmann::json& object, const char* key,
                                              const char* unit);

// The address the request goes to: the page's address with the encoded query appended (and
// its fragment, which is never sent, dropped), and every `%` that starts no escape written as
// `%25`. This is the text the scope check reads, so what is checked is what goes out.
std::string outgoing_address(std::string url, const Headers& query);

// Writes every `%` that is not followed by two hex digits as `%25`, the escape of the percent
// sign itself, so that an address a browser would send is a well-formed one here too.
std::string escape_bare_percent(std::string_view url);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so that the text is valid JSON.
std::string valid_utf8(std::string_view in);
bool has_header(const Headers& headers, std::string_view name);

} // namespace ws::core::http
