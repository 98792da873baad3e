#pragma once
// Helpers shared by the tests.

#include <signal.h>
#include <sys/resource.h>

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

// For the object's lifetime this process gives `signal` the disposition `handler` (SIG_IGN or
// SIG_DFL); a child started meanwhile keeps an ignored one through its exec, as from a launcher
// that set it.
class SignalDisposition {
  public:
    SignalDisposition(int signal, void (*handler)(int));
    ~SignalDisposition();
    SignalDisposition(const SignalDisposition&) = delete;
    SignalDisposition& operator=(const SignalDisposition&) = delete;

  private:
    int m_signal;
    struct sigaction m_previous {};
};

// For the object's lifetime this process's file-size limit (the soft one) is `bytes`; a child
// started meanwhile inherits it, as from a launcher that set it.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit m_previous{};
};

// Paths of the built programs (set by CMake).
std::filesystem::path runtime_binary();  // orvel-ai-runtime-fixture
// orvel-ai-runtime-short: the fixture program with short time limits (tests/fixtures).
std::filesystem::path short_limits_runtime_binary();
std::filesystem::path fake_llama_server_binary();

}  // namespace orvel::test
