#pragma once
// The reference of the model check's benchmarks: OpenSSL's SHA-256 over data already in memory,
// 128 KiB per update, the speed a check of a page-cached file can at best reach.

#include <chrono>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

namespace orvel::bench {

inline constexpr std::size_t k_sha256_block = 131'072;

// Seconds SHA-256 takes over `bytes` bytes of one in-memory block.
inline double in_memory_sha256_seconds(std::uint64_t bytes) {
    using Clock = std::chrono::steady_clock;
    const std::vector<unsigned char> block(k_sha256_block, 0x5a);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto start = Clock::now();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < bytes; done += k_sha256_block) {
        EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EVP_MD_CTX_free(ctx);
    return seconds;
}

}  // namespace orvel::bench
