#pragma once
// One line per figure, in the form scripts/bench.sh collects from every benchmark's output:
//
//   FIGURE <name> <value> <target> holds|misses
//
// <name> is one word (letters, digits, '-', '_', '.'; say the unit in it: "-ms", "-mib"),
// <target> a comparison and a number without spaces (">=0.93", "<=8"). A benchmark prints its
// human-readable lines as before and one FIGURE line per figure that has a target.

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace orvel::bench {

// Prints the FIGURE line; true when the figure holds.
inline bool figure(const char* name, double value, std::string_view comparison, double target) {
    bool holds = false;
    if (comparison == ">=") {
        holds = value >= target;
    } else if (comparison == "<=") {
        holds = value <= target;
    } else if (comparison == ">") {
        holds = value > target;
    } else if (comparison == "<") {
        holds = value < target;
    } else {
        throw std::invalid_argument("unknown comparison");
    }
    std::printf("FIGURE %s %.3f %.*s%g %s\n", name, value, static_cast<int>(comparison.size()),
                comparison.data(), target, holds ? "holds" : "misses");
    std::fflush(stdout);
    return holds;
}

}  // namespace orvel::bench
