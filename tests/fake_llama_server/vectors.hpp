#pragma once
// The embedding that the fake engine returns for a text: deterministic, unit length, different
// for texts that differ in any byte (spaces included). Shared with the tests, which compare.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fake_llama {

inline constexpr std::size_t k_embedding_dimension = 1024;

inline std::vector<float> embedding_for(std::string_view text,
                                        std::size_t dimension = k_embedding_dimension) {
    std::uint64_t state = 1469598103934665603ull;  // FNV-1a over the bytes seeds a SplitMix64
    for (unsigned char c : text) {
        state ^= c;
        state *= 1099511628211ull;
    }
    std::vector<double> raw(dimension);
    double sum = 0.0;
    for (double& x : raw) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        x = static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0;
        sum += x * x;
    }
    const double norm = std::sqrt(sum);
    std::vector<float> out;
    out.reserve(dimension);
    for (double x : raw)
        out.push_back(static_cast<float>(x / norm));
    return out;
}

}  // namespace fake_llama
