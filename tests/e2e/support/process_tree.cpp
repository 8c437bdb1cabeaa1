/*
 * Turns text under /proc into a process's parent, program, age and memory figures, and joins the
 * parent pids into a walk of the tree below a root. The figures come through stat_fields or
 * kib_field, which read the file afresh on each call, so nothing is cached. A process may exit
 * between two reads; a lookup that finds its file gone gives an empty value rather than an error.
 */
#include "support/process_tree.h"

#include "support/sandbox_env.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

namespace e2e {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and
// parentheses and so ends at the last ')'; the first of them is the state (field 3).
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok())
        return std::nullopt;
    auto close = stat.value().rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.value().substr(close + 1));
    std::vector<std::string> fields;
    // Splitting on blanks puts field n of the file at index n - 3, so the parent pid, field 4, is
    // at index 1.
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The parent pid, field 4 of /proc/<pid>/stat.
std::optional<pid_t> parent_of(pid_t pid) {
    auto fields = stat_fields(pid);
    if (!fields || fields->size() < 2)
        return std::nullopt;
    return static_cast<pid_t>(std::strtol((*fields)[1].c_str(), nullptr, 10));
}

// The kernel ends each argument with a NUL byte, so argv[0] runs up to the first one, and
// "/usr/libexec/WebKitWebProcess" gives "WebKitWebProcess". The result is empty for a process that
// is gone or has no command line.
std::string program_of(pid_t pid) {
    auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline.ok())
        return "";
    std::string argv0 = cmdline.value().substr(0, cmdline.value().find('\0'));
    auto slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::optional<long> kib_field(const std::string& path, const std::string& field) {
    auto text = read_file(path);
    if (!text.ok())
        return std::nullopt;
    std::istringstream lines(text.value());
    std::string line;
    while (std::getline(lines, line)) {
        // The colon is part of the match, so a search for Pss passes over a "Pss_Anon:" line.
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        // strtol skips the blanks before the number and stops at the " kB" after it.
        return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

} // namespace

std::optional<double> process_age_s(pid_t pid) {
    auto fields = stat_fields(pid);
    auto uptime = read_file("/proc/uptime");
    // Field 22, the start time in clock ticks after boot, is the 20th after the name.
    if (!fields || fields->size() < 20 || !uptime.ok())
        return std::nullopt;
    // Both times count from boot: a start at tick 5000 with 100 ticks a second is 50 s, and an
    // uptime of 80 s makes the age 30 s.
    const double started = std::strtod((*fields)[19].c_str(), nullptr) /
                           static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::strtod(uptime.value().c_str(), nullptr) - started;
}

std::vector<ProcessEntry> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return {};
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Entries that are not processes, such as "self" or "uptime", are not plain positive
        // numbers.
        if (pid <= 0 || *end != '\0')
            continue;
        // A process that ended since readdir named it has no parent to read and is left out.
        if (auto parent = parent_of(static_cast<pid_t>(pid)))
            children.emplace(*parent, static_cast<pid_t>(pid));
    }
    // The walk uses the parent links gathered above and reads /proc again just for program names.
    // The root itself is not in the result.
    std::vector<ProcessEntry> found;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back({it->second, program_of(it->second)});
            queue.push_back(it->second);
        }
    }
    return found;
}

std::vector<pid_t> descendants_named(pid_t root, const std::string& program) {
    std::vector<pid_t> pids;
    for (const ProcessEntry& entry : descendants(root))
        if (entry.program == program)
            pids.push_back(entry.pid);
    return pids;
}

std::optional<long> status_kib(pid_t pid, const std::string& field) {
    return kib_field("/proc/" + std::to_string(pid) + "/status", field);
}

std::optional<long> pss_kib(pid_t pid) {
    return smaps_rollup_kib(pid, "Pss");
}

std::optional<long> smaps_rollup_kib(pid_t pid, const std::string& field) {
    return kib_field("/proc/" + std::to_string(pid) + "/smaps_rollup", field);
}

} // namespace e2e
