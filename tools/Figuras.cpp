/*
 * Parses one board line into a figure, a removal, a taking back or, when any part does not fit,
 * the empty variant that stands for plain text. `leerLinea` chooses the reader by the first word;
 * the readers peel tokens off a shrinking view with `siguienteToken` and pass them to small
 * validators that signal failure by an empty optional or false. The fingerprint functions at the
 * end name a line by its bytes and write that name in the form that `huellaEscrita` accepts.
 */
#include "Figuras.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

namespace tools {

namespace {

// The upper limit for both `grosor` and `tamano`, itself allowed; zero is not.
constexpr double medidaMaxima = 20;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> colores{{
    {"negro", "#000000"},
    {"blanco", "#ffffff"},
    {"gris", "#808080"},
    {"rojo", "#d01010"},
    {"verde", "#138a13"},
    {"azul", "#1040e0"},
    {"amarillo", "#e6c000"},
    {"naranja", "#f07800"},
    {"morado", "#8020a0"},
    {"rosa", "#f060a0"},
    {"marron", "#804010"},
    {"cian", "#00a0b0"},
}};

// Accented spellings, as UTF-8 bytes, map to the plain name, so later code compares with one
// spelling only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> formas{{
    {"punto", "punto"},
    {"linea", "linea"},
    {"l\xc3\xadnea", "linea"},
    {"rectangulo", "rectangulo"},
    {"rect\xc3\xa1ngulo", "rectangulo"},
    {"circulo", "circulo"},
    {"c\xc3\xadrculo", "circulo"},
    {"trazo", "trazo"},
    {"texto", "texto"},
}};

bool blanco(char c) { return c == ' ' || c == '\t'; }
bool digito(char c) { return c >= '0' && c <= '9'; }

// Splits at spaces and tabs; `resto` keeps what follows the token.
std::string_view siguienteToken(std::string_view& resto) {
    // Leading blanks are skipped first, so an empty token means that nothing but blanks was left;
    // the callers' loops end on it.
    std::size_t i = 0;
    while (i < resto.size() && blanco(resto[i])) ++i;
    std::size_t j = i;
    while (j < resto.size() && !blanco(resto[j])) ++j;
    const std::string_view token = resto.substr(i, j - i);
    resto.remove_prefix(j);
    return token;
}

// [-+]?(digits[.digits?] | .digits), no exponent.
std::optional<double> numero(std::string_view t) {
    bool negativo = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negativo = t[0] == '-';
        t.remove_prefix(1);
    }
    // The scan settles the syntax before from_chars, which would also accept exponents, "inf" and
    // "nan". The sign is taken off above because from_chars refuses a leading "+".
    std::size_t i = 0;
    while (i < t.size() && digito(t[i])) ++i;
    const std::size_t enteros = i;
    if (i < t.size() && t[i] == '.') ++i;
    const std::size_t punto = i;
    while (i < t.size() && digito(t[i])) ++i;
    // Requires the whole token to be used and at least one digit: "5." and ".5" pass, "." and "-"
    // do not.
    if (i != t.size() || (enteros == 0 && i == punto)) return std::nullopt;
    double valor = 0;
    // "5." is a number here too, which from_chars may read as "5".
    const std::size_t hasta = t.ends_with('.') ? t.size() - 1 : t.size();
    const auto [fin, error] = std::from_chars(t.data(), t.data() + hasta, valor);
    // A value too large for a double ends here as no number.
    if (error != std::errc() || fin != t.data() + hasta) return std::nullopt;
    return negativo ? -valor : valor;
}

std::optional<std::string> color(std::string_view valor) {
    for (const auto& [nombre, hex] : colores)
        if (nombre == valor) return std::string(hex);
    // The length is tested first, so an empty value never reaches `valor[0]`.
    if ((valor.size() != 4 && valor.size() != 7) || valor[0] != '#') return std::nullopt;
    for (const char c : valor.substr(1))
        if (!digito(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return std::nullopt;
    return std::string(valor);
}

// n=PAGINA.NUMERO: which page sent it, and its number there.
bool numeracion(std::string_view valor) {
    const std::size_t punto = valor.find('.');
    // The page part has 1 to 16 characters and the number 1 to 15 digits. "a1.12" passes; "a1.012"
    // fails on its leading zero and "a1.2.3" on the second point.
    if (punto == 0 || punto == std::string_view::npos || punto > 16 || punto + 1 == valor.size() ||
        valor.size() - punto - 1 > 15)
        return false;
    for (const char c : valor.substr(0, punto))
        if (!digito(c) && !(c >= 'a' && c <= 'z')) return false;
    for (const char c : valor.substr(punto + 1))
        if (!digito(c)) return false;
    return valor[punto + 1] != '0';
}

// color=, n=, and grosor= (a shape's) or tamano= (a label's).
bool atributo(FiguraLeida& figura, std::string_view token, bool deTexto) {
    const std::size_t igual = token.find('=');
    if (igual == 0 || igual == std::string_view::npos) return false;
    const std::string_view clave = token.substr(0, igual);
    const std::string_view valor = token.substr(igual + 1);
    if (clave == "color") {
        auto c = color(valor);
        if (!c) return false;
        figura.color = std::move(*c);
        return true;
    }
    // Checked but not stored: a malformed `n=` makes the attribute invalid, a good one leaves the
    // figure unchanged.
    if (clave == "n") return numeracion(valor);
    if (clave != (deTexto ? "tamano" : "grosor")) return false;
    const auto n = numero(valor);
    if (!n || !(*n > 0 && *n <= medidaMaxima)) return false;
    (deTexto ? figura.tamano : figura.grosor) = *n;
    return true;
}

std::optional<std::uint64_t> huellaEscrita(std::string_view t) {
    // Sixteen hex digits fill 64 bits exactly, so the value cannot overflow. Both letter cases are
    // read.
    if (t.size() != 16) return std::nullopt;
    std::uint64_t h = 0;
    const auto [fin, error] = std::from_chars(t.data(), t.data() + t.size(), h, 16);
    if (error != std::errc() || fin != t.data() + t.size()) return std::nullopt;
    return h;
}

Linea leerBorrado(std::string_view resto) {
    Borrado borrado;
    FiguraLeida sinUso;
    bool atributos = false;
    for (std::string_view t = siguienteToken(resto); !t.empty(); t = siguienteToken(resto)) {
        if (t == "todo" && !atributos && borrado.huellas.empty() && !borrado.todo) {
            borrado.todo = true;
        } else if (const auto h = huellaEscrita(t); h && !atributos && !borrado.todo) {
            borrado.huellas.push_back(*h);
        } else if (t.starts_with("n=") && atributo(sinUso, t, false)) {
            atributos = true;
        } else {
            return {};
        }
    }
    if (!borrado.todo && borrado.huellas.empty()) return {};
    return borrado;
}

// reponer HUELLA, then n= at most.
Linea leerReposicion(std::string_view resto) {
    const auto h = huellaEscrita(siguienteToken(resto));
    if (!h) return {};
    FiguraLeida sinUso;
    for (std::string_view t = siguienteToken(resto); !t.empty(); t = siguienteToken(resto))
        if (!t.starts_with("n=") || !atributo(sinUso, t, false)) return {};
    return Reposicion{*h};
}

// texto x y [attributes] [--] the label, which runs to the end of the line.
Linea leerTexto(FiguraLeida figura, std::string_view resto) {
    for (int i = 0; i < 2; ++i) {
        const auto n = numero(siguienteToken(resto));
        if (!n) return {};
        figura.numeros.push_back(*n);
    }
    for (;;) {
        // Tokens are read from a copy, so the first one that is no attribute stays in `resto` and
        // begins the label. "texto 1 2 color=rojo hola" is labelled "hola"; after "--" even
        // "color=rojo" is label text.
        std::string_view despues = resto;
        const std::string_view t = siguienteToken(despues);
        if (t == "--") {
            resto = despues;
            break;
        }
        if (t.empty() || !atributo(figura, t, true)) break;
        resto = despues;
    }
    while (!resto.empty() && blanco(resto.front())) resto.remove_prefix(1);
    if (resto.empty()) return {};
    figura.texto = std::string(resto);
    return figura;
}

}  // namespace

Linea leerLinea(std::string_view linea) {
    std::string_view resto = linea;
    const std::string_view cabeza = siguienteToken(resto);
    if (cabeza == "borrar") return leerBorrado(resto);
    if (cabeza == "reponer") return leerReposicion(resto);
    FiguraLeida figura;
    for (const auto& [nombre, forma] : formas)
        if (nombre == cabeza) figura.forma = forma;
    if (figura.forma.empty()) return {};
    if (figura.forma == "texto") return leerTexto(std::move(figura), resto);
    bool atributos = false;
    for (std::string_view t = siguienteToken(resto); !t.empty(); t = siguienteToken(resto)) {
        // Numbers must precede attributes: a number after one falls through to `atributo`, which
        // refuses it for lack of "=", and the line becomes plain text.
        if (const auto n = numero(t); n && !atributos)
            figura.numeros.push_back(*n);
        else if (atributo(figura, t, false))
            atributos = true;
        else
            return {};
    }
    const std::size_t n = figura.numeros.size();
    const std::size_t aridad = figura.forma == "punto" ? 2 : figura.forma == "circulo" ? 3 : 4;
    // A `trazo` needs at least two points, in whole x and y pairs. `Svg::figura` indexes the
    // numbers without checking, so these counts must hold.
    if (figura.forma == "trazo" ? (n < 4 || n % 2 != 0) : n != aridad) return {};
    for (const double v : figura.numeros)
        if (!std::isfinite(v)) return {};
    return figura;
}

std::uint64_t huella(std::string_view linea) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : linea) {
        // Without the cast, a byte above 0x7f would be sign-extended where char is signed and give
        // another fingerprint. The product wraps modulo 2^64 by design of the hash.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string textoDeHuella(std::uint64_t h) {
    std::string texto(16, '0');
    // Fills from the right, lowest four bits first, and keeps leading zeros: 0x1f gives fourteen
    // zeros and "1f".
    for (int i = 15; i >= 0; --i, h >>= 4) texto[static_cast<std::size_t>(i)] = "0123456789abcdef"[h & 0xf];
    return texto;
}

}  // namespace tools
