#pragma once
// Fields of /proc/<pid>/status, as Linux reports a running process's memory and signal state.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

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

}  // namespace orvel::test
