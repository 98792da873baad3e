#pragma once
// What Linux reports of a process under /proc/<pid>/: its state, and the fields of its status
// (memory and signal state).

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace orvel::test {

// The value of a field ("VmRSS", "SigIgn") with the white space after its colon, or nothing when
// the process or the field is gone.
inline std::optional<std::string> status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    }
    return std::nullopt;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 when it cannot be read.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

// A process that exists and is not a zombie (an orphan's zombie may wait for a reaper that
// never comes inside a container).
inline bool alive(pid_t pid) {
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// True once `pid` is gone or a zombie (no longer running), polled every 10 ms for at most 5 s.
inline bool process_ends(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace orvel::test
