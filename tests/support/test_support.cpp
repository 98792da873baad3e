/*
 * RAII helpers for tests: a temporary directory made by mkdtemp and removed recursively, a signal
 * disposition and a soft file-size limit, each restored by the destructor, and the paths of the
 * built programs taken from compile definitions.
 */
#include "support/test_support.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace orvel::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so templ then holds the created path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Never through a link: it may lead out of the directory (to a source-tree fixture).
        if (it->is_symlink(ec)) continue;
        // Adds owner read, write and execute bits without replacing the others, so remove_all can
        // enter and empty every directory.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // Errors are only stored in ec, so the destructor never throws.
    std::filesystem::remove_all(m_path, ec);
}

SignalDisposition::SignalDisposition(int signal, void (*handler)(int)) : m_signal(signal) {
    // A zeroed sigaction has an empty mask and no flags; the old action is saved for the
    // destructor.
    struct sigaction action {};
    action.sa_handler = handler;
    if (::sigaction(signal, &action, &m_previous) != 0) throw std::runtime_error("sigaction");
}

SignalDisposition::~SignalDisposition() {
    ::sigaction(m_signal, &m_previous, nullptr);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &m_previous) != 0) throw std::runtime_error("getrlimit");
    rlimit lowered = m_previous;
    // Only the soft limit changes; setrlimit fails, and this throws, if bytes exceeds the hard
    // limit.
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_previous);
}

std::filesystem::path runtime_binary() {
    // The macros are compile definitions set by the build.
    return ORVEL_RUNTIME_BINARY;
}
std::filesystem::path short_limits_runtime_binary() {
    return ORVEL_SHORT_LIMITS_RUNTIME_BINARY;
}
std::filesystem::path fake_llama_server_binary() {
    return ORVEL_FAKE_LLAMA_SERVER_BINARY;
}

}  // namespace orvel::test
