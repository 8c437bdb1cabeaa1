// Starting at login, as a shop's user turns it on from a terminal, and the client run by the
// user's own systemd: back after it is killed, closed for good when the user closed it.
#include "support/client_test.h"
#include "support/x_input.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> read_text(const std::string& path) {
    auto text = read_file(path);
    if (!text.ok())
        return std::nullopt;
    return text.value();
}

class StartAtLogin : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        gchar* dir = g_dir_make_tmp("config-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        m_config = dir;
        g_free(dir);
        m_environment = client_environment(m_env);
        m_environment["XDG_CONFIG_HOME"] = m_config;
    }

    std::string entry() const { return m_config + "/autostart/ru.ritmolenta.player.desktop"; }

    // Runs the client with these arguments to its end; the whole exchange is short.
    struct Outcome {
        ExitStatus status;
        std::string out;
        std::string err;
    };
    Outcome run_client(const std::vector<std::string>& args) {
        auto client = ClientProcess::spawn(build_paths().client, args, m_environment);
        EXPECT_TRUE(client.ok()) << client.message();
        if (!client.ok())
            return {};
        auto status = (*client)->wait_for_exit(generous_deadline);
        EXPECT_TRUE(status) << "the client did not end";
        if (!status)
            return {};
        return {*status, (*client)->stdout_text(), (*client)->stderr_text()};
    }

    std::string m_config;
    std::map<std::string, std::string> m_environment;
};

TEST_F(StartAtLogin, without_a_user_manager_an_entry_starts_the_client_and_off_removes_it) {
    Outcome on = run_client({"--autostart", "on"});
    EXPECT_TRUE(on.status.exited_with(0)) << on.status.describe() << on.err;
    EXPECT_NE(on.out.find("nothing starts it again after a crash"), std::string::npos) << on.out;
    auto text = read_text(entry());
    ASSERT_TRUE(text) << "no autostart entry";
    EXPECT_NE(text->find("\nExec=" + build_paths().client + "\n"), std::string::npos) << *text;
    // The entry is one a desktop accepts.
    std::string entry_path = entry();
    gchar* argv[] = {const_cast<gchar*>("desktop-file-validate"), entry_path.data(), nullptr};
    gint wait_status = 0;
    gchar* validate_out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &validate_out, nullptr, &wait_status, nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << validate_out;
    g_free(validate_out);

    Outcome status = run_client({"--autostart", "status"});
    EXPECT_TRUE(status.status.exited_with(0));
    EXPECT_EQ(status.out, "on: " + entry() + " starts the client at login\n");

    Outcome off = run_client({"--autostart", "off"});
    EXPECT_TRUE(off.status.exited_with(0)) << off.err;
    EXPECT_FALSE(read_text(entry()));
    EXPECT_EQ(run_client({"--autostart", "status"}).out,
              "off: the client does not start at login\n");
}

TEST_F(StartAtLogin, a_word_it_does_not_know_or_a_folder_it_cannot_write_changes_nothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    std::ofstream(m_config + "/autostart") << "a file where the folder belongs";
    for (const Case& c : std::vector<Case>{{{"--autostart"}, 2},
                                           {{"--autostart", "enable"}, 2},
                                           {{"--autostart", "on"}, 1}}) {
        Outcome outcome = run_client(c.args);
        EXPECT_TRUE(outcome.status.exited_with(c.status)) << outcome.status.describe();
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("ritmolenta: --autostart", 0), 0u) << outcome.err;
    }
    EXPECT_EQ(read_text(m_config + "/autostart"), "a file where the folder belongs");
}

// The user's systemd inside the sandbox. It runs only where the system was booted with systemd,
// which it reads from /run/systemd/system; the sandbox's own mount of /run/systemd says so.
class StartAtLoginUnderSystemd : public StartAtLogin {
protected:
    void SetUp() override {
        StartAtLogin::SetUp();
        if (!g_file_test("/lib/systemd/systemd", G_FILE_TEST_IS_EXECUTABLE))
            GTEST_SKIP() << "systemd is not installed (scripts/setup.sh)";
        ASSERT_EQ(mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=755"), 0) << g_strerror(errno);
        ASSERT_EQ(g_mkdir("/run/systemd/system", 0755), 0);

        // The unit as the package installs it, naming the program under test.
        auto unit = read_file(RITMO_UNIT_FILE);
        ASSERT_TRUE(unit) << unit.message();
        std::string text = *unit;
        const std::string exec = "ExecStart=/usr/bin/ritmolenta";
        size_t at = text.find(exec);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, exec.size(), "ExecStart=" + build_paths().client);
        std::string units = m_config + "/systemd/user";
        ASSERT_EQ(g_mkdir_with_parents(units.c_str(), 0700), 0);
        std::ofstream(units + "/ritmolenta.service") << text;

        // As at a login with dbus-user-session: the manager starts first, with no bus of its
        // own yet, and the session's bus is the one it runs; its services and every program of
        // the session use it.
        if (!g_file_test("/usr/lib/systemd/user/dbus.socket", G_FILE_TEST_EXISTS))
            GTEST_SKIP() << "dbus-user-session is not installed (scripts/setup.sh)";
        std::map<std::string, std::string> manager_environment = m_environment;
        manager_environment.erase("DBUS_SESSION_BUS_ADDRESS");
        m_environment["DBUS_SESSION_BUS_ADDRESS"] =
            "unix:path=" + m_environment["XDG_RUNTIME_DIR"] + "/bus";

        std::vector<std::string> args = {"--user"};
        auto manager = ClientProcess::spawn("/lib/systemd/systemd", args, manager_environment);
        ASSERT_TRUE(manager.ok()) << manager.message();
        m_manager = std::move(manager).value();
        auto up = [&] {
            std::string state = systemctl({"is-system-running"});
            return state == "running\n" || state == "degraded\n";
        };
        ASSERT_TRUE(poll_until(up, generous_deadline))
            << "the user manager did not come up: " << m_manager->stderr_text();
    }

    // What `systemctl --user ARGS` printed.
    std::string systemctl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"systemctl", "--user"};
        all.insert(all.end(), args.begin(), args.end());
        return systemctl_like(all);
    }

    // What a program run in the session's environment printed.
    std::string systemctl_like(std::vector<std::string> all) {
        std::vector<gchar*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : m_environment)
            env_strings.push_back(k + "=" + v);
        std::vector<gchar*> envp;
        for (std::string& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        gchar* out = nullptr;
        if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_SEARCH_PATH, nullptr,
                          nullptr, &out, nullptr, nullptr, nullptr))
            return {};
        std::string text = out ? out : "";
        g_free(out);
        return text;
    }

    pid_t main_pid() {
        return std::atoi(systemctl({"show", "-P", "MainPID", "ritmolenta.service"}).c_str());
    }

    // The client the unit runs, once its loader window is on screen; 0 at the deadline.
    pid_t wait_for_client_of_unit(pid_t other_than) {
        pid_t pid = 0;
        poll_until([&] {
            pid = main_pid();
            if (pid <= 0 || pid == other_than)
                return false;
            for (XWindowId w : client_windows(*m_x, pid)) {
                auto state = window_state(*m_x, w);
                if (state && is_loader(*state) && state->mapped)
                    return true;
            }
            return false;
        }, generous_deadline);
        return pid > 0 && pid != other_than ? pid : 0;
    }

    std::unique_ptr<ClientProcess> m_manager;
};

TEST_F(StartAtLoginUnderSystemd, the_unit_brings_a_killed_client_back_and_leaves_a_closed_one_closed) {
    Outcome on = run_client({"--autostart", "on"});
    ASSERT_TRUE(on.status.exited_with(0)) << on.err;
    EXPECT_EQ(on.out, "on: the systemd user unit ritmolenta.service starts the client at login "
                      "and again after a crash\n");
    EXPECT_EQ(systemctl({"is-enabled", "ritmolenta.service"}), "enabled\n");
    EXPECT_EQ(run_client({"--autostart", "status"}).out, on.out);

    // A desktop without a graphical session target runs the entry, which starts the unit.
    auto text = read_text(entry());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=systemctl --user start ritmolenta.service\n"), std::string::npos);
    systemctl({"start", "ritmolenta.service"});
    pid_t first = wait_for_client_of_unit(0);
    ASSERT_GT(first, 0) << "the unit did not start the client";

    // A manual launch while the unit's client runs presents that client and ends.
    Outcome second = run_client({});
    EXPECT_TRUE(second.status.exited_with(0)) << second.status.describe() << second.err;
    EXPECT_EQ(main_pid(), first);

    ASSERT_EQ(kill(first, SIGKILL), 0);
    pid_t again = wait_for_client_of_unit(first);
    EXPECT_GT(again, 0) << "the killed client was not started again";
    EXPECT_EQ(systemctl({"show", "-P", "NRestarts", "ritmolenta.service"}), "1\n");

    // Closing the window ends the client with status 0, and the unit leaves it closed.
    std::optional<WindowState> loader;
    for (XWindowId w : client_windows(*m_x, again))
        if (auto state = window_state(*m_x, w); state && is_loader(*state))
            loader = state;
    ASSERT_TRUE(loader);
    ASSERT_TRUE(request_close(*m_x, loader->id).ok());
    EXPECT_TRUE(poll_until([&] { return main_pid() == 0; }, generous_deadline));
    // Longer than the unit's restart delay.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(main_pid(), 0) << "a client the user closed was started again";
    EXPECT_EQ(systemctl({"show", "-P", "NRestarts", "ritmolenta.service"}), "1\n");
    EXPECT_EQ(systemctl({"show", "-P", "Result", "ritmolenta.service"}), "success\n");

    Outcome off = run_client({"--autostart", "off"});
    EXPECT_TRUE(off.status.exited_with(0)) << off.err;
    EXPECT_EQ(systemctl({"is-enabled", "ritmolenta.service"}), "disabled\n");
    EXPECT_FALSE(read_text(entry()));
}

} // namespace
} // namespace e2e
