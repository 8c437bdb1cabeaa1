// Turning the start at login on and off: what is written where, and that a failure leaves
// everything as it was.
#include "autostart.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace ritmo {
namespace {

// A user manager held in memory. It cannot have the unit while it does not answer, but enabled is
// reported whatever the other flags say.
class FakeManager : public UserManager {
public:
    bool answers = true;
    bool installed = true;
    bool enabled = false;
    bool refuse_changes = false;
    int changes = 0;

    bool reachable() override { return answers; }
    bool has_unit() override { return answers && installed; }
    ws::Result<bool> unit_enabled() override { return enabled; }
    ws::Status enable_unit() override { return change(true); }
    ws::Status disable_unit() override { return change(false); }

private:
    ws::Status change(bool to) {
        // Counted before the refusal, so changes is the number of attempts, and zero proves that
        // the code never tried.
        ++changes;
        if (refuse_changes)
            return ws::error("Access denied");
        enabled = to;
        return {};
    }
};

// nullopt means the file could not be opened, an empty string that it is empty; the failure test
// needs the difference to tell an entry left behind from none at all.
std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class Autostart : public testing::Test {
public:
    void SetUp() override {
        // Each test gets its own config folder, so the user's real one is not written to. The path
        // is copied into m_places before g_free releases it.
        gchar* dir = g_dir_make_tmp("autostart-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        m_places.config_home = dir;
        m_places.program = "/usr/bin/ritmolenta";
        g_free(dir);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + m_places.config_home + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string entry() const {
        return m_places.config_home + "/autostart/ru.ritmolenta.player.desktop";
    }
    AutostartOutcome run(std::string_view word) { return run_autostart(word, m_manager, m_places); }

    FakeManager m_manager;
    AutostartPlaces m_places;
};

TEST_F(Autostart, on_with_a_user_manager_enables_the_unit_and_an_entry_that_starts_it) {
    AutostartOutcome outcome = run("on");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(m_manager.enabled);
    auto text = read(entry());
    ASSERT_TRUE(text);
    // The newlines on both sides make the match a whole line, so a longer command would not pass.
    EXPECT_NE(text->find("\nExec=systemctl --user start ritmolenta.service\n"), std::string::npos)
        << *text;
    // systemd also turns autostart entries into units of its own; this key makes it leave the
    // entry alone, so the client is not started twice.
    EXPECT_NE(text->find("\nX-systemd-skip=true\n"), std::string::npos) << *text;
    EXPECT_NE(outcome.out.find("again after a crash"), std::string::npos) << outcome.out;
    EXPECT_EQ(run("status").out, outcome.out);
}

TEST_F(Autostart, on_without_the_unit_writes_an_entry_that_starts_the_program_itself) {
    // installed is false in both passes, so only the reason for the missing unit differs. Each
    // pass ends with off, which removes the entry, so the second starts from nothing.
    for (bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "a manager without the unit" : "no user manager");
        m_manager.answers = answers;
        m_manager.installed = false;
        AutostartOutcome outcome = run("on");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(m_manager.changes, 0);
        auto text = read(entry());
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\nExec=/usr/bin/ritmolenta\n"), std::string::npos) << *text;
        EXPECT_EQ(text->find("X-systemd-skip"), std::string::npos) << *text;
        EXPECT_NE(outcome.out.find("nothing starts it again"), std::string::npos) << outcome.out;
        EXPECT_EQ(run("status").status, 0);
        EXPECT_EQ(run("status").out.rfind("on: ", 0), 0u);
        EXPECT_EQ(run("off").status, 0);
        EXPECT_FALSE(read(entry()));
    }
}

TEST_F(Autostart, off_disables_the_unit_and_removes_the_entry) {
    ASSERT_EQ(run("on").status, 0);
    AutostartOutcome outcome = run("off");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(m_manager.enabled);
    EXPECT_FALSE(read(entry()));
    EXPECT_EQ(run("status").out, "off: the client does not start at login");
    // Turning off what is off is no failure.
    EXPECT_EQ(run("off").status, 0);
}

TEST_F(Autostart, a_failure_leaves_the_unit_and_the_entry_as_they_were) {
    struct Case {
        const char* name;
        const char* word;
        std::function<void(Autostart&)> arrange;
    };
    const std::string earlier = "[Desktop Entry]\nType=Application\nExec=/opt/old\n";
    // Each case arranges one obstacle. In the first a plain file takes the place of the autostart
    // folder, so no entry can be written. The next two have an earlier entry and a manager that
    // refuses, so the entry must be the earlier one, byte for byte, after the failed change.
    std::vector<Case> cases = {
        {"the folder cannot be made", "on",
         [](Autostart& t) { write(t.m_places.config_home + "/autostart", "a file"); }},
        {"the manager refuses to enable", "on",
         [&](Autostart& t) {
             g_mkdir(std::string(t.m_places.config_home + "/autostart").c_str(), 0700);
             write(t.entry(), earlier);
             t.m_manager.refuse_changes = true;
         }},
        {"the manager refuses to disable", "off",
         [&](Autostart& t) {
             g_mkdir(std::string(t.m_places.config_home + "/autostart").c_str(), 0700);
             write(t.entry(), earlier);
             t.m_manager.enabled = true;
             t.m_manager.refuse_changes = true;
         }},
        {"no manager answers for an enabled unit", "off",
         [&](Autostart& t) {
             // A file in the wants folder is how systemd records an enabled unit on disk. With no
             // manager to disable it, off has to fail and must not remove the entry alone.
             std::string wants = t.m_places.config_home + "/systemd/user/graphical-session.target.wants";
             g_mkdir_with_parents(wants.c_str(), 0700);
             write(wants + "/ritmolenta.service", "");
             g_mkdir(std::string(t.m_places.config_home + "/autostart").c_str(), 0700);
             write(t.entry(), earlier);
             t.m_manager.answers = false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already run for the test, so its folder is removed and a new one made for each
        // case; the framework's own TearDown clears the last one.
        TearDown();
        SetUp();
        m_manager = FakeManager{};
        c.arrange(*this);
        std::optional<std::string> before = read(entry());
        bool enabled_before = m_manager.enabled;
        AutostartOutcome outcome = run(c.word);
        // Status 1 is a failure to carry out a known word; an unknown word gives 2.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_EQ(outcome.err.rfind("ritmolenta: --autostart: ", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(read(entry()), before);
        EXPECT_EQ(m_manager.enabled, enabled_before);
    }
}

TEST_F(Autostart, an_unknown_word_is_refused_and_changes_nothing) {
    // The word must match in full and in lower case: neither ON nor on followed by an option
    // counts as on.
    for (const char* word : {"", "yes", "ON", "on --now"}) {
        AutostartOutcome outcome = run(word);
        EXPECT_EQ(outcome.status, 2) << word;
        EXPECT_NE(outcome.err.find("on, off or status"), std::string::npos) << outcome.err;
        EXPECT_FALSE(read(entry()));
        EXPECT_EQ(m_manager.changes, 0);
    }
}

TEST_F(Autostart, a_disabled_entry_reads_as_off) {
    g_mkdir(std::string(m_places.config_home + "/autostart").c_str(), 0700);
    // In the desktop entry format Hidden=true means the entry counts as deleted, so the file being
    // there is not enough for on.
    write(entry(), "[Desktop Entry]\nExec=/usr/bin/ritmolenta\nHidden=true\n");
    EXPECT_EQ(run("status").out, "off: the client does not start at login");
}

TEST(AutostartPlaces, a_relative_or_empty_config_home_counts_as_unset) {
    struct Case {
        const char* xdg;
        std::string folder;
    };
    for (const Case& c : {
             Case{"/srv/conf", "/srv/conf"},
             Case{"rel/conf", "/home/u/.config"},
             Case{"./conf", "/home/u/.config"},
             Case{"", "/home/u/.config"},
             Case{nullptr, "/home/u/.config"},
         }) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(config_home_from(c.xdg, "/home/u"), c.folder);
    }
}

TEST(DesktopExecValue, quotes_what_the_entry_format_reserves) {
    struct Case {
        std::string program;
        std::string value;
    };
    std::vector<Case> cases = {
        {"/usr/bin/ritmolenta", "/usr/bin/ritmolenta"},
        {"/opt/100%/ritmolenta", "/opt/100%%/ritmolenta"},
        {"/home/a b/ritmolenta", "\"/home/a b/ritmolenta\""},
        {"/home/$x/`y`/\"z\"", "\"/home/\\\\$x/\\\\`y\\\\`/\\\\\"z\\\\\"\""},
        {"/home/a\\b", "\"/home/a\\\\\\\\b\""},
        {"relative/ritmolenta", ""},
        {"/home/a\nb", ""},
    };
    for (const Case& c : cases) {
        std::string value = desktop_exec_value(c.program);
        EXPECT_EQ(value, c.value) << c.program;
        // An empty value has nothing to read back, and g_shell_parse_argv does not turn %% back
        // into %.
        if (value.empty() || c.program.find('%') != std::string::npos)
            continue;
        // Read back as a desktop launcher does: the key file's escapes, then the quoting.
        g_autoptr(GKeyFile) file = g_key_file_new();
        std::string text = "[Desktop Entry]\nExec=" + value + "\n";
        ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE,
                                              nullptr));
        g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
        EXPECT_EQ(g_strv_length(argv), 1u);
        EXPECT_EQ(std::string(argv[0]), c.program);
        g_strfreev(argv);
    }
}

} // namespace
} // namespace ritmo
