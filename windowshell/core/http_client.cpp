// The HTTP client table and the requests sent through it with libcurl.
#include "core/http_client.h"

#include "core/curl_library.h"

#include "windowshell/json_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ws::core {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Response headers beyond this size are a broken or hostile server, not a real answer.
constexpr std::size_t max_response_header_bytes = std::size_t{1} << 20;
// Deeper JSON than this is refused: the writer that later serialises the answer recurses once
// per level, and a body of nothing but brackets must not exhaust the worker's stack.
constexpr int max_json_depth = 512;

struct EasyDeleter {
    void operator()(CURL* handle) const { libcurl().easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { libcurl().mime_free(mime); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { libcurl().url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { libcurl().free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// An HTTP token (RFC 9110): the form of method and header names.
bool is_token(std::string_view text) {
    static constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// A line break or NUL inside a value would let a page write headers of its own choosing.
bool is_header_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement per maximal ill-formed
// subpart as the Unicode standard recommends, so that the answer is always valid JSON text.
std::string valid_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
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
            out.append(replacement);
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// Percent-encodes all but the unreserved characters of RFC 3986. With Blank::plus it writes
// the application/x-www-form-urlencoded form instead, where a blank becomes `+`.
enum class Blank { percent, plus };
std::string percent_encode(std::string_view text, Blank blank) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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
    if (query.empty())
        return url;
    const auto hash = url.find('#');
    if (hash != std::string::npos)
        url.erase(hash);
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

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// scheme://host:port of an address, with the scheme's default port filled in; empty when
// curl cannot read the address, which then counts as a different origin from everything.
std::string origin_key(const std::string& url) {
    UrlHandle handle(libcurl().url());
    if (!handle || libcurl().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    std::string key;
    for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* raw = nullptr;
        if (libcurl().url_get(handle.get(), part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return {};
        CurlText text(raw);
        key += lower_ascii(text.get());
        key += '|';
    }
    return key;
}

// A member that may be absent or null; otherwise a whole number from 0 to the largest long.
Result<std::optional<long>> read_whole_number(const json& object, const char* key,
                                              const char* unit) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<long>{};
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && *it >= 0);
    if (!whole || it->get<std::uint64_t>() > static_cast<std::uint64_t>(LONG_MAX))
        return error(std::string(key) + " must be a non-negative whole number" + unit + ", not " +
                     it->dump());
    return std::optional<long>{static_cast<long>(it->get<std::uint64_t>())};
}

Result<std::string> read_bytes(const json& value, const std::string& what) {
    const auto refusal = [&] { return error(what + " must be an array of byte values (0-255)"); };
    if (!value.is_array())
        return refusal();
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_number_integer() || item < 0 || item > 255)
            return refusal();
        bytes += static_cast<char>(item.get<int>());
    }
    return bytes;
}

// An object of string members, such as the request's headers or query.
Result<Headers> read_string_map(const json& options, const char* key, const char* what) {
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
    // goes with it unless the page names one. An empty type removes curl's default.
    std::optional<std::string> body;
    std::string body_type;
    // The parts of a form that holds at least one file; it goes out as multipart/form-data.
    std::vector<FormPart> multipart;
    std::optional<long> timeout_ms;
    ResponseType response_type = ResponseType::text;
};

Result<std::optional<std::string>> read_optional_text(const json& object, const char* key,
                                                      const std::string& what) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string() || !is_header_safe(it->get_ref<const std::string&>()))
        return error(what + " " + key + " must be a single-line string");
    return std::optional<std::string>{it->get<std::string>()};
}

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

    FormPart part{name, FormPart::Source::path, {}, {}, {}};
    const auto file = value.find("file");
    if (file != value.end() && file->is_string()) {
        part.content = file->get<std::string>();
    } else if (file != value.end() && file->is_array()) {
        auto bytes = read_bytes(*file, what + " file");
        if (!bytes)
            return error(bytes.message());
        part.source = FormPart::Source::bytes;
        part.content = std::move(bytes).value();
    } else {
        return error(what + " of type File needs a file: a path or an array of bytes");
    }
    auto mime = read_optional_text(value, "mime", what);
    if (!mime)
        return error(mime.message());
    auto file_name = read_optional_text(value, "fileName", what);
    if (!file_name)
        return error(file_name.message());
    part.mime = std::move(mime).value();
    part.file_name = std::move(file_name).value();
    return part;
}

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
        out.body = has_payload ? payload->dump() : std::string("null");
        out.body_type = "application/json";
    } else if (type == "Text") {
        if (!has_payload || !payload->is_string())
            return error("a Text body needs a string payload");
        out.body = payload->get<std::string>();
        out.body_type = "text/plain;charset=UTF-8";
    } else if (type == "Bytes") {
        auto bytes = has_payload ? read_bytes(*payload, "a Bytes body payload")
                                 : read_bytes(json(), "a Bytes body payload");
        if (!bytes)
            return error(bytes.message());
        out.body = std::move(bytes).value();
        out.body_type = "application/octet-stream";
    } else if (type == "Form") {
        if (!has_payload || !payload->is_object())
            return error("a Form body needs an object payload");
        std::vector<FormPart> parts;
        for (const auto& [name, value] : payload->items()) {
            auto part = read_form_part(name, value);
            if (!part)
                return error(part.message());
            parts.push_back(std::move(part).value());
        }
        const bool text_only = std::all_of(parts.begin(), parts.end(), [](const FormPart& p) {
            return p.source == FormPart::Source::text;
        });
        if (text_only) {
            std::string encoded;
            for (const auto& part : parts) {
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

Result<RequestOptions> read_request(const json& options) {
    if (!options.is_object())
        return error("request options must be an object");
    RequestOptions out;

    if (const auto method = options.find("method"); method != options.end() && !method->is_null()) {
        if (!method->is_string() || !is_token(method->get_ref<const std::string&>()))
            return error("method must be an HTTP method name, not " + method->dump());
        out.method = method->get<std::string>();
    }

    const auto url = options.find("url");
    if (url == options.end() || !url->is_string())
        return error("url is required and must be a string");
    out.url = url->get<std::string>();

    auto headers = read_string_map(options, "headers", "header");
    if (!headers)
        return error(headers.message());
    out.headers = std::move(headers).value();
    for (const auto& [name, value] : out.headers) {
        if (!is_token(name))
            return error("invalid header name: " + json(name).dump());
        if (!is_header_safe(value))
            return error("header " + name + " has a line break or NUL in its value");
    }

    auto query = read_string_map(options, "query", "query parameter");
    if (!query)
        return error(query.message());
    out.query = std::move(query).value();

    if (auto status = read_body(options, out); !status)
        return error(status.message());

    auto timeout = read_whole_number(options, "timeout", " of milliseconds");
    if (!timeout)
        return error(timeout.message());
    out.timeout_ms = *timeout;

    if (const auto type = options.find("responseType"); type != options.end() && !type->is_null()) {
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

// Where curl's callbacks put what the server sends. They run inside curl_easy_perform on the
// calling thread and must not throw, so every failure is noted here and stops the transfer.
struct Sink {
    enum class Stop { none, body_too_large, headers_too_large, out_of_memory };
    std::size_t max_body = 0;
    std::string body;
    Headers headers;
    std::size_t header_bytes = 0;
    Stop stop = Stop::none;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t length = size * count;
    if (length > sink.max_body - sink.body.size()) {
        sink.stop = Sink::Stop::body_too_large;
        return 0;
    }
    try {
        sink.body.append(data, length);
    } catch (...) {
        sink.stop = Sink::Stop::out_of_memory;
        return 0;
    }
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t length = size * count;
    sink.header_bytes += length;
    if (sink.header_bytes > max_response_header_bytes) {
        sink.stop = Sink::Stop::headers_too_large;
        return 0;
    }
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A status line starts a new header block: only the final response's headers
            // count, not those of an interim 1xx answer before it.
            sink.headers.clear();
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!sink.headers.empty()) { // an obsolete folded continuation line
                sink.headers.back().second += ' ';
                sink.headers.back().second += trim(line);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            sink.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        sink.stop = Sink::Stop::out_of_memory;
        return 0;
    }
    return length;
}

struct Hop {
    std::string url;
    std::string method;
    Headers headers;
    bool with_body = true;
};

struct Reply {
    long status = 0;
    std::string url;
    Headers headers;
    std::string body;
    std::optional<std::string> location; // a redirect's target, resolved against `url`
};

struct Transfer {
    const RequestOptions& options;
    curl_mime* mime = nullptr;
    std::optional<long> connect_timeout_ms;
    std::size_t max_body = 0;
};

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
        return equals_ignoring_case(header.first, name);
    });
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            return equals_ignoring_case(header.first, name);
        });
    });
}

Result<HeaderList> header_list(const Hop& hop, const Transfer& transfer, bool sends_body) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : hop.headers) {
        // curl drops a header given as "Name:"; "Name;" is its way to send one without a value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (sends_body && !transfer.mime && !has_header(hop.headers, "Content-Type"))
        lines.push_back("Content-Type: " + transfer.options.body_type);
    // Without this curl waits for a 100 Continue before larger bodies, which many servers
    // never send.
    if (!has_header(hop.headers, "Expect"))
        lines.push_back("Expect:");

    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = libcurl().slist_append(list, line.c_str());
        if (!grown) {
            libcurl().slist_free_all(list);
            return error("out of memory while preparing the request headers");
        }
        list = grown;
    }
    return HeaderList(list);
}

template <typename Value> bool set_option(CURL* curl, CURLoption option, Value value) {
    return libcurl().easy_setopt(curl, option, value) == CURLE_OK;
}

Result<Reply> perform(CURL* curl, const Hop& hop, const Transfer& transfer,
                      std::optional<long> timeout_ms) {
    libcurl().easy_reset(curl);
    Sink sink;
    sink.max_body = transfer.max_body;
    char errors[CURL_ERROR_SIZE] = {};

    const auto& body = transfer.options.body;
    const bool has_body = hop.with_body && (body.has_value() || transfer.mime);
    // POST, PUT and PATCH without a body still say so with an empty one (Content-Length: 0).
    const bool empty_body =
        !has_body && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
    static const std::string nothing;
    const std::string* bytes = has_body && body ? &*body : (empty_body ? &nothing : nullptr);

    auto headers = header_list(hop, transfer, bytes != nullptr);
    if (!headers)
        return error(headers.message());

    bool ok =
        set_option(curl, CURLOPT_URL, hop.url.c_str()) &&
        set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https") &&
        set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
        set_option(curl, CURLOPT_FOLLOWLOCATION, 0L) && set_option(curl, CURLOPT_NOSIGNAL, 1L) &&
        // The shell takes nothing from its environment, proxy variables included.
        set_option(curl, CURLOPT_PROXY, "") && set_option(curl, CURLOPT_ACCEPT_ENCODING, "") &&
        set_option(curl, CURLOPT_ERRORBUFFER, errors) &&
        set_option(curl, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&on_body)) &&
        set_option(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink)) &&
        set_option(curl, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&on_header)) &&
        set_option(curl, CURLOPT_HEADERDATA, static_cast<void*>(&sink)) &&
        set_option(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body)) &&
        set_option(curl, CURLOPT_HTTPHEADER, headers->get());
    if (transfer.connect_timeout_ms && *transfer.connect_timeout_ms > 0)
        ok = ok && set_option(curl, CURLOPT_CONNECTTIMEOUT_MS, *transfer.connect_timeout_ms);
    if (timeout_ms)
        ok = ok && set_option(curl, CURLOPT_TIMEOUT_MS, *timeout_ms);

    if (has_body && transfer.mime) {
        ok = ok && set_option(curl, CURLOPT_MIMEPOST, transfer.mime);
        if (hop.method != "POST")
            ok = ok && set_option(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (bytes) {
        ok =
            ok &&
            set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size())) &&
            set_option(curl, CURLOPT_POSTFIELDS, bytes->data());
        if (hop.method != "POST")
            ok = ok && set_option(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "HEAD") {
        ok = ok && set_option(curl, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET") {
        ok = ok && set_option(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (!ok)
        return error("this build of libcurl cannot carry out the request");

    const CURLcode code = libcurl().easy_perform(curl);
    switch (sink.stop) {
    case Sink::Stop::body_too_large:
        return error("response body exceeds " + size_text(transfer.max_body));
    case Sink::Stop::headers_too_large:
        return error("response headers exceed " + size_text(max_response_header_bytes));
    case Sink::Stop::out_of_memory:
        return error("out of memory while receiving the response");
    case Sink::Stop::none:
        break;
    }
    if (code == CURLE_FILESIZE_EXCEEDED) // a declared Content-Length beyond the limit
        return error("response body exceeds " + size_text(transfer.max_body));
    if (code != CURLE_OK) {
        std::string description = errors[0] != '\0' ? errors : libcurl().easy_strerror(code);
        return error(valid_utf8(trim(description)));
    }

    Reply reply;
    libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* effective = nullptr;
    if (libcurl().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        reply.url = effective;
    else
        reply.url = hop.url;
    char* location = nullptr;
    if (libcurl().easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        reply.location = location;
    reply.headers = std::move(sink.headers);
    reply.body = std::move(sink.body);
    return reply;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<json> response_json(Reply reply, ResponseType type) {
    json headers = json::object();
    json raw_headers = json::object();
    for (auto& [name, value] : reply.headers) {
        const std::string key = valid_utf8(lower_ascii(name));
        std::string text = valid_utf8(value);
        auto& joined = headers[key];
        joined = joined.is_null() ? json(text) : json(joined.get<std::string>() + ", " + text);
        raw_headers[key].push_back(std::move(text));
    }

    json data;
    switch (type) {
    case ResponseType::json:
        // An empty body (a HEAD request, 204 No Content) has no JSON to read and answers null.
        if (!trim(reply.body).empty()) {
            if (!ws::json_nesting_within(reply.body, max_json_depth))
                return error("response body is not usable JSON: nested deeper than " +
                             std::to_string(max_json_depth) + " levels");
            try {
                data = json::parse(reply.body);
            } catch (const json::parse_error& e) {
                return error(std::string("response body is not valid JSON: ") + e.what());
            }
        }
        break;
    case ResponseType::text:
        data = valid_utf8(reply.body);
        break;
    case ResponseType::bytes:
        // As a binary value: a 64 MiB body as an array of numbers would take a gigabyte.
        data = json::binary(json::binary_t::container_type(reply.body.begin(), reply.body.end()));
        break;
    }

    return json{{"url", valid_utf8(reply.url)},
                {"status", reply.status},
                {"ok", reply.status >= 200 && reply.status <= 299},
                {"headers", std::move(headers)},
                {"rawHeaders", std::move(raw_headers)},
                {"data", std::move(data)}};
}

// Builds the multipart body of a form with files. Paths have passed the file scope already.
Result<MimeHandle> build_mime(CURL* curl, const std::vector<FormPart>& parts) {
    MimeHandle mime(libcurl().mime_init(curl));
    if (!mime)
        return error("out of memory while preparing the form");
    for (const auto& part : parts) {
        curl_mimepart* field = libcurl().mime_addpart(mime.get());
        if (!field || libcurl().mime_name(field, part.name.c_str()) != CURLE_OK)
            return error("out of memory while preparing the form");
        CURLcode code = CURLE_OK;
        if (part.source == FormPart::Source::path)
            code = libcurl().mime_filedata(field, part.content.c_str());
        else
            code = libcurl().mime_data(field, part.content.data(), part.content.size());
        if (code != CURLE_OK)
            return error("cannot read form file " + part.content + ": " + libcurl().easy_strerror(code));
        if (part.file_name)
            code = libcurl().mime_filename(field, part.file_name->c_str());
        if (code == CURLE_OK && part.mime)
            code = libcurl().mime_type(field, part.mime->c_str());
        if (code != CURLE_OK)
            return error("form part " + part.name + ": " + libcurl().easy_strerror(code));
    }
    return mime;
}

struct Limits {
    std::optional<long> connect_timeout_ms;
    long max_redirections = default_max_redirections;
};

Result<json> send_request(const HttpScope& scope, const FileScope& files, std::size_t max_body,
                          const Limits& limits, const json& page_options) {
    auto options = read_request(page_options);
    if (!options)
        return error(options.message());
    const RequestOptions& request = *options;

    auto admitted = check_http_address(scope, request.url);
    if (!admitted)
        return error(admitted.message());
    for (const auto& part : request.multipart) {
        if (part.source == FormPart::Source::path && !file_allowed(files, part.content))
            return error("path not allowed on the configured scope: " + part.content);
    }

    if (const auto& library = curl_library(); !library)
        return error(library.message());
    // The form is declared before the handle so that it outlives every use the handle makes
    // of it.
    MimeHandle mime;
    EasyHandle curl(libcurl().easy_init());
    if (!curl)
        return error("cannot start an HTTP transfer");
    if (!request.multipart.empty()) {
        auto built = build_mime(curl.get(), request.multipart);
        if (!built)
            return error(built.message());
        mime = std::move(built).value();
    }

    const Transfer transfer{request, mime.get(), limits.connect_timeout_ms, max_body};
    std::optional<Clock::time_point> deadline;
    if (request.timeout_ms && *request.timeout_ms > 0)
        deadline = Clock::now() + std::chrono::milliseconds(*request.timeout_ms);

    Hop hop{with_query(*admitted, request.query), request.method, request.headers, true};
    for (long followed = 0;; ++followed) {
        // The time-out covers the whole chain of redirects, not each step of it.
        std::optional<long> remaining;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return error("Operation timed out after " + std::to_string(*request.timeout_ms) +
                             " milliseconds");
            remaining = static_cast<long>(left.count());
        }
        auto reply = perform(curl.get(), hop, transfer, remaining);
        if (!reply)
            return error(reply.message());

        // Zero redirections means the page wants to see the redirect itself.
        if (!is_followed_redirect(reply->status) || !reply->location ||
            limits.max_redirections == 0)
            return response_json(std::move(reply).value(), request.response_type);
        if (followed == limits.max_redirections)
            return error("too many redirects: more than " +
                         std::to_string(limits.max_redirections));

        auto target = check_http_address(scope, *reply->location);
        if (!target)
            return error(target.message());

        // Like browsers: 303 turns every method but HEAD into a bodiless GET, and 301 and 302
        // do so for POST; 307 and 308 repeat the request as it was.
        const long status = reply->status;
        if ((status == 303 && hop.method != "HEAD") ||
            ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.with_body = false;
            remove_headers(hop.headers, {"Content-Type", "Content-Length", "Content-Encoding",
                                         "Content-Language", "Content-Location"});
        }
        // Credentials meant for one origin are not handed to another.
        if (origin_key(reply->url) != origin_key(*target))
            remove_headers(hop.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        hop.url = std::move(target).value();
    }
}

} // namespace

HttpClientTable::HttpClientTable(HttpScope scope, FileScope files, std::size_t max_response_body)
    : m_scope(std::move(scope)), m_files(std::move(files)), m_max_response_body(max_response_body) {}

HttpClientTable::~HttpClientTable() = default;

Result<std::uint32_t> HttpClientTable::create(const nlohmann::json& options) {
    if (!options.is_null() && !options.is_object())
        return error("http client options must be an object");
    const json none = json::object();
    const json& given = options.is_null() ? none : options;
    auto connect_timeout = read_whole_number(given, "connectTimeout", " of milliseconds");
    if (!connect_timeout)
        return error(connect_timeout.message());
    auto max_redirections = read_whole_number(given, "maxRedirections", "");
    if (!max_redirections)
        return error(max_redirections.message());

    std::lock_guard lock(m_mutex);
    // Numbers are not reused while a client holds them, even after the counter wraps.
    while (m_next == 0 || m_clients.contains(m_next))
        ++m_next;
    const std::uint32_t client = m_next++;
    m_clients.emplace(client, ClientOptions{*connect_timeout, *max_redirections});
    return client;
}

Status HttpClientTable::drop(std::uint32_t client) {
    std::lock_guard lock(m_mutex);
    if (m_clients.erase(client) == 0)
        return error(http_client_missing_message);
    return {};
}

Result<nlohmann::json> HttpClientTable::request(std::uint32_t client,
                                                const nlohmann::json& options) {
    Limits limits;
    {
        // The lock covers the lookup only; the transfer runs without it, so a slow server
        // holds up no other page.
        std::lock_guard lock(m_mutex);
        const auto it = m_clients.find(client);
        if (it == m_clients.end())
            return error(http_client_missing_message);
        limits.connect_timeout_ms = it->second.connect_timeout_ms;
        limits.max_redirections = it->second.max_redirections.value_or(default_max_redirections);
    }
    try {
        return send_request(m_scope, m_files, m_max_response_body, limits, options);
    } catch (const nlohmann::json::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    } catch (const std::bad_alloc&) {
        return error("out of memory while handling the HTTP request");
    } catch (const std::exception& e) {
        return error(std::string("cannot handle the HTTP request: ") + e.what());
    }
}

std::size_t HttpClientTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

} // namespace ws::core
