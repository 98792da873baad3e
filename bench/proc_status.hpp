#pragma once
// Memory figures of a running process as Linux reports them in /proc/<pid>/status.

#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/proc_status.hpp"

namespace orvel::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field) {
    const auto value = test::status_field(pid, field);
    return value ? std::atol(value->c_str()) : -1;
}

inline long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS");
}

inline double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace orvel::bench
