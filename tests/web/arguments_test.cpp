// pizarra-web's command line.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Configuracion.h"

namespace web {

namespace {

// Checks how a command line becomes a Configuracion or an error text. The helper parse puts the
// program name in front and hands the list to configurar, whose variant tells success from refusal
// by the type it holds. The tests go through accepted forms, refused ones, and the limits with
// their defaults. Help and version requests are asked of informePedido instead, with an argv built
// by hand. The functions are called directly, so no test here runs the program itself.
std::variant<Configuracion, std::string> parse(std::vector<const char*> args) {
    // The name takes index 0, as in a real argv, so the case tables hold user arguments alone.
    // args is a copy, so the insertion leaves the caller's row as it was.
    args.insert(args.begin(), "pizarra-web");
    // Unlike the argv of main, this array has no null pointer after its last element: the count is
    // the one mark of its end.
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
    // Ports are tried at their edges, 0 for HTTP and 1 and 65535 for the server. Brackets belong
    // to the notation and not to the host, so [::1]:65535 must give ::1 and 65535.
    const Case cases[] = {
        {"name", {"8080", "localhost:1025", "b.pz"}, 8080, "localhost", 1025},
        {"IPv4", {"0", "127.0.0.1:1", "redis://127.0.0.1/b"}, 0, "127.0.0.1", 1},
        {"IPv6 in brackets", {"80", "[::1]:65535", "/var/lib/pizarra/1025.pz"}, 80, "::1", 65535},
        {"options first", {"--origin", "https://a.example", "8080", "h:1", "b.pz"}, 8080, "h", 1},
        {"options last", {"8080", "h:1", "b.pz", "--origin=*"}, 8080, "h", 1},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        // The streamed part runs only when the assertion fails. On a good result std::get of the
        // string would throw, as the variant then holds the Configuracion.
        ASSERT_TRUE(std::holds_alternative<Configuracion>(result)) << c.name << ": " << std::get<std::string>(result);
        const auto& config = std::get<Configuracion>(result);
        EXPECT_EQ(config.puertoHttp, c.httpPort) << c.name;
        EXPECT_EQ(config.servidor.host, c.host) << c.name;
        EXPECT_EQ(config.servidor.puerto, c.serverPort) << c.name;
        // The board is the last argument unless an option in the one-word form follows it. For
        // 8080, h:1, b.pz, --origin=* the size is 4 and the index 4 - 2 = 2, which is b.pz. A
        // trailing option with a separate value would need another offset.
        EXPECT_EQ(config.pizarra, c.args[c.args.size() - (c.args.back()[0] == '-' ? 2 : 1)]) << c.name;
    }
    // Origins are stored in normal form: the host in lower case and the port left out when it is
    // the scheme's own, here 443 for https. The star sets a flag and adds nothing to the list.
    const auto config =
        std::get<Configuracion>(parse({"--origin", "https://A.example:443", "--origin", "*", "1", "h:1", "b.pz"}));
    EXPECT_EQ(config.origenes.admitidos, std::vector<std::string>{"https://a.example"});
    EXPECT_TRUE(config.origenes.cualquiera);
    // texto() puts back the brackets that parsing took off, so the printed address can be read in
    // again.
    EXPECT_EQ(std::get<Configuracion>(parse({"1", "[::1]:2", "b.pz"})).servidor.texto(), "[::1]:2");
}

TEST(Arguments, RefuseWhatIsNoPortOrAddress) {
    // The rows break one rule or another around a valid line. 65536 is one more than a port can
    // be, port 0 is refused for the server though HTTP accepts it, and a prefix of 33 is longer
    // than the 32 bits of an IPv4 address. An option at the end without its value is refused too.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"8080"},
        {"8080", "localhost:1025"},
        {"8080", "localhost:1025", "b.pz", "extra"},
        {"8080", "localhost:1025", ""},
        {"65536", "localhost:1025", "b.pz"},
        {"-1", "localhost:1025", "b.pz"},
        {"80x", "localhost:1025", "b.pz"},
        {"8080", "localhost", "b.pz"},
        {"8080", "localhost:0", "b.pz"},
        {"8080", "localhost:99999", "b.pz"},
        {"8080", "::1:1025", "b.pz"},
        {"8080", "[::1]1025", "b.pz"},
        {"8080", "[evil/x]:1025", "b.pz"},
        {"8080", ":1025", "b.pz"},
        {"8080", "local host:1025", "b.pz"},
        {"--origin", "evil", "8080", "h:1", "b.pz"},
        {"8080", "h:1", "b.pz", "--origin"},
        {"--other", "8080", "h:1", "b.pz"},
        {"--max-pages-per-address", "0", "8080", "h:1", "b.pz"},
        {"--max-connections", "-3", "8080", "h:1", "b.pz"},
        {"--request-timeout", "10s", "8080", "h:1", "b.pz"},
        {"--figures-per-second", "", "8080", "h:1", "b.pz"},
        {"--host", "evil/name", "8080", "h:1", "b.pz"},
        {"--trusted-proxy", "proxy.example", "8080", "h:1", "b.pz"},
        {"--metrics-from", "10.0.0.0/33", "8080", "h:1", "b.pz"},
        {"8080", "h:1", "b.pz", "--byte-burst"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const char* arg : args) shown += std::string(" ") + arg;
        EXPECT_TRUE(std::holds_alternative<std::string>(parse(args))) << shown;
    }
}

TEST(Arguments, SetEveryLimitAndKeepTheDefaultsOfTheOthers) {
    const auto defaults = std::get<Configuracion>(parse({"8080", "h:1", "b.pz"}));
    EXPECT_EQ(defaults.limites.conexionesPorDireccion, 32u);
    EXPECT_EQ(defaults.limites.paginasPorDireccion, 16u);
    EXPECT_EQ(defaults.limites.figurasPorSegundo, 20.0);
    EXPECT_EQ(defaults.limites.rafagaDeFiguras, 100.0);
    EXPECT_EQ(defaults.metricas.texto(), "127.0.0.0/8, ::1/128") << "loopback when none is named";
    EXPECT_TRUE(defaults.proxies.redes.empty());

    // The first option uses the form with an equals sign and the rest take their value from the
    // next argument, so both forms are covered. The figure and byte options get 6, 7, 8 and 9, all
    // different, so a value stored in another's field would show.
    const auto config = std::get<Configuracion>(parse({"--max-connections=100",
                                                       "--max-connections-per-address",
                                                       "4",
                                                       "--max-pages-per-address",
                                                       "2",
                                                       "--request-timeout",
                                                       "3",
                                                       "--keep-alive-timeout",
                                                       "4",
                                                       "--max-requests-per-connection",
                                                       "5",
                                                       "--figures-per-second",
                                                       "6",
                                                       "--figure-burst",
                                                       "7",
                                                       "--bytes-per-second",
                                                       "8",
                                                       "--byte-burst",
                                                       "9",
                                                       "--host",
                                                       "Pizarra.Example.org",
                                                       "--trusted-proxy",
                                                       "10.0.0.0/8",
                                                       "--metrics-from",
                                                       "2001:db8::/32",
                                                       "--replay-bytes-per-second",
                                                       "10",
                                                       "--replay-burst",
                                                       "11",
                                                       "8080",
                                                       "h:1",
                                                       "b.pz"}));
    const Limites& l = config.limites;
    EXPECT_EQ(l.conexiones, 100u);
    EXPECT_EQ(l.conexionesPorDireccion, 4u);
    EXPECT_EQ(l.paginasPorDireccion, 2u);
    EXPECT_EQ(l.tiempoDePeticion, std::chrono::seconds(3));
    EXPECT_EQ(l.esperaEntrePeticiones, std::chrono::seconds(4));
    EXPECT_EQ(l.peticionesPorConexion, 5u);
    EXPECT_EQ(l.figurasPorSegundo, 6.0);
    EXPECT_EQ(l.rafagaDeFiguras, 7.0);
    EXPECT_EQ(l.bytesPorSegundo, 8.0);
    EXPECT_EQ(l.rafagaDeBytes, 9.0);
    EXPECT_EQ(l.replayPorSegundo, 10.0);
    // The 11 asked for is raised to a floor of 2 MiB, 2097152 bytes, instead of being refused.
    EXPECT_EQ(l.rafagaDeReplay, 2.0 * 1024 * 1024) << "a burst holds at least a cut line and a piece";
    // The option was given as Pizarra.Example.org: a host matches whatever its case, and with a
    // port after it.
    EXPECT_TRUE(config.hosts.admitido("pizarra.example.org:8080"));
    EXPECT_EQ(config.proxies.texto(), "10.0.0.0/8");
    EXPECT_EQ(config.metricas.texto(), "2001:db8::/32") << "the loopback default is replaced";
}

TEST(Arguments, HelpAndVersionAreAskedForAnywhere) {
    const char* help[] = {"pizarra-web", "8080", "--help"};
    // The request is found after a port and on a line that configurar would refuse as incomplete.
    const auto text = informePedido(3, help);
    ASSERT_TRUE(text);
    for (const char* option :
         {"--origin", "--host", "--trusted-proxy", "--metrics-from", "--max-connections",
          "--max-connections-per-address", "--max-pages-per-address", "--request-timeout", "--keep-alive-timeout",
          "--max-requests-per-connection", "--figures-per-second", "--figure-burst", "--bytes-per-second",
          "--byte-burst", "--replay-bytes-per-second", "--replay-burst", "--version"})
        EXPECT_NE(text->find(option), std::string::npos) << option;
    const char* shortHelp[] = {"pizarra-web", "-h"};
    EXPECT_EQ(informePedido(2, shortHelp), text) << "-h as the other programs take it";
    const char* version[] = {"pizarra-web", "--version"};
    // value_or turns a missing answer into a failed comparison instead of an exception.
    EXPECT_TRUE(informePedido(2, version).value_or("").starts_with("pizarra-web "));
    // A complete ordinary line yields an empty optional, which tells a request for information
    // from a normal start.
    const char* neither[] = {"pizarra-web", "8080", "h:1", "b.pz"};
    EXPECT_FALSE(informePedido(4, neither));
}

}  // namespace

}  // namespace web
