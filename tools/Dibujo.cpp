/*
 * Renders a board as SVG text in two passes: the first lets a Borrados settle which lines survive,
 * the second parses each survivor and hands the figures to an Svg. The Svg writes the opening
 * markup when constructed, an element per figure and the closing tag in `fin`, so the calls must
 * come in that order. Numbers go through `cifra` and label bytes through `textoXml`. Figures must
 * come from `leerLinea`, since the drawing relies on its checks of number counts and colours.
 */
#include "Dibujo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <variant>

#include "Borrados.h"
#include "Lineas.h"

namespace tools {

namespace {

constexpr std::string_view cabecera =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"900\" viewBox=\"0 0 40 30\">\n"
    "<rect width=\"40\" height=\"30\" fill=\"#ffffff\"/>\n";
constexpr double lejos = 1e9;  // numbers are written within this far of 0

// As JavaScript's Math.round: halves go up.
double redondear(double v) {
    // Unlike std::round, -2.5 gives -2: the floor is -3 and the difference 0.5, so one is added.
    const double abajo = std::floor(v);
    return v - abajo >= 0.5 ? abajo + 1 : abajo;
}

// Picks the shortest form by range: U+00F1 takes the two-byte branch and becomes c3 b1.
void utf8(std::string& salida, char32_t c) {
    if (c < 0x80) {
        salida.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        salida.push_back(static_cast<char>(0xc0 | (c >> 6)));
        salida.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        salida.push_back(static_cast<char>(0xe0 | (c >> 12)));
        salida.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        salida.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        salida.push_back(static_cast<char>(0xf0 | (c >> 18)));
        salida.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        salida.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        salida.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

void caracterXml(std::string& salida, char32_t c) {
    switch (c) {
    case '&':
        salida += "&amp;";
        return;
    case '<':
        salida += "&lt;";
        return;
    case '>':
        salida += "&gt;";
        return;
    case '"':
        salida += "&quot;";
        return;
    default:
        break;
    }
    // Of the controls below 0x20 only the tab stays; line feeds and carriage returns are replaced
    // too.
    if ((c < 0x20 && c != '\t') || c == 0xfffe || c == 0xffff) c = 0xfffd;
    utf8(salida, c);
}

std::string par(double x, double y) { return cifra(x) + "," + cifra(y); }

// The colour goes in unescaped, which relies on `leerLinea` leaving only a table value or `#` with
// hex digits.
std::string trazoDe(const FiguraLeida& f) {
    return "stroke=\"" + f.color + "\" stroke-width=\"" + cifra(f.grosor) + "\"";
}

}  // namespace

std::string cifra(double v) {
    // Clamping first keeps the product within 1e12, which fits the integer. 0.0625 becomes 62.5,
    // rounds to 63 and is written "0.063".
    const auto milesimas = static_cast<std::int64_t>(redondear(std::clamp(v, -lejos, lejos) * 1000));
    // Settled before the sign is chosen, so -0.0004 gives "0" and not "-0".
    if (milesimas == 0) return "0";
    const std::int64_t magnitud = milesimas < 0 ? -milesimas : milesimas;
    std::string texto(milesimas < 0 ? "-" : "");
    texto += std::to_string(magnitud / 1000);
    if (const std::int64_t resto = magnitud % 1000; resto != 0) {
        std::string decimales = std::to_string(resto);
        // Puts back leading zeros: for -0.05 the remainder 50 becomes "050", then "05" once
        // trimmed. The remainder is not zero here, so the trimming stops at a digit.
        decimales.insert(0, 3 - decimales.size(), '0');
        while (decimales.back() == '0') decimales.pop_back();
        texto += "." + decimales;
    }
    return texto;
}

// The WHATWG UTF-8 decoder, as TextDecoder: each maximal part of an
// invalid sequence is one U+FFFD.
std::string textoXml(std::string_view bytes) {
    std::string salida;
    char32_t punto = 0;
    int faltan = 0, vistos = 0;
    // The range allowed for the next continuation byte; some lead bytes narrow it for the byte
    // right after them, and it is widened again once that byte is accepted or refused.
    unsigned char menor = 0x80, mayor = 0xbf;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (faltan == 0) {
            if (b < 0x80) {
                caracterXml(salida, b);
            } else if (b >= 0xc2 && b <= 0xdf) {
                faltan = 1;
                punto = b & 0x1f;
            } else if (b >= 0xe0 && b <= 0xef) {
                // The raised floor refuses overlong forms; the lowered ceiling for 0xed refuses
                // surrogates.
                if (b == 0xe0) menor = 0xa0;
                if (b == 0xed) mayor = 0x9f;
                faltan = 2;
                punto = b & 0xf;
            } else if (b >= 0xf0 && b <= 0xf4) {
                // Here the floor refuses overlong forms and the ceiling code points above
                // U+10FFFF.
                if (b == 0xf0) menor = 0x90;
                if (b == 0xf4) mayor = 0x8f;
                faltan = 3;
                punto = b & 0x7;
            } else {
                caracterXml(salida, 0xfffd);
            }
            continue;
        }
        // What was read so far becomes one U+FFFD and the refused byte is decoded afresh. In e0 80
        // the second byte is below a0, so e0 gives one U+FFFD and 80, which cannot lead, another.
        if (b < menor || b > mayor) {
            punto = 0;
            faltan = vistos = 0;
            menor = 0x80;
            mayor = 0xbf;
            caracterXml(salida, 0xfffd);
            --i;  // the byte starts again
            continue;
        }
        menor = 0x80;
        mayor = 0xbf;
        punto = (punto << 6) | (b & 0x3f);
        if (++vistos == faltan) {
            caracterXml(salida, punto);
            punto = 0;
            faltan = vistos = 0;
        }
    }
    // A sequence cut off by the end of the label counts as one invalid part.
    if (faltan != 0) caracterXml(salida, 0xfffd);
    return salida;
}

Svg::Svg(std::ostream& salida) : salida(salida) { salida << cabecera; }

void Svg::figura(const FiguraLeida& f) {
    const auto& v = f.numeros;
    if (f.forma == "punto") {
        salida << "<circle cx=\"" << cifra(v[0]) << "\" cy=\"" << cifra(v[1]) << "\" r=\"" << cifra(f.grosor * 1.5)
               << "\" fill=\"" << f.color << "\"/>\n";
    } else if (f.forma == "linea") {
        salida << "<line x1=\"" << cifra(v[0]) << "\" y1=\"" << cifra(v[1]) << "\" x2=\"" << cifra(v[2]) << "\" y2=\""
               << cifra(v[3]) << "\" " << trazoDe(f) << " stroke-linecap=\"round\"/>\n";
    } else if (f.forma == "rectangulo") {
        // SVG does not take negative sizes, so x 10 with width -4 is written as x 6 with width 4.
        salida << "<rect x=\"" << cifra(v[2] < 0 ? v[0] + v[2] : v[0]) << "\" y=\""
               << cifra(v[3] < 0 ? v[1] + v[3] : v[1]) << "\" width=\"" << cifra(std::abs(v[2])) << "\" height=\""
               << cifra(std::abs(v[3])) << "\" fill=\"none\" " << trazoDe(f) << " stroke-linejoin=\"round\"/>\n";
    } else if (f.forma == "circulo") {
        salida << "<circle cx=\"" << cifra(v[0]) << "\" cy=\"" << cifra(v[1]) << "\" r=\"" << cifra(std::abs(v[2]))
               << "\" fill=\"none\" " << trazoDe(f) << "/>\n";
    } else if (f.forma == "trazo") {
        salida << "<polyline points=\"";
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) salida << (i == 0 ? "" : " ") << par(v[i], v[i + 1]);
        salida << "\" fill=\"none\" " << trazoDe(f) << " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
    } else if (f.forma == "texto") {
        salida << "<text x=\"" << cifra(v[0]) << "\" y=\"" << cifra(v[1]) << "\" font-size=\"" << cifra(f.tamano)
               << "\" font-family=\"DejaVu Sans, sans-serif\" fill=\"" << f.color << "\" xml:space=\"preserve\">"
               << textoXml(f.texto) << "</text>\n";
    }
}

void Svg::fin() { salida << "</svg>\n"; }

void dibujar(Pizarra& pizarra, std::ostream& salida) {
    Borrados borrados;
    cadaLinea(pizarra, [&](std::string_view linea) { borrados.linea(linea); });
    Svg svg(salida);
    std::size_t i = 0;
    cadaLinea(pizarra, [&](std::string_view linea) {
        const std::size_t esta = i++;
        // Lines appended after the first pass have no verdict and are left out.
        if (esta >= borrados.lineas() || !borrados.queda(esta)) return;
        const Linea leida = leerLinea(linea);
        if (const FiguraLeida* f = std::get_if<FiguraLeida>(&leida)) svg.figura(*f);
    });
    svg.fin();
}

int ordenDibujar(const std::vector<std::string_view>& arguments) {
    if (arguments.size() != 2) {
        std::cerr << "pizarra-board: render takes a board and the SVG file to write\n"
                     "Usage: pizarra-board render BOARD out.svg\n";
        return 2;
    }
    try {
        // Opened before the output file, so a board file that does not exist fails without
        // truncating an earlier image.
        const auto pizarra = abrirPizarra(std::string(arguments[0]), true);
        const std::string destino(arguments[1]);
        std::ofstream salida(destino, std::ios::binary | std::ios::trunc);
        if (!salida) throw std::runtime_error("cannot write " + destino);
        dibujar(*pizarra, salida);
        // Closing flushes what is still buffered, so the check after it also catches a write that
        // fails at the end.
        salida.close();
        if (!salida) throw std::runtime_error("cannot write " + destino);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace tools
