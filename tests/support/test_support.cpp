#include "support/test_support.hpp"

#include <stdlib.h>

#include <string>

namespace orvel::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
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
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path runtime_binary() {
    return ORVEL_RUNTIME_BINARY;
}
std::filesystem::path short_limits_runtime_binary() {
    return ORVEL_SHORT_LIMITS_RUNTIME_BINARY;
}
std::filesystem::path fake_llama_server_binary() {
    return ORVEL_FAKE_LLAMA_SERVER_BINARY;
}

}  // namespace orvel::test
