// One page message into a running client: a Session with the real start record, gate, command
// table and modules over the fake platform, its documents committed as the backend reports
// them. One session lives through the whole run, as the client does for weeks, so what one input
// leaves behind (workers, transfers, listeners, windows, HTTP clients) is there for the next.
// Every call is answered exactly once, or ends the process (through the fake, after which the
// session goes on).
#include "commands.h"
#include "fuzz_check.h"
#include "no_network.h"
#include "service_settings.h"
#include "start_record.h"

#include "core/session.h"
#include "support/fake_platform.h"

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using ritmo::fuzz::fail;
using ritmo::fuzz::require;

// What an answer channel sends when it is destroyed unanswered. A call that ends that way was
// forgotten by the code that handled it, which is what the harness looks for.
constexpr const char* dropped_text = "the call was dropped without an answer";
constexpr const char* stale_text = "the calling document is no longer shown in its window";

// A window of its own holds the listener that the inputs' emits reach.
constexpr const char* listener_window = "listener";
constexpr const char* fixture_event = "ritmo:ping";

enum class Gate { passes, refuses };

// The window a message comes from and the address of the document that sent it.
struct Caller {
    std::string label;
    std::string address;
    Gate gate; // what the access gate has to decide for every call from here
};

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The first input byte picks one of these (seed files start with 0-9, `:` or `;`); with its
// top bit set, the call comes from the document that the window showed before its latest.
std::vector<Caller> make_callers(const std::string& host) {
    return {
        {"loader", "wsasset://localhost/loader.html", Gate::passes},
        {"main", "https://" + host + "/webplayer/", Gate::passes},
        {"main", "http://" + upper(host) + "/webplayer/?from=loader#top", Gate::refuses},
        {"main", "wsasset://localhost/loader.html", Gate::passes},
        {"popup", "https://" + host + "/webplayer/", Gate::refuses},
        {"main", "https://other.example/webplayer/", Gate::refuses},
        {"main", "https://sub." + host + "/webplayer/", Gate::refuses},
        {"main", "https://127.0.0.1/webplayer/", Gate::refuses},
        {"main", "about:blank", Gate::refuses},
        {"popup", "https://other.example/", Gate::refuses},
        {"loader", "https://" + host + ".other.example/", Gate::refuses},
        {"main", "wsasset://localhost.other.example/loader.html", Gate::refuses},
    };
}

ws::WindowDescription window_at(const std::string& label, const std::string& address) {
    ws::WindowDescription description;
    description.label = label;
    description.address = ws::WindowAddress::absolute(address);
    return description;
}

// The start record exactly as the client builds it, read-only while inputs run.
struct World {
    explicit World(ws::StartRecord built)
        : record(std::move(built)), callers(make_callers(ritmo::service_host)) {}
    ws::StartRecord record;
    std::vector<Caller> callers;
};

const World& world() {
    static const World built = [] {
        auto record = ritmo::build_start_record();
        if (!record)
            fail("the start record builds", record.message());
        return World(std::move(record).value());
    }();
    return built;
}

// What came back for one call. The route runs on the main thread, which is the harness's.
struct Tally {
    int answers = 0;
    std::optional<std::string> text;
    // Later answers (an exited process sends none) are not counted once the checks are done.
    bool closed = false;

    ws::core::Session::AnswerRoute route() {
        return [this](ws::core::Session::PageAnswer answer) {
            if (closed)
                return;
            ++answers;
            text = std::move(answer.text);
        };
    }
};

// One running client, with the documents each of its windows shows.
class Client {
public:
    Client() : m_session(world().record, ritmo::handle_command, m_platform) {
        const std::string player = "https://" + std::string(ritmo::service_host) + "/webplayer/";
        if (!m_session.open_configured_windows())
            fail("the configured windows open");
        for (const auto& [label, address] :
             {std::pair<std::string, std::string>{"main", player}, {"popup", player},
              {listener_window, player}}) {
            if (!m_session.create_window(window_at(label, address)))
                fail("the fixture's windows open", label);
        }
        // The listener's document never changes, so its listener stays for the whole session.
        show(listener_window, player);
        if (!m_session.events().listen(listener_window, fixture_event, std::nullopt, 1,
                                       m_tokens[listener_window].current))
            fail("the fixture's listener registers");

        // The player's HTTP client, made the way the player makes it: number 1.
        show("main", player);
        Tally made;
        m_session.page_message("main", m_tokens["main"].current,
                               R"({"kind":"module","module":"http","op":"createClient","args":{}})",
                               made.route());
        m_platform.run_until([&] { return made.answers > 0; });
        require(made.text && json::parse(*made.text) == json{{"ok", true}, {"value", 1}},
                "the fixture's HTTP client is created as number 1", made.text.value_or(""));
    }

    ~Client() {
        // Every call has been answered; what a late task still holds goes before the session.
        m_platform.run_pending();
    }

    // The window shows a new document at this address, as its view reports a commit and its
    // web process the document; answers the new document's token.
    std::uint64_t show(const std::string& label, const std::string& address) {
        if (!m_session.window_exists(label) && !m_session.create_window(window_at(label, address)))
            fail("a caller's window opens again", label);
        Tokens& tokens = m_tokens[label];
        tokens.previous = tokens.current;
        tokens.current = ++m_last_token;
        m_session.committed(label, address);
        m_session.document_announced(label, tokens.current, address);
        return tokens.current;
    }

    std::uint64_t previous(const std::string& label) { return m_tokens[label].previous; }

    ws::core::Session& session() { return m_session; }
    ws::test::FakePlatform& platform() { return m_platform; }

private:
    struct Tokens {
        std::uint64_t current = 0;
        std::uint64_t previous = 0;
    };
    ws::test::FakePlatform m_platform;
    ws::core::Session m_session;
    std::map<std::string, Tokens> m_tokens;
    std::uint64_t m_last_token = 0;
};

std::unique_ptr<Client>& client() {
    static std::unique_ptr<Client> running;
    return running;
}

// The harness must not reach a network. GIO is given a resolver and a proxy resolver that fail
// every lookup, and besides that it runs in a network namespace of its own (scripts/fuzz.sh
// starts it under `unshare --net`), where the only interface is a loopback that is down.
bool network_isolated() {
    struct Deleter {
        void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
    };
    std::unique_ptr<struct if_nameindex, Deleter> list(if_nameindex());
    if (!list)
        return false;
    for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) {
        if (std::string_view(entry->if_name) != "lo")
            return false;
    }
    return true;
}

// A request from the player fails at once with the harness's own refusal, for a name and an
// IP address alike.
void check_no_network(Client& probe) {
    for (const char* address : {"https://app.example/", "https://127.0.0.1:1/"}) {
        Tally tally;
        const json call = {{"kind", "module"},
                           {"module", "http"},
                           {"op", "request"},
                           {"args", {{"client", 1}, {"options", {{"url", address}}}}}};
        probe.session().page_message("main", probe.show("main", "https://" +
                                                                      std::string(ritmo::service_host) +
                                                                      "/webplayer/"),
                                     call.dump(), tally.route());
        probe.platform().run_until([&] { return tally.answers > 0; });
        require(tally.text && tally.text->find(ritmo::fuzz::no_network_text) != std::string::npos,
                "a request finds no network", address + std::string(" -> ") + tally.text.value_or(""));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!network_isolated()) {
        std::fputs("fuzz_bridge_message must run without a network:\n"
                   "  unshare --map-root-user --net -- fuzz_bridge_message ...\n"
                   "(scripts/fuzz.sh does this)\n",
                   stderr);
        std::exit(2);
    }
    if (!ritmo::fuzz::install_no_network())
        fail("GIO takes the harness's resolvers");
    (void)world();
    client() = std::make_unique<Client>();
    check_no_network(*client());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const World& w = world();
    const Caller& caller = w.callers[(data[0] & 0x7f) % w.callers.size()];
    const bool from_previous = (data[0] & 0x80) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string context = caller.label + " at " + caller.address +
                                (from_previous ? " (the document before)" : "") + ": " +
                                std::string(text);

    // The session's threads are made once. LeakSanitizer (clang 14) finds threads by their
    // system id; a thread made later may get the id of one that has ended (ids come round at
    // kernel.pid_max, 32768, over the whole machine), and the live thread's memory is then
    // reported as leaked.
    auto& running = client();
    ws::core::Session& session = running->session();
    ws::test::FakePlatform& platform = running->platform();

    std::uint64_t document = running->show(caller.label, caller.address);
    if (from_previous) {
        running->show(caller.label, caller.address);
        document = running->previous(caller.label);
    }
    const std::size_t listeners = session.events().listener_count();
    platform.forget_requests();

    Tally tally;
    session.page_message(caller.label, document, text, tally.route());
    // An unanswered call that did not end the process hangs here, and libFuzzer's time-out
    // reports it.
    platform.run_until([&] { return tally.answers > 0 || !platform.exit_codes.empty(); });
    platform.run_pending();

    const bool exited = !platform.exit_codes.empty();
    require(tally.answers <= 1, "a call is answered at most once", context);
    if (exited)
        require(tally.answers == 0, "a call that ends the process is not answered", context);
    require(session.pending_calls() == 0, "no module call is pending once it is answered",
            context);

    if (tally.text) {
        json answer;
        try {
            answer = json::parse(*tally.text);
        } catch (const json::exception& e) {
            fail("an answer is JSON", context + " -> " + e.what());
        }
        require(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean(),
                "an answer says whether the call succeeded", context + " -> " + *tally.text);
        const bool ok = answer["ok"].get<bool>();
        require(ok || answer.value("error", json()) != dropped_text,
                "no call is dropped without an answer", context);
        if (!ok) {
            require(answer.contains("error") && answer["error"].is_string(),
                    "a rejection carries a message string", context + " -> " + *tally.text);
            require(platform.untouched() && session.events().listener_count() == listeners,
                    "a rejected call changes nothing", context + " -> " + *tally.text);
        }
        if (from_previous)
            require(!ok && answer["error"] == stale_text,
                    "a call from a document no longer shown is refused", context);
        else if (caller.gate == Gate::refuses)
            require(!ok, "every call from a page that no rule covers is refused", context);
    }
    tally.closed = true;
    platform.forget_requests();
    return 0;
}
