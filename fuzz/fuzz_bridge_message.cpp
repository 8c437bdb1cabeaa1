// One page message through the bridge router, with the real gate, command table and module
// dispatch over a fake platform: every call is answered exactly once, or ends the process.
#include "commands.h"
#include "fuzz_check.h"
#include "service_settings.h"
#include "start_record.h"

#include "core/access_gate.h"
#include "core/bridge_router.h"
#include "core/event_bus.h"
#include "core/module_dispatch.h"
#include "support/fake_platform.h"

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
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

// The backend's asset origin. The core takes it as a parameter, and the backend's header
// brings GTK with it, so the value is repeated here.
constexpr const char* asset_origin = "wsasset://localhost";

// What an answer channel sends when it is destroyed unanswered. A call that ends that way was
// forgotten by the code that handled it, which is what the harness looks for.
constexpr const char* dropped_text = "the call was dropped without an answer";

// The event the fixture's listener waits for, so that emits have somewhere to go.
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

// The first input byte picks one of these (seed files start with 0-9, `:` or `;`).
std::vector<Caller> make_callers(const std::string& host) {
    return {
        {"loader", "wsasset://localhost/loader.html", Gate::passes},
        {"main", "https://" + host + "/webplayer/", Gate::passes},
        {"main", "http://" + upper(host) + "/webplayer/?from=loader#top", Gate::passes},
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

// What is built once: the start record exactly as the client builds it, and the gate over its
// rules. Both are read-only while inputs run.
struct World {
    explicit World(ws::StartRecord built)
        : record(std::move(built)), gate(asset_origin, record.config.security.remote_domain_access),
          callers(make_callers(ritmo::service_host)) {}
    ws::StartRecord record;
    ws::core::AccessGate gate;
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

// What came back for one call. The sink runs on whichever thread answers.
struct Tally {
    std::mutex mutex;
    int answers = 0;
    std::optional<ws::Answer> answer;
    // The process would have ended here: a real one sends nothing afterwards, so later answers
    // (the channel's own rejection as it goes out of scope) are not counted.
    bool exited = false;
    // The checks are done; what the teardown sends is not counted either.
    bool closed = false;

    ws::AnswerChannel channel() {
        return ws::AnswerChannel([this](ws::Answer received) {
            std::lock_guard lock(mutex);
            if (exited || closed)
                return;
            ++answers;
            answer = std::move(received);
        });
    }
};

// The fake platform with a main-thread queue that the harness drains itself, and a process
// exit that marks the run as ended instead of ending it.
class FuzzPlatform : public ws::test::FakePlatform {
public:
    explicit FuzzPlatform(Tally& tally) : m_tally(tally) {}

    void post_to_main(std::function<void()> task) override {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(task));
    }

    // Runs main-thread tasks, those they post included, until none is left.
    void run_main_queue() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_queue_mutex);
                if (m_queue.empty())
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }

    void exit_process(int code) override {
        FakePlatform::exit_process(code);
        std::lock_guard lock(m_tally.mutex);
        m_tally.exited = true;
    }

private:
    Tally& m_tally;
    std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
};

// The window shell's side of the program's commands, over the same fake.
class FuzzHost : public ws::CommandHost {
public:
    explicit FuzzHost(FuzzPlatform& platform) : m_platform(platform) {}
    bool window_exists(std::string_view label) const override {
        return m_platform.window_exists(label);
    }
    ws::Status evaluate_script(std::string_view label, std::string script) override {
        return m_platform.evaluate_script(label, std::move(script));
    }
    void exit_process(int code) override { m_platform.exit_process(code); }

private:
    FuzzPlatform& m_platform;
};

// The harness lets HTTP requests through to libsoup, so it must not reach a network. In a
// network namespace of its own (scripts/fuzz.sh starts it under `unshare --net`) the only
// interface is a loopback that is down, and every connection fails at once.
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

// The page's answer as the transport encodes it; this must never throw.
void encode_like_transport(const ws::Answer& answer, const std::string& context) {
    try {
        (void)ws::answer_text(answer);
    } catch (const std::exception& e) {
        fail("an answer can be encoded for the page", context + " -> " + e.what());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!network_isolated()) {
        std::fputs("fuzz_bridge_message sends HTTP requests and must run without a network:\n"
                   "  unshare --map-root-user --net -- fuzz_bridge_message ...\n"
                   "(scripts/fuzz.sh does this)\n",
                   stderr);
        std::exit(2);
    }
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const World& w = world();
    const Caller& caller = w.callers[data[0] % w.callers.size()];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string context = caller.label + " at " + caller.address + ": " + std::string(text);

    Tally tally;
    Tally fixture_client;
    FuzzPlatform platform(tally);
    platform.windows = {"loader", "main", "popup"};
    ws::core::EventBus events(platform);
    if (!events.listen("loader", fixture_event, std::nullopt, 1))
        fail("the fixture's listener registers");

    // Every call but a transfer runs as it is dispatched, so the fixture's HTTP client exists
    // before the fuzzed call runs, and every run of an input behaves the same.
    ws::core::ModuleDispatcher modules(w.record, platform, events);
    FuzzHost host(platform);
    ws::core::BridgeRouter router(w.gate, ritmo::handle_command, host, modules);

    modules.dispatch(ws::core::ModuleCall{"http", "createClient", json::object(), "main",
                                          fixture_client.channel()});
    router.handle(caller.label, caller.address, text, tally.channel());

    // Drain: the transfers first, which run on threads of their own, then the main-thread
    // queue. Nothing on the main thread hands work back to the transfer pool.
    modules.wait_for_transfers();
    platform.run_main_queue();

    {
        std::lock_guard lock(fixture_client.mutex);
        require(fixture_client.answer && fixture_client.answer->ok &&
                    fixture_client.answer->value == 1,
                "the fixture's HTTP client is created as number 1", context);
    }

    std::lock_guard lock(tally.mutex);
    require(tally.answers <= 1, "a call is answered at most once", context);
    if (tally.exited)
        require(tally.answers == 0, "a call that ends the process is not answered", context);
    else
        require(tally.answers == 1, "every call is answered or ends the process", context);
    require(modules.pending() == 0, "no module call is pending once the queues are drained",
            context);

    if (tally.answer) {
        const ws::Answer& answer = *tally.answer;
        require(answer.ok || answer.value != dropped_text,
                "no call is dropped without an answer", context);
        encode_like_transport(answer, context);
        if (!answer.ok) {
            require(answer.value.is_string(), "a rejection carries a message string", context);
            require(platform.untouched() && events.listener_count() == 1,
                    "a rejected call changes nothing", context + " -> " + answer.value.dump());
        }
    }
    if (caller.gate == Gate::refuses)
        require(tally.answer && !tally.answer->ok,
                "every call from a page that no rule covers is refused", context);

    // Nothing may be heard from here on: calls that ended the process stay unanswered for good.
    tally.closed = true;
    return 0;
}
