// The bridge permission table and the nine modules behind it.
#pragma once

#include "core/event_bus.h"
#include "core/platform.h"
#include "core/task_pool.h"
#include "windowshell/command.h"
#include "windowshell/start_record.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace ws::core {

struct ModuleCall {
    std::string module;
    std::string op;
    nlohmann::json args;
    std::string window_label;
    AnswerChannel answer;
};

class HttpClientTable;

class ModuleDispatcher {
public:
    // `record` and the referenced objects outlive the dispatcher.
    ModuleDispatcher(const StartRecord& record, Platform& platform, EventBus& events,
                     TaskPool& workers);
    ~ModuleDispatcher();

    // Called on the main thread for a call the access gate let through. Answers exactly once
    // (a successful process exit aside), possibly later and from the main loop.
    void dispatch(ModuleCall call);

private:
    const StartRecord& m_record;
    Platform& m_platform;
    EventBus& m_events;
    TaskPool& m_workers;
    std::unique_ptr<HttpClientTable> m_http;
};

} // namespace ws::core
