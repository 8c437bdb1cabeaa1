// Runs the native side of one kind of page call N times, for callgrind to count instructions.
//
//   bridge_call_driver command|module|asset N
//
// command: evaluate_javascript from the player page to a label that names no window, through
//          the real access gate and the real command table, rejected at once;
// module:  app/getVersion from the player page, through the gate and the module dispatcher,
//          whose worker answers it;
// asset:   the loader page's request for main.js, served from the real asset table.
// Every answer is encoded as the transport encodes it and posted to the main loop before it
// counts, and the next call starts once the last one has been answered, as a page calling in
// sequence would see it.
#include "commands.h"
#include "service_settings.h"
#include "start_record.h"

#include "core/access_gate.h"
#include "core/asset_serving.h"
#include "core/bridge_router.h"
#include "core/event_bus.h"
#include "core/module_dispatch.h"
#include "core/task_pool.h"
#include "support/fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using nlohmann::json;

// The command host of the client at rest: the loader and player windows exist.
class TwoWindows : public ws::CommandHost {
public:
    bool window_exists(std::string_view label) const override {
        return label == "loader" || label == "main";
    }
    ws::Status evaluate_script(std::string_view, std::string) override { return {}; }
    void exit_process(int code) override { std::exit(code); }
};

// The reply text the transport hands back to the page.
std::string reply_text(const ws::Answer& answer) { return ws::answer_text(answer); }

} // namespace

int main(int argc, char** argv) {
    const char* kind = argc == 3 ? argv[1] : "";
    const char* text = nullptr;
    const bool asset = std::strcmp(kind, "asset") == 0;
    if (asset)
        text = "wsasset://localhost/main.js";
    else if (std::strcmp(kind, "command") == 0)
        text = R"({"kind":"command","name":"evaluate_javascript","args":{"windowLabel":"nowhere","payload":""}})";
    else if (std::strcmp(kind, "module") == 0)
        text = R"({"kind":"module","module":"app","op":"getVersion","args":{}})";
    if (!text) {
        std::fprintf(stderr, "usage: %s command|module|asset N\n", argv[0]);
        return 2;
    }
    const long calls = std::strtol(argv[2], nullptr, 10);

    auto record = ritmo::build_start_record();
    if (!record) {
        std::fprintf(stderr, "%s\n", record.message().c_str());
        return 1;
    }
    ws::core::AccessGate gate("wsasset://localhost",
                              record->config.security.remote_domain_access);
    ws::test::FakePlatform platform;
    ws::core::EventBus events{platform};
    ws::core::TaskPool workers{4};
    ws::core::ModuleDispatcher modules{*record, platform, events, workers};
    TwoWindows host;
    ws::core::BridgeRouter router(gate, ritmo::handle_command, host, modules);

    if (asset) {
        std::size_t body_bytes = 0;
        for (long i = 0; i < calls; ++i)
            body_bytes += ws::core::serve_asset(record->assets, "wsasset://localhost", text,
                                                "wsasset://localhost")
                              .body.size();
        std::printf("%ld requests served, %zu body bytes\n", calls, body_bytes);
        return 0;
    }

    const std::string page = std::string("https://") + ritmo::service_host + "/webplayer/";
    long answered = 0;
    std::size_t reply_bytes = 0;
    for (long i = 0; i < calls; ++i) {
        ws::AnswerChannel answer([&](ws::Answer result) {
            platform.post_to_main([&, reply = reply_text(result)] {
                reply_bytes += reply.size();
                ++answered;
            });
        });
        router.handle("main", page, text, std::move(answer));
        platform.run_until([&] { return answered == i + 1; });
    }
    std::printf("%ld calls answered, %zu reply bytes\n", answered, reply_bytes);
    return 0;
}
