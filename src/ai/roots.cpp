// The public root certificates that outgoing TLS trusts, compiled into the program so that
// neither the operating system's trust store nor any file is consulted at run time.
//
// data/roots.pem is a PEM bundle whose first and last lines also make it a raw string literal,
// so it is included here as it is; scripts/refresh-roots.sh refreshes it from Debian's copy of
// Mozilla's root store.

#include "ai/tls.hpp"

#include <string_view>

namespace orvel::detail {

std::string_view builtin_root_certificates() {
    static constexpr char k_roots[] =
#include "../../data/roots.pem"
        ;
    return {k_roots, sizeof k_roots - 1};
}

}  // namespace orvel::detail
