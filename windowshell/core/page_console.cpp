#include "core/page_console.h"

#include "core/url.h"

#include <glib.h>

namespace ws::core {
namespace {

const char* level_name(ConsoleLevel level) {
    switch (level) {
    case ConsoleLevel::debug:
        return "debug";
    case ConsoleLevel::log:
        return "log";
    case ConsoleLevel::warning:
        return "warning";
    case ConsoleLevel::error:
        return "error";
    }
    return "log";
}

std::string about(const std::string& label) {
    return "page console of window `" + printable(label) + "`";
}

bool in_scheme(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
}

// Where an address written in a text ends: at a blank, a control character or a character
// that quotes or brackets it.
bool ends_address(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == '`';
}

// Valid UTF-8 with the characters that end a line or turn the text's direction, and so let a
// page's text break or reorder the log line it sits in: line and paragraph separators and the
// next-line character become blanks, the direction marks, embeddings, overrides and isolates `?`.
std::string without_layout_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == 0x2028 || c == 0x2029 || c == 0x85)
            out += ' ';
        else if (c == 0x200e || c == 0x200f || c == 0x61c || (c >= 0x202a && c <= 0x202e) ||
                 (c >= 0x2066 && c <= 0x2069))
            out += '?';
        else
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    return out;
}

} // namespace

std::string addresses_stripped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
         mark = text.find("://", mark + 3)) {
        if (mark < done)
            continue;
        std::size_t start = mark;
        while (start > done && in_scheme(text[start - 1]))
            --start;
        if (start == mark || !g_ascii_isalpha(text[start]))
            continue;
        std::size_t end = mark + 3;
        while (end < text.size() && !ends_address(text[end]))
            ++end;
        std::string_view address = text.substr(start, end - start);
        // The user information goes, and the query and fragment after the path.
        std::size_t authority = mark + 3 - start;
        std::size_t cut = address.find_first_of("?#", authority);
        std::string_view kept = address.substr(0, cut);
        std::size_t path = kept.find('/', authority);
        std::size_t at = kept.substr(0, path).rfind('@');
        out.append(text.substr(done, start - done));
        if (at != std::string_view::npos && at >= authority) {
            out.append(kept.substr(0, authority));
            out.append(kept.substr(at + 1));
        } else {
            out.append(kept);
        }
        done = end;
        mark = end > 3 ? end - 3 : end;
    }
    out.append(text.substr(done));
    return out;
}

std::string console_text(std::string_view text, std::size_t longest) {
    // The engine names the addresses it refused or failed to load in its own messages; their
    // queries carry sessions and tokens, which have no place in a log.
    const std::string stripped = addresses_stripped(text);
    std::string shown(std::string_view(stripped).substr(0, longest));
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    // What does not decode ends the text, a character split by the cut among it.
    const char* end = nullptr;
    if (!g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), &end))
        shown.resize(static_cast<std::size_t>(end - shown.data()));
    shown = without_layout_controls(shown);
    if (stripped.size() > longest)
        shown += "...";
    return shown;
}

void PageConsole::message(std::string_view label, std::string_view page_address,
                          const ConsoleMessage& message, std::chrono::milliseconds now) {
    Window& window = m_windows.try_emplace(std::string(label)).first->second;
    window.label = std::string(label);
    if (!window.minute_started || now - window.minute_start >= console_budget_span) {
        write_repeats(window);
        write_left_out(window);
        window.minute_start = now;
        window.minute_started = true;
        window.own = {};
        window.foreign = {};
    }
    const bool error = message.level == ConsoleLevel::error;
    const std::string origin = origin_of(page_address);
    const bool own = origin != "null" && origin_of(message.source) == origin;
    Window::Share& share = own ? window.own : window.foreign;
    // The web process does not say what it left out; it is counted with the lesser lines.
    window.left_out_others += message.left_out_before;

    std::string line = about(window.label) + ", " + address_for_log(page_address) + ": " +
                       level_name(message.level) + ": " + console_text(message.text);
    if (!message.source.empty()) {
        line += " (" + address_for_log(message.source);
        if (message.line > 0)
            line += ":" + std::to_string(message.line);
        line += ")";
    }
    std::size_t& written = error ? share.errors : share.others;
    const std::size_t bound = error ? console_errors_per_minute : console_lines_per_minute;
    // Past the bound a repeat is left out like any other line: folded, it would come back as a
    // note of its count before every other line, and a page that alternates two lines would
    // write a note for every second one, bound or not.
    if (line == window.last && written < bound) {
        ++window.repeats;
        return;
    }
    write_repeats(window);
    if (written >= bound) {
        ++(error ? window.left_out_errors : window.left_out_others);
        return;
    }
    ++written;
    const LogLevel level = error ? LogLevel::warning : m_detail;
    m_sink(level, line);
    window.last = std::move(line);
    window.last_level = level;
    if (written == bound) {
        m_sink(level, about(window.label) + ": " + std::to_string(bound) +
                          (error ? " errors" : " lines") + " this minute" +
                          (own ? "" : " from other origins") +
                          "; the rest of the minute's are counted, not written");
    }
}

void PageConsole::document_gone(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    write_repeats(it->second);
    it->second.last.clear();
}

void PageConsole::forget(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    write_repeats(it->second);
    write_left_out(it->second);
    m_windows.erase(it);
}

void PageConsole::write_repeats(Window& window) {
    if (window.repeats == 0)
        return;
    m_sink(window.last_level, about(window.label) + ": the line before came " +
                                  std::to_string(window.repeats) + " more times");
    window.repeats = 0;
}

void PageConsole::write_left_out(Window& window) {
    if (window.left_out_errors == 0 && window.left_out_others == 0)
        return;
    m_sink(window.left_out_errors > 0 ? LogLevel::warning : m_detail,
           about(window.label) + ": " + std::to_string(window.left_out_errors) + " errors and " +
               std::to_string(window.left_out_others) +
               " other lines were left out in the minute before");
    window.left_out_errors = 0;
    window.left_out_others = 0;
}

} // namespace ws::core
