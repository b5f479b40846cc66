// pizarra-web's command line.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Configuracion.h"

namespace {

std::variant<Configuracion, std::string> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pizarra-web");
    return configurar(static_cast<int>(args.size()), args.data());
}

TEST(Arguments, TakeAnHttpPortAServerAddressAndOrigins) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        std::uint16_t httpPort;
        const char* host;
        std::uint16_t serverPort;
    };
    const Case cases[] = {
        {"name", {"8080", "localhost:1025"}, 8080, "localhost", 1025},
        {"IPv4", {"0", "127.0.0.1:1"}, 0, "127.0.0.1", 1},
        {"IPv6 in brackets", {"80", "[::1]:65535"}, 80, "::1", 65535},
        {"options first", {"--origin", "https://a.example", "8080", "h:1"}, 8080, "h", 1},
        {"options last", {"8080", "h:1", "--origin=*"}, 8080, "h", 1},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Configuracion>(result)) << c.name << ": " << std::get<std::string>(result);
        const auto& config = std::get<Configuracion>(result);
        EXPECT_EQ(config.puertoHttp, c.httpPort) << c.name;
        EXPECT_EQ(config.servidor.host, c.host) << c.name;
        EXPECT_EQ(config.servidor.puerto, c.serverPort) << c.name;
    }
    const auto config =
        std::get<Configuracion>(parse({"--origin", "https://A.example:443", "--origin", "*", "1", "h:1"}));
    EXPECT_EQ(config.origenes.admitidos, std::vector<std::string>{"https://a.example"});
    EXPECT_TRUE(config.origenes.cualquiera);
    EXPECT_EQ(std::get<Configuracion>(parse({"1", "[::1]:2"})).servidor.texto(), "[::1]:2");
}

TEST(Arguments, RefuseWhatIsNoPortOrAddress) {
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"8080"},
        {"8080", "localhost:1025", "extra"},
        {"65536", "localhost:1025"},
        {"-1", "localhost:1025"},
        {"80x", "localhost:1025"},
        {"8080", "localhost"},
        {"8080", "localhost:0"},
        {"8080", "localhost:99999"},
        {"8080", "::1:1025"},
        {"8080", "[::1]1025"},
        {"8080", "[evil/x]:1025"},
        {"8080", ":1025"},
        {"8080", "local host:1025"},
        {"--origin", "evil", "8080", "h:1"},
        {"8080", "h:1", "--origin"},
        {"--other", "8080", "h:1"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const char* arg : args) shown += std::string(" ") + arg;
        EXPECT_TRUE(std::holds_alternative<std::string>(parse(args))) << shown;
    }
}

}  // namespace
