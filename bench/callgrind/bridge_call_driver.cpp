// Runs the native side of one kind of page call N times, for callgrind to count instructions.
//
//   bridge_call_driver command|module|granted|ask|asset N [--time]
//
// command: evaluate_javascript from the player page to a label that names no window, through
//          the session's document check, the real access gate and the real command table,
//          rejected at once;
// module:  app/getVersion from the player page, through the session, the gate and the module
//          dispatcher;
// granted: notification/isPermissionGranted, which every player document calls at its load;
// ask:     dialog/ask, answered by the fake platform's dialog at once;
// asset:   the loader page's request for main.js, through the session's requester lookup,
//          served from the real asset table.
// Every answer is encoded as the transport encodes it and posted to the main loop before it
// counts, and the next call starts once the last one has been answered, as a page calling in
// sequence would see it. With --time it prints the wall time per call as well, which counts
// the waits for other threads that callgrind does not.
#include "commands.h"
#include "service_settings.h"
#include "start_record.h"

#include "core/session.h"
#include "support/fake_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* kind = argc >= 3 ? argv[1] : "";
    const char* text = nullptr;
    const bool asset = std::strcmp(kind, "asset") == 0;
    if (asset)
        text = "wsasset://localhost/main.js";
    else if (std::strcmp(kind, "command") == 0)
        text = R"({"kind":"command","name":"evaluate_javascript","args":{"windowLabel":"nowhere","payload":""}})";
    else if (std::strcmp(kind, "module") == 0)
        text = R"({"kind":"module","module":"app","op":"getVersion","args":{}})";
    else if (std::strcmp(kind, "granted") == 0)
        text = R"({"kind":"module","module":"notification","op":"isPermissionGranted","args":{}})";
    else if (std::strcmp(kind, "ask") == 0)
        text = R"({"kind":"module","module":"dialog","op":"ask","args":{"message":"Play?"}})";
    const bool timed = argc == 4 && std::strcmp(argv[3], "--time") == 0;
    if (!text || (argc != 3 && !timed)) {
        std::fprintf(stderr, "usage: %s command|module|granted|ask|asset N [--time]\n", argv[0]);
        return 2;
    }
    const long calls = std::strtol(argv[2], nullptr, 10);

    auto record = ritmo::build_start_record();
    if (!record) {
        std::fprintf(stderr, "%s\n", record.message().c_str());
        return 1;
    }
    ws::test::FakePlatform platform;
    ws::core::Session session{*record, ritmo::handle_command, platform};
    // The client at rest: the loader and the player windows exist, and the player's document is
    // the one its window shows.
    const std::string page = std::string("https://") + ritmo::service_host + "/webplayer/";
    constexpr std::uint64_t document = 1;
    ws::WindowDescription player;
    player.label = "main";
    player.address = ws::WindowAddress::absolute(page);
    for (const auto& description : {record->config.windows.front(), player}) {
        if (!session.create_window(description)) {
            std::fprintf(stderr, "cannot make the window `%s`\n", description.label.c_str());
            return 1;
        }
    }
    session.committed("main", page);
    session.document_announced("main", document, page);
    const std::string& loader = record->config.windows.front().label;
    const std::string loader_page = std::string(ws::core::asset_origin) + "/loader.html";
    session.committed(loader, loader_page);
    session.document_announced(loader, document + 1, loader_page);

    if (asset) {
        std::size_t body_bytes = 0;
        for (long i = 0; i < calls; ++i)
            body_bytes += session.serve_asset(loader, text).body.size();
        std::printf("%ld requests served, %zu body bytes\n", calls, body_bytes);
        return 0;
    }

    long answered = 0;
    std::size_t reply_bytes = 0;
    std::string first_reply;
    const auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        // The transport sends the reply from the main loop, where the session hands it over.
        session.page_message("main", document, text, [&](ws::core::Session::PageAnswer answer) {
            const std::string& reply = answer.text;
            if (first_reply.empty())
                first_reply = reply;
            platform.post_to_main([&, size = reply.size()] {
                reply_bytes += size;
                ++answered;
            });
        });
        platform.run_until([&] { return answered == i + 1; });
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
    std::printf("%ld calls answered, %zu reply bytes, the first %s\n", answered, reply_bytes,
                first_reply.c_str());
    if (timed)
        std::printf("%.2f us per call\n", spent.count() / static_cast<double>(calls));
    return 0;
}
