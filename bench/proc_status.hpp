#pragma once
// Memory figures of a running process as Linux reports them in /proc/<pid>/status.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace orvel::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

inline long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS");
}

inline double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace orvel::bench
