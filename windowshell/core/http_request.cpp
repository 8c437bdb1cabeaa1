// Reading a page's HTTP request options.
#include "core/http_request.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ws::core::http {

using nlohmann::json;

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement per maximal ill-formed
// subpart as the Unicode standard recommends, so that the answer is always valid JSON text.
std::string valid_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    // Each pass consumes at least one byte: a plain ASCII byte, a whole well-formed sequence, or
    // an ill-formed run that yields one replacement. That is what ends the loop on arbitrary
    // input.
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length 0 marks a byte that can't begin a sequence: a stray continuation byte (80 to BF),
        // C0, C1, or F5 and above.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            if (lead == 0xF4)
                high = 0x8F; // beyond U+10FFFF
        }
        // `good` counts the bytes from `i` that can still belong to one sequence. Only the second
        // byte has the narrowed range; later ones may be anything from 80 to BF. The scan also
        // stops at the end of the input, so a cut-off sequence counts as ill-formed.
        std::size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < in.size()) {
            const auto byte = static_cast<unsigned char>(in[i + good]);
            const bool fits =
                good == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
            if (!fits)
                break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            // E2 82 41 gives good = 2, so one replacement covers E2 82 and 41 is read afresh as
            // `A`. ED A0 80 stops at good = 1, and A0 and 80 then fail as lead bytes, which makes
            // three replacements.
            out.append(replacement);
            // With an impossible lead byte `good` is 0, and without the minimum of 1 the loop
            // would stay on that byte for ever.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
        return equals_ignoring_case(header.first, name);
    });
}

namespace {

// An HTTP token (RFC 9110): the form of method and header names.
bool is_token(std::string_view text) {
    static constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
    // all_of is true for an empty range, so emptiness has to be refused separately.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// A line break or NUL inside a value would let a page write headers of its own choosing.
bool is_header_safe(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and NUL would pass.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Percent-encodes all but the unreserved characters of RFC 3986. With Blank::plus it writes
// the application/x-www-form-urlencoded form instead, where a blank becomes `+`.
enum class Blank { percent, plus };
// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: é (C3 A9)
// turns into %C3%A9. In plus mode a literal `+` becomes %2B, which keeps it distinct from a blank.
std::string percent_encode(std::string_view text, Blank blank) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // char may be signed. Without this cast a byte such as C3 would be negative and index
        // outside `digits`.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else if (c == ' ' && blank == Blank::plus) {
            out += '+';
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

// Appends encoded `name=value` pairs to the address, before any fragment (which is never
// sent anyway).
std::string with_query(std::string url, const Headers& query) {
    // Without pairs the address comes back as given, fragment included; the fragment is cut only
    // when something is appended.
    if (query.empty())
        return url;
    const auto hash = url.find('#');
    if (hash != std::string::npos)
        url.erase(hash);
    // The first separator depends on what the address already holds: `/p` gets `?`, `/p?a=1` gets
    // `&`, and `/p?` or `/p?a=1&` gets none, here written as NUL. From the second pair on it is
    // `&`.
    char separator = '&';
    if (url.find('?') == std::string::npos)
        separator = '?';
    else if (url.back() == '?' || url.back() == '&')
        separator = '\0';
    for (const auto& [name, value] : query) {
        if (separator != '\0')
            url += separator;
        url += percent_encode(name, Blank::percent);
        url += '=';
        url += percent_encode(value, Blank::percent);
        separator = '&';
    }
    return url;
}

// Null is refused like any other value that isn't an array, which read_body relies on for a
// missing payload. An empty array is valid and gives an empty string.
Result<std::string> read_bytes(const json& value, const std::string& what) {
    const auto refusal = [&] { return error(what + " must be an array of byte values (0-255)"); };
    if (!value.is_array())
        return refusal();
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) {
        // The range is tested on the JSON number itself, before the conversion to int and char, so
        // 256 is refused instead of wrapping to 0. A fractional type such as 1.0 is no integer
        // here and is refused too.
        if (!item.is_number_integer() || item < 0 || item > 255)
            return refusal();
        bytes += static_cast<char>(item.get<int>());
    }
    return bytes;
}

// An object of string members, such as the request's headers or query.
Result<Headers> read_string_map(const json& options, const char* key, const char* what) {
    // A missing or null member means no entries. Numbers and booleans aren't converted to text:
    // one value that isn't a string refuses the whole map.
    const auto it = options.find(key);
    if (it == options.end() || it->is_null())
        return Headers{};
    if (!it->is_object())
        return error(std::string(key) + " must be an object of strings");
    Headers out;
    for (const auto& [name, value] : it->items()) {
        if (!value.is_string())
            return error(std::string(what) + " " + name + " must have a string value");
        out.emplace_back(name, value.get<std::string>());
    }
    return out;
}

// Missing and null both give an empty optional, while an empty string is kept as a value. The text
// must meet the same line-break and NUL rule as a header value.
Result<std::optional<std::string>> read_optional_text(const json& object, const char* key,
                                                      const std::string& what) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string() || !is_header_safe(it->get_ref<const std::string&>()))
        return error(what + " " + key + " must be a single-line string");
    return std::optional<std::string>{it->get<std::string>()};
}

// Turns one form entry into a FormPart. A bare string is short for an object of type Text; in both
// text forms mime and fileName stay unset, and such members on a Text object are ignored.
Result<FormPart> read_form_part(const std::string& name, const json& value) {
    const std::string what = "form part " + name;
    if (value.is_string())
        return FormPart{name, FormPart::Source::text, value.get<std::string>(), {}, {}};
    if (!value.is_object())
        return error(what + " must be a string or an object with a type");
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string())
        return error(what + " needs a type of Text or File");
    if (*type == "Text") {
        const auto text = value.find("value");
        if (text == value.end() || !text->is_string())
            return error(what + " of type Text needs a string value");
        return FormPart{name, FormPart::Source::text, text->get<std::string>(), {}, {}};
    }
    if (*type != "File")
        return error(what + " has unknown type " + type->dump() + " (expected Text or File)");

    // A File starts out as a path and becomes `bytes` only when the page sends the content itself.
    // The source must be right, because send_request checks just the `path` parts against the file
    // scope.
    FormPart part{name, FormPart::Source::path, {}, {}, {}};
    const auto file = value.find("file");
    if (file != value.end() && file->is_string()) {
        part.content = file->get<std::string>();
    } else if (file != value.end() && file->is_array()) {
        WS_TRY(bytes, read_bytes(*file, what + " file"));
        part.source = FormPart::Source::bytes;
        part.content = std::move(bytes).value();
    } else {
        return error(what + " of type File needs a file: a path or an array of bytes");
    }
    WS_TRY(mime, read_optional_text(value, "mime", what));
    WS_TRY(file_name, read_optional_text(value, "fileName", what));
    part.mime = std::move(mime).value();
    part.file_name = std::move(file_name).value();
    return part;
}

// Fills either body and body_type, or multipart for a form with a file. A missing or null body
// leaves `out` as it was.
Status read_body(const json& options, RequestOptions& out) {
    const auto it = options.find("body");
    if (it == options.end() || it->is_null())
        return {};
    if (!it->is_object() || !it->contains("type") || !(*it)["type"].is_string())
        return error("body must be an object with a type of Json, Text, Bytes or Form");
    const std::string type = (*it)["type"];
    const auto payload = it->find("payload");
    const bool has_payload = payload != it->end();

    if (type == "Json") {
        // The payload is serialised as JSON whatever its type, so the string `a` goes out as `"a"`
        // with its quotes. A missing payload is sent as null.
        out.body = has_payload ? payload->dump() : std::string("null");
        out.body_type = "application/json";
    } else if (type == "Text") {
        if (!has_payload || !payload->is_string())
            return error("a Text body needs a string payload");
        out.body = payload->get<std::string>();
        out.body_type = "text/plain;charset=UTF-8";
    } else if (type == "Bytes") {
        // Without a payload there is nothing to dereference; passing a null value instead brings
        // the usual refusal from read_bytes.
        WS_TRY(bytes, has_payload ? read_bytes(*payload, "a Bytes body payload")
                                  : read_bytes(json(), "a Bytes body payload"));
        out.body = std::move(bytes).value();
        out.body_type = "application/octet-stream";
    } else if (type == "Form") {
        // The bridge's page script sends the form as [name, value] pairs in the page's own
        // order, since a JSON object read here has lost it; an object is still taken, its
        // parts then in the order of their names.
        const bool pairs = has_payload && payload->is_array();
        if (!has_payload || (!payload->is_object() && !pairs))
            return error("a Form body needs an object payload");
        std::vector<FormPart> parts;
        // Both payload shapes go through this one step, and the first bad part ends the reading.
        // Parts are appended without looking for duplicates, so pairs can repeat a name.
        const auto add = [&](const std::string& name, const json& value) -> Status {
            WS_TRY(part, read_form_part(name, value));
            parts.push_back(std::move(part).value());
            return {};
        };
        if (pairs) {
            for (const auto& entry : *payload) {
                if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string())
                    return error("a Form body payload must be an object or [name, value] pairs");
                if (auto added = add(entry[0].get<std::string>(), entry[1]); !added)
                    return added;
            }
        } else {
            for (const auto& [name, value] : payload->items())
                if (auto added = add(name, value); !added)
                    return added;
        }
        // One File part, by path or by bytes, makes the whole form multipart, its text parts
        // included. An empty form counts as text only and yields an empty urlencoded body.
        const bool text_only = std::all_of(parts.begin(), parts.end(), [](const FormPart& p) {
            return p.source == FormPart::Source::text;
        });
        if (text_only) {
            std::string encoded;
            for (const auto& part : parts) {
                // Testing for emptiness is enough to place the separators, since every part writes
                // at least `=`. A part named `a b` with the value `1+1` becomes `a+b=1%2B1`.
                if (!encoded.empty())
                    encoded += '&';
                encoded += percent_encode(part.name, Blank::plus);
                encoded += '=';
                encoded += percent_encode(part.content, Blank::plus);
            }
            out.body = std::move(encoded);
            out.body_type = "application/x-www-form-urlencoded";
        } else {
            out.multipart = std::move(parts);
        }
    } else {
        return error("body has unknown type " + (*it)["type"].dump() +
                     " (expected Json, Text, Bytes or Form)");
    }
    return {};
}

} // namespace

// Also reads the client options in HttpClientTable::create. An empty optional means the member is
// missing or null, so callers can tell that from an explicit 0.
Result<std::optional<long>> read_whole_number(const json& object, const char* key,
                                              const char* unit) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<long>{};
    // A non-negative number may be stored as signed or unsigned, so both forms are accepted.
    // Floating-point values are refused, even 5.0.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && *it >= 0);
    // The upper bound is checked before the cast to long. Where long has 32 bits, 3000000000 is
    // refused here instead of turning into another number.
    if (!whole || it->get<std::uint64_t>() > static_cast<std::uint64_t>(LONG_MAX))
        return error(std::string(key) + " must be a non-negative whole number" + unit + ", not " +
                     it->dump());
    return std::optional<long>{static_cast<long>(it->get<std::uint64_t>())};
}

// Checks form only and sends nothing; send_request applies the address and file scopes to the
// result. Members are read in a fixed order, and the first fault found is the one reported.
Result<RequestOptions> read_request(const json& options) {
    if (!options.is_object())
        return error("request options must be an object");
    RequestOptions out;

    if (const auto method = options.find("method"); method != options.end() && !method->is_null()) {
        // A missing or null method keeps the default of RequestOptions. Otherwise the page's
        // spelling is kept, letter case included.
        if (!method->is_string() || !is_token(method->get_ref<const std::string&>()))
            return error("method must be an HTTP method name, not " + method->dump());
        out.method = method->get<std::string>();
    }

    const auto url = options.find("url");
    if (url == options.end() || !url->is_string())
        return error("url is required and must be a string");
    out.url = url->get<std::string>();

    WS_TRY(headers, read_string_map(options, "headers", "header"));
    out.headers = std::move(headers).value();
    for (const auto& [name, value] : out.headers) {
        // The name is checked before the value, so the second message can show it as it is. A bad
        // name is quoted as JSON, which escapes control characters in it.
        if (!is_token(name))
            return error("invalid header name: " + json(name).dump());
        if (!is_header_safe(value))
            return error("header " + name + " has a line break or NUL in its value");
    }

    WS_TRY(query, read_string_map(options, "query", "query parameter"));
    out.query = std::move(query).value();

    WS_CHECK(read_body(options, out));

    WS_TRY(timeout, read_whole_number(options, "timeout", " of milliseconds"));
    // Both a missing time-out and 0 lead to no deadline, as send_request sets one only for values
    // above 0.
    out.timeout_ms = *timeout;

    if (const auto type = options.find("responseType"); type != options.end() && !type->is_null()) {
        // These are JSON comparisons by numeric value: 1.0 counts as 1, but the string `1` matches
        // none of them and is refused. Without the member the default of RequestOptions stands.
        if (*type == 1)
            out.response_type = ResponseType::json;
        else if (*type == 2)
            out.response_type = ResponseType::text;
        else if (*type == 3)
            out.response_type = ResponseType::bytes;
        else
            return error("responseType must be 1 (JSON), 2 (text) or 3 (bytes), not " +
                         type->dump());
    }
    return out;
}

std::string escape_bare_percent(std::string_view url) {
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        out += url[i];
        // An escape needs two hex digits after the percent sign, and the length test keeps both
        // reads inside the text. `%2F` stays, while `%zz` becomes `%25zz` and a trailing `50%`
        // becomes `50%25`. A second run changes nothing, as each `%25` is itself an escape.
        const bool escape = i + 2 < url.size() && hex(url[i + 1]) && hex(url[i + 2]);
        if (url[i] == '%' && !escape)
            out += "25";
    }
    return out;
}

std::string outgoing_address(std::string url, const Headers& query) {
    // The pairs go in first, already encoded, so the second step leaves their escapes alone and
    // changes only bare percent signs of the page's own address. `/a%?x=1` with q = `5%` becomes
    // `/a%25?x=1&q=5%25`.
    return escape_bare_percent(with_query(std::move(url), query));
}

} // namespace ws::core::http
