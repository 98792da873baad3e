// The URL parser against cases of the URL Standard's own test data that matter to the connection
// policy and the request target: hosts (domains, IPv4 number forms, IPv6), credentials, ports,
// origins, and what must fail.

#include "ai/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

// An input and the href it must serialize to.
struct HrefCase {
    const char* input;
    const char* href;  // nullptr: parsing fails
};

// Checks one case: the serialization, and that it reads back as itself.
void check_href(const HrefCase& c) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // A failure case passes when parse_url returns no value.
    if (c.href == nullptr) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    // Parsing the serialization again must give the same href, so the output is stable under a
    // second parse.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
}

TEST(UrlHref, Hosts) {
    const HrefCase cases[] = {
        // IPv4 in every number form the standard reads.
        HrefCase{"http://127.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7f.1", "http://127.0.0.1/"},
        HrefCase{"http://0177.0.0.1", "http://127.0.0.1/"},
        HrefCase{"http://0x7F000001/", "http://127.0.0.1/"},
        HrefCase{"http://2130706433", "http://127.0.0.1/"},
        HrefCase{"http://127.0.0x0.1", "http://127.0.0.1/"},
        HrefCase{"http://192.0x00A80001", "http://192.168.0.1/"},
        HrefCase{"http://0x", "http://0.0.0.0/"},
        HrefCase{"http://0xffffffff", "http://255.255.255.255/"},
        HrefCase{"http://4294967295", "http://255.255.255.255/"},
        HrefCase{"http://1.2.3.4.", "http://1.2.3.4/"},
        HrefCase{"http://%30%78%37%66.1", "http://127.0.0.1/"},
        HrefCase{"http://4294967296", nullptr}, HrefCase{"http://256.256.256.256", nullptr},
        HrefCase{"http://1.2.3.4.5", nullptr}, HrefCase{"http://1.2.3.09", nullptr},
        HrefCase{"http://09.2.3.4", nullptr}, HrefCase{"http://foo.09", nullptr},
        HrefCase{"http://a.b.c.0x", nullptr}, HrefCase{"http://foo.0x4", nullptr},
        HrefCase{"http://0xffffffff1", nullptr}, HrefCase{"http://1.2.3.4.5.", nullptr},
        // Not a number at the end: a domain.
        HrefCase{"http://1.2.3.a", "http://1.2.3.a/"}, HrefCase{"http://09.a", "http://09.a/"},
        // IPv6, compressed on output.
        HrefCase{"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
        HrefCase{"http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]/"},
        HrefCase{"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        HrefCase{"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
        HrefCase{"http://[1:0::]", "http://[1::]/"},
        HrefCase{"http://[1:2:0:0:3:0:0:4]", "http://[1:2::3:0:0:4]/"},
        HrefCase{"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/"},
        HrefCase{"http://[0:1:0:1:0:1:0:1]", "http://[0:1:0:1:0:1:0:1]/"},
        HrefCase{"http://[::]", "http://[::]/"},
        HrefCase{"http://[2001:DB8::A]", "http://[2001:db8::a]/"},
        HrefCase{"http://[::1.2.3.]", nullptr}, HrefCase{"http://[::1.2.3.4x]", nullptr},
        HrefCase{"http://[::1.2.3.04]", nullptr}, HrefCase{"http://[::256.0.0.1]", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7:8:9]", nullptr}, HrefCase{"http://[1::2::3]", nullptr},
        HrefCase{"http://[:1]", nullptr}, HrefCase{"http://[1:]", nullptr},
        HrefCase{"http://[::1", nullptr}, HrefCase{"http://[www.example.com]/", nullptr},
        // Domains: case, IDNA, percent-decoding, forbidden code points.
        HrefCase{"http://LOCALHOST/", "http://localhost/"},
        HrefCase{"http://localhost./", "http://localhost./"},
        HrefCase{"http://%41.com", "http://a.com/"},
        HrefCase{"http://B\xC3\xBC"
                 "cher.de",
                 "http://xn--bcher-kva.de/"},
        HrefCase{"http://XN--BCHER-KVA.de", "http://xn--bcher-kva.de/"},
        HrefCase{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com/"},  // full-width Go
        HrefCase{"http://a\xE3\x80\x82"
                 "b",
                 "http://a.b/"},  // ideographic full stop
        HrefCase{"http://ab--c.com", "http://ab--c.com/"},
        HrefCase{"http://-x.com", "http://-x.com/"}, HrefCase{"http://a_b.com", "http://a_b.com/"},
        HrefCase{"http://a..b/", "http://a..b/"}, HrefCase{"http://xn--/", nullptr},
        HrefCase{"http://xn--a.com", nullptr}, HrefCase{"http://a%00b", nullptr},
        HrefCase{"http://a%25b", nullptr}, HrefCase{"http://a<b", nullptr},
        HrefCase{"http://a^b", nullptr}, HrefCase{"http://a|b", nullptr},
        HrefCase{"http://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x85", nullptr},  // full-width AB%
        HrefCase{"http://\xEF\xBF\xBD", nullptr},
        HrefCase{"http://\xFF.com", nullptr},  // invalid UTF-8 reads as U+FFFD
        HrefCase{"http://", nullptr}, HrefCase{"http:///", nullptr}, HrefCase{"http://?x", nullptr},
        // Opaque hosts of non-special schemes.
        HrefCase{"foo://h%20st/", "foo://h%20st/"},
        HrefCase{"foo://EX\xC3\xA9/", "foo://EX%C3%A9/"}, HrefCase{"foo://ex ample", nullptr},
        HrefCase{"foo://a<b", nullptr}, HrefCase{"foo://", "foo://"},
        HrefCase{"foo://[::1]/", "foo://[::1]/"}};
    // Domains are percent-decoded before they are checked, so %41 reads as a, while %25 yields a
    // forbidden percent sign and %00 a forbidden NUL; letters are lowercased, non-ASCII labels
    // become xn-- labels, and an invalid xn-- label fails. Hosts of non-special schemes such as
    // foo stay opaque: non-ASCII is percent-encoded, a space fails, and an empty host is allowed.
    for (const auto& c : cases)
        check_href(c);
}

// Credentials end at the last at sign, so in a:b@c:d@e the password is b@c:d and its at sign and
// colon are percent-encoded; empty credentials are dropped, and credentials without a host fail.
// Default ports, 80 for http and 443 for https, are dropped even with leading zeros, as is an
// empty port, while a number past 65535, a non-digit or a port with no host fails.
TEST(UrlHref, Structure) {
    // Space and C0 controls at either end are stripped, and tabs and newlines are removed
    // anywhere, even inside the scheme. Special schemes take backslashes as slashes and need no
    // slashes at all; dot segments resolve, %2e included. Each part has its own percent-encode
    // set: the path encodes space and braces, the query encodes space and the apostrophe but keeps
    // the backtick, and the fragment encodes space.
    const HrefCase cases[] = {
        // Credentials and the at sign.
        HrefCase{"https://u:p@h/", "https://u:p@h/"},
        HrefCase{"http://a:b@c:d@e/", "http://a:b%40c%3Ad@e/"}, HrefCase{"http://@h", "http://h/"},
        HrefCase{"http://:@h", "http://h/"}, HrefCase{"http://u@/", nullptr},
        HrefCase{"http://u:p@", nullptr},
        HrefCase{"http://us er:p\"w@h", "http://us%20er:p%22w@h/"},
        // Ports.
        HrefCase{"http://a:80/", "http://a/"}, HrefCase{"https://a:443/", "https://a/"},
        HrefCase{"https://a:80/", "https://a:80/"}, HrefCase{"http://a:0080/", "http://a/"},
        HrefCase{"http://a:/", "http://a/"}, HrefCase{"http://a:65535", "http://a:65535/"},
        HrefCase{"http://a:65536", nullptr}, HrefCase{"http://a:0xff", nullptr},
        HrefCase{"http://a:8o", nullptr}, HrefCase{"http://:80", nullptr},
        // White space and controls.
        HrefCase{" \x01http://a/ \x1f", "http://a/"}, HrefCase{"ht\ttp://a\n.b/\r", "http://a.b/"},
        HrefCase{"http://a b/", nullptr},
        // Slashes of special schemes, paths, queries, fragments.
        HrefCase{"http:\\\\x\\y", "http://x/y"}, HrefCase{"http:/x", "http://x/"},
        HrefCase{"http:x", "http://x/"}, HrefCase{"HTTP://a/b/../c/./d/%2e%2E/e", "http://a/c/e"},
        HrefCase{"http://a/\xC3\xA9 x?q r'#f g", "http://a/%C3%A9%20x?q%20r%27#f%20g"},
        HrefCase{"http://a/{}^?`", "http://a/%7B%7D%5E?`"}, HrefCase{"http://a?#", "http://a/?#"},
        // Other schemes.
        HrefCase{"localhost:8080", "localhost:8080"}, HrefCase{"mailto:a b", "mailto:a b"},
        HrefCase{"foo:", "foo:"}, HrefCase{"non-spec:/.//p", "non-spec:/.//p"},
        HrefCase{"file:///C|/x", "file:///C:/x"}, HrefCase{"file://localhost/a", "file:///a"},
        HrefCase{"file:/a/../../b", "file:///b"},
        // No scheme: nothing to resolve against.
        HrefCase{"", nullptr}, HrefCase{"//a/b", nullptr}, HrefCase{"/path", nullptr},
        HrefCase{"1http://a", nullptr}, HrefCase{"http//a", nullptr}};
    // With no base URL, an input without a valid scheme has nothing to resolve against and fails;
    // localhost:8080 parses as the scheme localhost with path 8080. file URLs turn a drive
    // letter's pipe into a colon, drop a localhost host and stop .. at the root.
    for (const auto& c : cases)
        check_href(c);
}

// Credentials keep their case, the non-default port stays in port, path_and_query leaves out the
// fragment, and origin leaves out credentials and path.
TEST(Url, PartsOfAnHttpUrl) {
    auto url = parse_url("http://User:Pass@[::1]:8080/v1/chat?x=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->username, "User");
    EXPECT_EQ(url->password, "Pass");
    EXPECT_TRUE(url->has_credentials());
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(url->host->kind, UrlHost::Kind::Ipv6);
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->effective_port(), 8080);
    EXPECT_EQ(url->path_and_query(), "/v1/chat?x=1");
    EXPECT_EQ(url->origin(), "http://[::1]:8080");
}

TEST(Url, EffectivePortFallsBackToTheSchemeDefault) {
    EXPECT_EQ(parse_url("https://h/")->effective_port(), 443);
    EXPECT_EQ(parse_url("http://h:80/")->effective_port(), 80);
    // port is empty when it equals the scheme's default, and effective_port fills the default back
    // in; a scheme with no default has no effective port.
    EXPECT_EQ(parse_url("http://h:80/")->port, std::nullopt);
    EXPECT_EQ(parse_url("foo://h/")->effective_port(), std::nullopt);
}

TEST(Url, Origins) {
    // Schemes with tuple origins give scheme, host and any non-default port; blob takes the origin
    // of the https URL inside it, and file, other schemes and a blob around a foo URL give the
    // string null.
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:11434/v1", "http://localhost:11434"},
        {"http://127.0.0.1:80/api/x", "http://127.0.0.1"},
        {"http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080"},
        {"https://user:pw@Example.COM:443/p?q#f", "https://example.com"},
        {"HTTPS://[::FFFF:127.0.0.1]:8443", "https://[::ffff:7f00:1]:8443"},
        {"ws://a:81", "ws://a:81"},
        {"ftp://a:21/", "ftp://a"},
        {"blob:https://a.b:443/x", "https://a.b"},
        {"blob:foo://a/", "null"},
        {"file:///x", "null"},
        {"foo://h/", "null"},
        {"mailto:x", "null"},
    };
    for (const auto& [input, origin] : cases) {
        auto url = parse_url(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->origin(), origin) << input;
    }
}

// Only runs of at least two zero groups are compressed, as 1:0:1:0:1:0:1:0 shows; of two equal
// runs the first is compressed, and a longer later run wins over a shorter earlier one.
TEST(Url, Ipv6SerializationCompressesTheFirstLongestZeroRun) {
    using A = std::array<std::uint16_t, 8>;
    EXPECT_EQ(serialize_ipv6(A{0, 0, 0, 0, 0, 0, 0, 1}), "::1");
    EXPECT_EQ(serialize_ipv6(A{}), "::");
    EXPECT_EQ(serialize_ipv6(A{1, 0, 0, 0, 0, 0, 0, 0}), "1::");
    EXPECT_EQ(serialize_ipv6(A{1, 0, 1, 0, 1, 0, 1, 0}), "1:0:1:0:1:0:1:0");
    EXPECT_EQ(serialize_ipv6(A{1, 0, 0, 1, 0, 0, 1, 1}), "1::1:0:0:1:1");
    EXPECT_EQ(serialize_ipv6(A{1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1");
    EXPECT_EQ(serialize_ipv6(A{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), "::ffff:7f00:1");
    EXPECT_EQ(serialize_ipv6(A{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xabcd}), "2001:db8::abcd");
}

TEST(Url, Ipv4Parser) {
    // parse_ipv4 returns the address as a 32-bit number; the last part fills every byte not given
    // by earlier parts, 24 bits after one part and 16 after two.
    EXPECT_EQ(parse_ipv4("127.1"), 0x7f000001u);
    EXPECT_EQ(parse_ipv4("0x7f.1"), 0x7f000001u);
    EXPECT_EQ(parse_ipv4("0177.1"), 0x7f000001u);
    EXPECT_EQ(parse_ipv4("127.0.1"), 0x7f000001u);
    EXPECT_EQ(parse_ipv4("0"), 0u);
    // A bare 0X and a leading-zero 00 both read as zero.
    EXPECT_EQ(parse_ipv4("0X"), 0u);
    EXPECT_EQ(parse_ipv4("00"), 0u);
    // 16777216 needs 25 bits, one more than the 24 left after 127.
    EXPECT_EQ(parse_ipv4("127.16777216"), std::nullopt);
    // 65536 needs 17 bits, one more than the 16 left after two parts.
    EXPECT_EQ(parse_ipv4("127.0.65536"), std::nullopt);
    EXPECT_EQ(parse_ipv4(""), std::nullopt);
    EXPECT_EQ(parse_ipv4("1..2"), std::nullopt);
    // 8 is not an octal digit, so the leading zero makes 08 invalid.
    EXPECT_EQ(parse_ipv4("08"), std::nullopt);
    // A value far past 32 bits fails rather than wrapping.
    EXPECT_EQ(parse_ipv4("99999999999999999999999"), std::nullopt);
}

TEST(Url, DomainToAscii) {
    // ASCII labels are lowercased, and labels with other characters are converted to xn-- form.
    EXPECT_EQ(domain_to_ascii("ExAmple.COM"), "example.com");
    EXPECT_EQ(domain_to_ascii("fa\xC3\x9F.de"), "xn--fa-hia.de");  // nontransitional: ß kept
    EXPECT_EQ(domain_to_ascii("a\xC2\xAD"
                              "b"),
              "ab");  // soft hyphen is ignored
    // An empty input, a space and the DEL character are each rejected.
    EXPECT_EQ(domain_to_ascii(""), std::nullopt);
    EXPECT_EQ(domain_to_ascii("a b"), std::nullopt);
    EXPECT_EQ(domain_to_ascii("a\x7f"), std::nullopt);
}

}  // namespace
}  // namespace orvel
