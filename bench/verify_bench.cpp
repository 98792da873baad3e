// The model check's speed on a 1 GiB file in the page cache, as a share of what OpenSSL's
// SHA-256 does over 128 KiB blocks in memory, measured in the same run (target >= 0.93). This is
// the ModelStore::verify call alone, in this process; check_job_bench times the check as a job
// of the real program. Beside it, the times of `openssl dgst -sha256` and `sha256sum` on the
// same file.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/io_context.hpp>

#include "figure.hpp"
#include "local/model_store.hpp"
#include "sha256_reference.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t k_file_size = std::size_t{1} << 30;
constexpr std::size_t k_block = 131'072;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex(const unsigned char* d, unsigned int n) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += k_hex[d[i] >> 4];
        s += k_hex[d[i] & 0xF];
    }
    return s;
}

double command_seconds(const std::string& command) {
    const auto start = Clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    const double s = seconds_since(start);
    return rc == 0 ? s : -1.0;
}

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const fs::path root = dir.path();

    // A file of pseudo-random content, its digest computed while writing it.
    std::vector<unsigned char> block(k_block);
    std::mt19937_64 random(1);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string digest_dir = "digest";
    std::string sha;
    fs::path file;
    {
        // The directory name must be the digest, which is known only at the end: write first,
        // rename after.
        const fs::path tmp = root / "file";
        std::ofstream out(tmp, std::ios::binary);
        for (std::size_t done = 0; done < k_file_size; done += k_block) {
            for (std::size_t i = 0; i < k_block; i += 8) {
                const std::uint64_t r = random();
                std::memcpy(block.data() + i, &r, 8);
            }
            EVP_DigestUpdate(ctx, block.data(), block.size());
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
        out.close();
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        sha = hex(d, n);
        file = root / "models" / sha / "model.gguf";
        fs::create_directories(file.parent_path());
        fs::rename(tmp, file);
    }
    EVP_MD_CTX_free(ctx);

    const orvel::local::CatalogModel model{"bench", "", "", "", "model.gguf", sha, "", k_file_size};
    const orvel::local::ModelStore store(root);
    auto verify_seconds = [&] {
        boost::asio::io_context io;
        const auto start = Clock::now();
        auto r = orvel::test::run_async(io, store.verify(model), std::chrono::minutes(5));
        const double s = seconds_since(start);
        if (!r) {
            std::fprintf(stderr, "verify failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
        return s;
    };

    verify_seconds();  // warms the page cache and the pool
    double best_verify = 1e9;
    double best_memory = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_verify = std::min(best_verify, verify_seconds());
        best_memory = std::min(best_memory, orvel::bench::in_memory_sha256_seconds(k_file_size));
    }
    const double gib = static_cast<double>(k_file_size) / (1 << 30);
    std::printf("ModelStore::verify, 1 GiB in the page cache: %.3f s (%.2f GiB/s)\n", best_verify,
                gib / best_verify);
    std::printf("EVP SHA-256 in memory, 128 KiB blocks:      %.3f s (%.2f GiB/s)\n", best_memory,
                gib / best_memory);
    const double ratio = best_memory / best_verify;
    std::printf("ratio in-memory / verify:                   %.3f (target >= 0.93)\n", ratio);
    orvel::bench::figure("model-check-call-vs-memory", ratio, ">=", 0.93);
    std::string openssl_command = "openssl dgst -sha256 '";
    openssl_command.append(file.string()).append("'");
    std::string coreutils_command = "sha256sum '";
    coreutils_command.append(file.string()).append("'");
    const double openssl = command_seconds(openssl_command);
    const double coreutils = command_seconds(coreutils_command);
    if (openssl >= 0) std::printf("openssl dgst -sha256:                       %.3f s\n", openssl);
    if (coreutils >= 0)
        std::printf("sha256sum:                                  %.3f s\n", coreutils);
    return 0;
}
