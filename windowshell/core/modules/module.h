// What every module works with: the call in flight, what it may use, and the handlers that the
// permission table names.
#pragma once

#include "core/event_bus.h"
#include "core/module_dispatch.h"
#include "core/platform.h"
#include "windowshell/json_reader.h"
#include "windowshell/start_record.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ws::core {

class HttpClientTable;

namespace modules {

using Fields = JsonFields;

// One call from dispatch to its answer. It is shared between the transfer task and the
// main-loop tasks and callbacks that finish it; the count of calls in flight drops just
// before the answer goes out, so a caller that has seen every answer also sees zero.
class Call {
public:
    Call(ModuleCall call, std::atomic<std::size_t>& pending)
        : module(std::move(call.module)), op(std::move(call.op)), args(std::move(call.args)),
          caller(std::move(call.window_label)), document(call.document),
          m_answer(std::move(call.answer)), m_pending(pending) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ~Call() {
        // A call dropped unanswered (its main-loop task discarded at shutdown) is rejected by
        // its channel; it still leaves the count.
        finish();
    }

    void resolve(nlohmann::json value) {
        finish();
        m_answer.resolve(std::move(value));
    }
    void reject(std::string message) {
        finish();
        m_answer.reject(std::move(message));
    }
    void settle(const Status& status) {
        if (status)
            resolve(nullptr);
        else
            reject(status.message());
    }
    // Ends the process, leaving this call unanswered on purpose.
    void end_process(ProcessExit& exit, int code) {
        finish();
        end_process_unanswered(m_answer, exit, code);
    }

    const std::string module;
    const std::string op;
    const nlohmann::json args;
    const std::string caller;
    const std::uint64_t document;

private:
    void finish() {
        if (!m_finished.exchange(true))
            m_pending.fetch_sub(1);
    }

    AnswerChannel m_answer;
    std::atomic<bool> m_finished{false};
    std::atomic<std::size_t>& m_pending;
};

using CallPtr = std::shared_ptr<Call>;

// Runs a part of a call where no exception may pass: a transfer task, a main-loop task or a
// platform callback. An answer sink that throws has already used up the call's one answer,
// so the rejection in the handler is then a no-op and nothing escapes. The work is taken as it
// is, not as a std::function, so that a call carried out in place allocates nothing for it.
template <typename Work> void guarded(const CallPtr& call, Work&& work) {
    try {
        Status status = work();
        if (!status)
            call->reject(status.message());
    } catch (const std::exception& e) {
        call->reject(e.what());
    } catch (...) {
        call->reject("the call failed");
    }
}

// What the modules work on. A copy is taken into every task, so nothing here refers to a
// task's own stack.
struct Context {
    const StartRecord& record;
    Platform& platform;
    EventBus& events;
    HttpClientTable& http;

    // Hands the rest of a call to the main loop, where every platform call is made.
    // A platform callback that answers later holds the call itself, not a reference to it.
    void on_main(const CallPtr& call, std::function<Status(const CallPtr&)> work) const {
        platform.post_to_main(
            [call, work = std::move(work)] { guarded(call, [&] { return work(call); }); });
    }
};

// Refusals are logged at debug level with who asked, for what and by which rule; never with
// the call's arguments, which may hold what the user typed.
void log_refusal(const Call& call, const std::string& rule);

// "'<label>' is not in the permission table."
std::string not_in_table(std::string_view label);

// Where an operation is carried out.
enum class Runs {
    // On the main thread as it arrives: the operation answers at once or hands its platform
    // part to the main loop, and waits on nothing; carried to a thread, it would only come
    // straight back.
    in_place,
    // On the HTTP client table's transfer thread, where it starts an exchange and returns: the
    // network's waits cost no thread, and never hold up the other modules.
    transfer,
};

// Carries out one operation with its arguments read as fields. A failure it returns rejects
// the call; otherwise it has answered, or handed the answer on.
using HandlerFunction = Status(const Context&, const CallPtr&, const Fields&);
using Handler = HandlerFunction*;

// One row of the permission table: an enabled operation, where it runs and what carries it out.
struct Operation {
    std::string_view module;
    std::string_view name;
    Runs runs;
    Handler handler;
};

// The handlers, each module in a file of its own in this folder.
namespace app {
HandlerFunction get_version, get_name, get_shell_version;
}
namespace process {
HandlerFunction exit_client;
}
namespace window {
HandlerFunction create, query, change;
// The window queries and changes, as a page writes them.
void add_names(PermissionNames& names);
} // namespace window
namespace shell {
HandlerFunction open_link;
}
namespace event {
HandlerFunction listen, unlisten, emit;
}
namespace dialog {
HandlerFunction ask;
}
namespace notification {
HandlerFunction notify, request_permission, is_permission_granted;
}
namespace http {
HandlerFunction create_client, drop_client, request;
}
namespace clipboard {
HandlerFunction write_text, read_text;
}

// Lists names as "`a`, `b`, `c`" for the messages that say what was expected.
template <typename Names, typename Keep> std::string one_of(const Names& names, Keep keep) {
    std::string list;
    for (const auto& entry : names) {
        if (!keep(entry))
            continue;
        if (!list.empty())
            list += ", ";
        list += "`" + std::string(entry.name) + "`";
    }
    return list;
}

} // namespace modules
} // namespace ws::core
