// The client's helper processes and memory figures, read from /proc inside the sandbox.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct ProcessEntry {
    pid_t pid = 0;
    std::string program; // the file name of argv[0], such as "WebKitWebProcess"
};

// Every live process below `root` (children, their children, ...), in no fixed order. The web
// engine renames its processes' threads, so the program is taken from the command line.
std::vector<ProcessEntry> descendants(pid_t root);

// The descendants of `root` whose program is `program`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& program);

// How long ago `pid` started, from /proc/<pid>/stat and /proc/uptime; nothing once it is gone.
std::optional<double> process_age_s(pid_t pid);

// A "kB" line of /proc/<pid>/status, such as VmRSS or VmHWM; nothing once the process is gone.
std::optional<long> status_kib(pid_t pid, const std::string& field);

// The proportional set size from /proc/<pid>/smaps_rollup: the process's own pages plus its
// share of pages mapped by others.
std::optional<long> pss_kib(pid_t pid);

// Any "kB" line of /proc/<pid>/smaps_rollup, such as Pss_Anon or Pss_File.
std::optional<long> smaps_rollup_kib(pid_t pid, const std::string& field);

} // namespace e2e
