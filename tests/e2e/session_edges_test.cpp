// One client per session where the session's runtime folder is out of the ordinary.
#include "support/client_test.h"
#include "support/settled_player.h"

#include <sys/stat.h>

namespace e2e {
namespace {

class SessionEdges : public ClientTest {};

// A runtime folder whose path is long (a deep home folder, where the runtime folder falls back to
// the cache folder) still allows one client only: a second launch hands over and ends with 0.
TEST_F(SessionEdges, with_a_long_runtime_folder_path_a_second_launch_still_hands_over) {
    serve_settled_player("");
    auto environment = client_environment(m_env);
    std::string runtime = environment.at("XDG_RUNTIME_DIR") + "/" + std::string(80, 'r');
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    environment["XDG_RUNTIME_DIR"] = runtime;

    start_client({}, environment);
    ASSERT_TRUE(wait_for_shown_player());

    auto second = ClientProcess::spawn(build_paths().client, {}, environment);
    ASSERT_TRUE(second.ok()) << second.message();
    auto ended = second.value()->wait_for_exit(generous_deadline);
    EXPECT_TRUE(ended && ended->exited_with(0))
        << "a second client runs beside the first: "
        << (ended ? ended->describe() : std::string("still running")) << "\n"
        << m_client->stderr_text();
}

} // namespace
} // namespace e2e
