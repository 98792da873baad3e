#pragma once
// Helpers shared by the tests.

#include <chrono>
#include <filesystem>

#include "support/run_async.hpp"

namespace orvel::test {

// A fresh temporary directory, removed with everything in it when the object is destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Paths of the built programs (set by CMake).
std::filesystem::path runtime_binary();  // orvel-ai-runtime-fixture
// orvel-ai-runtime-short: the fixture program with short time limits (tests/fixtures).
std::filesystem::path short_limits_runtime_binary();
std::filesystem::path fake_llama_server_binary();

}  // namespace orvel::test
