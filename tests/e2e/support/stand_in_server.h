// A stand-in for the service's web player: HTTPS on 127.0.0.1:443 and plain HTTP on :80 for
// every test host, with pages set per test and a report endpoint that pages post to.
#pragma once

#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

struct Page {
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    unsigned status = 200;
    // Further response headers, such as Location, Refresh or Content-Disposition. Every answer
    // says `Cache-Control: no-store` unless the page names a Cache-Control of its own; a page
    // with an ETag answers a request that names it in If-None-Match with 304 Not Modified.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // When set, the answer promises the whole body but the connection is closed after this many
    // bytes of it, as by a server or a line that went down in the middle of a response.
    std::optional<std::size_t> cut_after = std::nullopt;
    // When set, these bytes are written instead of an answer and the connection is closed: a
    // server, or something on the way, that answers garbage.
    std::optional<std::string> raw = std::nullopt;
};

struct Request {
    std::string method;
    std::string scheme; // "https" or "http"
    std::string host;   // from the Host header, without a port
    std::string path;
    std::chrono::steady_clock::time_point at;
    std::string if_none_match = {}; // the request's If-None-Match, "" for none
    unsigned status = 0;            // of the answer it was given (or is to be given)
};

// One body posted to /report. A body that is not JSON is kept as a JSON string of its text.
struct Report {
    std::string host;
    nlohmann::json body;
    std::chrono::steady_clock::time_point at;
};

struct TlsFiles {
    std::string cert_file;
    std::string key_file;
};

class StandInServer {
public:
    // Listens before it returns, so a client started afterwards finds the server up.
    static ws::Result<std::unique_ptr<StandInServer>> start(const TlsFiles& tls);
    ~StandInServer();

    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // Serves the page at exactly this host and path (no query); anything unset answers 404.
    void set_page(const std::string& host, const std::string& path, Page page);

    // The next `count` requests for this host and path are taken and left unanswered for
    // `for_how_long`, as by a hung server or proxy, and then answered with the page as it was
    // when the request came. A request whose client has given up in the meantime is dropped.
    void hang_requests(const std::string& host, const std::string& path, unsigned count,
                       std::chrono::milliseconds for_how_long);
    // Every request for this host from now on (but those of /report, the tests' own channel) is
    // answered this long after it came, as by a slow service or an uplink that takes its time.
    void delay_answers(const std::string& host, std::chrono::milliseconds delay);
    // While down, the server accepts no connections and closes open ones on their next request,
    // like a service that has stopped. Returns once the change has been made.
    void set_down(bool down);
    // Presents this certificate to connections made from now on.
    ws::Status use_certificate(const TlsFiles& tls);
    std::vector<Request> requests() const;
    std::vector<Report> reports() const;

    // Waits until some report, earlier or new, satisfies the predicate; returns the first one
    // that does, or nothing once the deadline has passed.
    std::optional<Report> wait_for_report(const std::function<bool(const Report&)>& matches,
                                          std::chrono::steady_clock::duration deadline);
    std::optional<Request> wait_for_request(const std::function<bool(const Request&)>& matches,
                                            std::chrono::steady_clock::duration deadline);

    // The request and report logs in readable form, for failure messages.
    std::string describe_traffic() const;

    // Called on the server thread; public only for the libsoup callback.
    struct Reply {
        unsigned status = 404;
        std::string content_type;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds hang{0}; // answer only after this long
        bool drop = false;                 // close the connection instead of answering
        std::optional<std::size_t> cut_after = std::nullopt;
        std::optional<std::string> raw = std::nullopt;
    };
    Reply handle(Request request, const std::string& body);

private:
    struct Loop;
    StandInServer();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Runs `work` on the server thread and waits for it.
    void on_server_thread(const std::function<void()>& work);
    std::map<std::pair<std::string, std::string>, Page> m_pages;
    struct Hang {
        unsigned count;
        std::chrono::milliseconds duration;
    };
    std::map<std::pair<std::string, std::string>, Hang> m_hangs;
    std::map<std::string, std::chrono::milliseconds> m_delays;
    bool m_down = false;
    std::vector<Request> m_requests;
    std::vector<Report> m_reports;
    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
};

// The `kind` member of a report's body, or "" when it has none.
std::string report_kind(const Report& report);

// Wraps a page script in a small HTML document. The script finds `report(value)`, which posts
// JSON to the page's own /report and returns the fetch promise.
std::string player_page(const std::string& script);

} // namespace e2e
