/*
 * Finds the page-and-number mark among a line's words and tells whether that line is new.
 * numeracionDe takes the first word that parses as a mark, and Tomadas::tomar checks it against
 * the highest number seen from that page. The mark's page is a view into the line, so the line
 * must outlive it.
 */
#include "Numeracion.h"

#include <charconv>

namespace web {

namespace {

constexpr std::size_t paginaMaxima = 16;
constexpr std::size_t cifrasMaximas = 15;

bool blanco(char c) { return c == ' ' || c == '\t'; }

std::string_view siguienteToken(std::string_view& resto) {
    std::size_t i = 0;
    while (i < resto.size() && blanco(resto[i])) ++i;
    std::size_t fin = i;
    while (fin < resto.size() && !blanco(resto[fin])) ++fin;
    const std::string_view token = resto.substr(i, fin - i);
    resto.remove_prefix(fin);
    return token;
}

std::optional<Numeracion> leer(std::string_view token) {
    if (!token.starts_with("n=")) return std::nullopt;
    token.remove_prefix(2);
    const std::size_t punto = token.find('.');
    // With n= gone, the dot's position is the page's length: n=ab3.12 gives page ab3 and number
    // 12.
    if (punto == 0 || punto == std::string_view::npos || punto > paginaMaxima) return std::nullopt;
    const std::string_view pagina = token.substr(0, punto);
    for (const char c : pagina)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    const std::string_view cifras = token.substr(punto + 1);
    // Refusing a leading zero keeps 0 out and leaves each number one spelling; 15 digits cannot
    // overflow 64 bits.
    if (cifras.empty() || cifras.size() > cifrasMaximas || cifras.front() == '0') return std::nullopt;
    std::uint64_t numero = 0;
    const auto [fin, error] = std::from_chars(cifras.data(), cifras.data() + cifras.size(), numero);
    if (error != std::errc() || fin != cifras.data() + cifras.size()) return std::nullopt;
    return Numeracion{pagina, numero};
}

}  // namespace

// A label (`texto X Y [attributes] [--] label`) ends its attributes at the
// first word that is none; every other line may carry it anywhere.
std::optional<Numeracion> numeracionDe(std::string_view linea) {
    std::string_view resto = linea;
    const std::string_view cabeza = siguienteToken(resto);
    const bool deTexto = cabeza == "texto";
    if (deTexto) {
        siguienteToken(resto);
        siguienteToken(resto);
    }
    for (std::string_view t = siguienteToken(resto); !t.empty(); t = siguienteToken(resto)) {
        if (const auto n = leer(t)) return n;
        // In a label, an attribute such as a=b lets the search go on; a plain word or -- stops it.
        if (deTexto && (t == "--" || t.find('=') == std::string_view::npos)) return std::nullopt;
    }
    return std::nullopt;
}

bool Tomadas::tomar(const Numeracion& n) {
    std::string pagina(n.pagina);
    // Only a page not in the map can empty a full one; every page then starts afresh.
    if (mayor.size() >= maximo && !mayor.contains(pagina)) mayor.clear();
    auto [visto, nuevo] = mayor.try_emplace(std::move(pagina), n.numero);
    if (nuevo) return true;
    if (visto->second >= n.numero) return false;
    visto->second = n.numero;
    return true;
}

}  // namespace web
