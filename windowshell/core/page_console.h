// What the pages the bridge serves write to their console, as the client's log shows it.
#pragma once

#include "core/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ws::core {

// The levels a console message is told with, as the web process sends them.
enum class ConsoleLevel : std::uint8_t { debug = 0, log = 1, warning = 2, error = 3 };

struct ConsoleMessage {
    ConsoleLevel level = ConsoleLevel::log;
    std::string text;
    std::string source; // the address of the script or document it came from, when known
    unsigned line = 0;  // 0 when not known
    // Messages the web process left out just before this one, past its own bound.
    std::uint32_t left_out_before = 0;
};

// A window's console lines in the log: errors are warnings, the rest `detail_level`. Within each
// minute at most this many of either kind are written, as many again for messages from sources
// of other origins than the page's; the rest are counted, and the count is written when the next
// minute's first line comes.
inline constexpr std::size_t console_errors_per_minute = 20;
inline constexpr std::size_t console_lines_per_minute = 100;
inline constexpr std::chrono::minutes console_budget_span{1};
// A message's text is cut to this many bytes.
inline constexpr std::size_t console_text_bytes = 500;

// A console text as a log line may carry it: line ends (Unicode's too) and tabs become blanks,
// other control characters and the marks that turn a text's direction `?`, so that it cannot
// forge or reorder a line; addresses stripped as `addresses_stripped` does; cut to `longest`
// bytes on a character's end.
std::string console_text(std::string_view text, std::size_t longest = console_text_bytes);
// The text with every address in it (`scheme://...`) cut to scheme, host and path: no user
// information, query or fragment.
std::string addresses_stripped(std::string_view text);

// Folds and bounds the console lines of each window before they reach the log. A line that
// repeats the window's last one is counted instead of written, and the count is written before
// the next different line (or when the window's document goes).
class PageConsole {
public:
    using Sink = std::function<void(LogLevel, const std::string&)>;

    PageConsole(LogLevel detail_level, Sink sink)
        : m_detail(detail_level), m_sink(std::move(sink)) {}

    // One message of the document at `page_address`, shown in window `label`.
    void message(std::string_view label, std::string_view page_address,
                 const ConsoleMessage& message, std::chrono::milliseconds now);
    // The window's document is gone: what was held back for it is written, and a new document
    // starts with a clean slate for its repeats (the minute's bound stays with the window).
    void document_gone(std::string_view label);
    // The window is gone.
    void forget(std::string_view label);

private:
    struct Window {
        std::string last;  // the last line written, without its page's prefix
        std::string label; // for the lines written about it
        LogLevel last_level = LogLevel::debug;
        std::size_t repeats = 0;
        std::chrono::milliseconds minute_start{0};
        bool minute_started = false;
        // Lines written this minute. Messages whose source is of another origin than the page
        // (a frame of another site, a script from elsewhere, code without a source) have a
        // share of their own, so that they cannot use up the page's own.
        struct Share {
            std::size_t errors = 0;
            std::size_t others = 0;
        };
        Share own;
        Share foreign;
        std::size_t left_out_errors = 0;
        std::size_t left_out_others = 0;
    };
    void write_repeats(Window& window);
    void write_left_out(Window& window);

    LogLevel m_detail;
    Sink m_sink;
    std::map<std::string, Window, std::less<>> m_windows;
};

} // namespace ws::core
