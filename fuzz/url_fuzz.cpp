// Feeds arbitrary bytes to the URL parser. Besides the sanitizers, it checks properties that
// hold for every input: a parsed URL's serialization parses back to itself, and replacing
// invalid UTF-8 leaves nothing to replace.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/url.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string clean = orvel::text::decode_utf8_lossy(input);
    if (orvel::text::decode_utf8_lossy(clean) != clean) std::abort();

    if (auto url = orvel::parse_url(input)) {
        const std::string href = url->href();
        auto again = orvel::parse_url(href);
        if (!again || again->href() != href) std::abort();
        if (again->origin() != url->origin()) std::abort();
        (void)url->path_and_query();
    }
    (void)orvel::parse_host(input, false);
    (void)orvel::parse_host(input, true);
    (void)orvel::parse_ipv4(input);
    if (auto v6 = orvel::parse_ipv6(input)) {
        auto back = orvel::parse_ipv6(orvel::serialize_ipv6(*v6));
        if (!back || *back != *v6) std::abort();
    }
    return 0;
}
