// Which pages may open the bridge's WebSocket.
#include <gtest/gtest.h>

#include "Origen.h"

namespace web {

namespace {

// One request: the Origin and Host headers as they reach the check, and whether it should admit
// them. The name is printed on failure, since two booleans alone would not tell which row broke.
struct OriginCase {
    const char* name;
    const char* origin;
    const char* host;
    bool admitted;
};

// A missing port counts as the scheme's default, so plain http to pizarra.local meets a Host on
// port 80 but not one on 443. Anything beyond scheme, host and port is refused, a lone final slash
// excepted. The port 65616 is 65536 + 80, so a port squeezed into 16 bits would wrongly equal the
// Host's 80.
TEST(OriginCheck, ComparesTheOriginsHostAndPortWithTheRequestsHost) {
    const OriginCase cases[] = {
        {"same host and port", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"host names ignore case", "http://Pizarra.Local:8080", "pizarra.local:8080", true},
        {"default port written or not", "http://pizarra.local", "pizarra.local:80", true},
        {"default port on both sides", "http://pizarra.local:80", "pizarra.local", true},
        {"an https page straight to the bridge", "https://pizarra.example.org", "pizarra.example.org", false},
        {"IPv6 address", "http://[::1]:8080", "[::1]:8080", true},
        {"a final slash", "http://127.0.0.1:8080/", "127.0.0.1:8080", true},
        {"another port", "http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"another host", "http://evil.example:8080", "127.0.0.1:8080", false},
        {"a longer host that starts the same", "http://127.0.0.1.evil.example:8080", "127.0.0.1:8080", false},
        {"https page, Host without port on 80", "https://pizarra.local", "pizarra.local:80", false},
        {"plain http behind a host on 443", "http://pizarra.local", "pizarra.local:443", false},
        {"no origin", "", "127.0.0.1:8080", false},
        {"opaque origin", "null", "127.0.0.1:8080", false},
        {"not a web scheme", "file://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"user info", "http://me@127.0.0.1:8080", "127.0.0.1:8080", false},
        {"a path", "http://127.0.0.1:8080/page", "127.0.0.1:8080", false},
        {"no Host", "http://127.0.0.1:8080", "", false},
        {"malformed port", "http://127.0.0.1:80a", "127.0.0.1:80", false},
        {"port out of range", "http://127.0.0.1:65616", "127.0.0.1:80", false},
    };
    // Names no origin, so the rows admitted below pass on the comparison with Host alone.
    const PoliticaDeOrigen ownOnly;
    for (const auto& c : cases) EXPECT_EQ(origenAdmitido(c.origin, c.host, ownOnly), c.admitted) << c.name;
}

// Behind a proxy the operator named, which may speak TLS to the browser,
// an https page is the bridge's own.
TEST(OriginCheck, TakesAnHttpsPageOnlyThroughANamedProxy) {
    const OriginCase cases[] = {
        {"behind a TLS proxy passing Host", "https://pizarra.example.org", "pizarra.example.org", true},
        {"https's default port written", "https://pizarra.example.org:443", "pizarra.example.org", true},
        {"plain http through the proxy", "http://pizarra.example.org", "pizarra.example.org", true},
        {"another host still", "https://evil.example", "pizarra.example.org", false},
        {"https page, Host on 80", "https://pizarra.local", "pizarra.local:80", false},
    };
    const PoliticaDeOrigen ownOnly;
    // The last argument marks a request that came through the named proxy. With it, a Host without
    // a port matches both the http and the https page, while a Host on port 80 still refuses the
    // https one.
    for (const auto& c : cases) EXPECT_EQ(origenAdmitido(c.origin, c.host, ownOnly, true), c.admitted) << c.name;
}

TEST(HostCheck, AnswersToIpAddressesAndTheNamesItIsGiven) {
    PoliticaDeHost policy;
    policy.admitir("localhost");
    // Given with capitals and a final dot, yet it has to match the plain lower-case Host. The
    // "localhost." row checks that a final dot in the request is ignored too.
    policy.admitir("Pizarra.Example.org.");
    struct Case {
        const char* host;
        bool admitted;
    };
    const Case cases[] = {
        {"localhost:8080", true},
        {"LOCALHOST", true},
        {"localhost.:8080", true},
        {"pizarra.example.org", true},
        {"127.0.0.1:8080", true},
        {"10.1.2.3", true},
        {"[::1]:8080", true},
        {"[2001:db8::1]", true},
        {"rebind.attacker.example:8080", false},
        {"attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"[evil.example]:80", false},
        {"", false},
        {"localhost:80x", false},
        {"pizarra.example.org.evil", false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.admitido(c.host), c.admitted) << c.host;
}

TEST(OriginCheck, AdmitsWhatTheOperatorNamesAndNothingMore) {
    PoliticaDeOrigen policy;
    // The entry goes in normalised: small letters, no final slash, and no port when it is the
    // scheme's default. So 443 disappears here, while 8443 below remains another origin.
    policy.admitidos = {normalizarOrigen("HTTPS://Pizarra.Example.org:443/")};
    EXPECT_EQ(policy.admitidos[0], "https://pizarra.example.org");
    // Host and origin differ here, so only the list can admit this page.
    EXPECT_TRUE(origenAdmitido("https://pizarra.example.org", "127.0.0.1:8080", policy));
    EXPECT_FALSE(origenAdmitido("http://pizarra.example.org", "127.0.0.1:8080", policy)) << "another scheme";
    EXPECT_FALSE(origenAdmitido("https://pizarra.example.org:8443", "127.0.0.1:8080", policy)) << "another port";
    EXPECT_TRUE(origenAdmitido("http://127.0.0.1:8080", "127.0.0.1:8080", policy)) << "its own page still";

    // Even the empty origin, which the first table refuses, is admitted under this policy.
    PoliticaDeOrigen any;
    any.cualquiera = true;
    EXPECT_TRUE(origenAdmitido("http://evil.example", "127.0.0.1:8080", any));
    EXPECT_TRUE(origenAdmitido("", "127.0.0.1:8080", any));
}

}  // namespace

}  // namespace web
