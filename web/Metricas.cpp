/*
 * Turns the bridge's counters into the text served at /metrics. Figures without a label go one by
 * one through a helper that writes the header lines and the value; the refusals share one header
 * and get a sample per reason, named by the same function that maps each reason to its label. The
 * count of dropped console lines is passed in by the caller, since it is not held here.
 */
#include "Metricas.h"

namespace web {

std::string_view nombreDe(Rechazo rechazo) {
    switch (rechazo) {
    case Rechazo::conexionesPorDireccion:
        return "per_address_connections";
    case Rechazo::conexionesEnTotal:
        return "total_connections";
    case Rechazo::paginasPorDireccion:
        return "per_address_pages";
    case Rechazo::host:
        return "host";
    case Rechazo::origen:
        return "origin";
    case Rechazo::peticion:
        return "bad_request";
    case Rechazo::tiempo:
        return "request_timeout";
    case Rechazo::inundacion:
        return "flood";
    case Rechazo::figura:
        return "figure";
    case Rechazo::clave:
        return "key";
    case Rechazo::veto:
        return "ban";
    }
    // Reached only by a value that is no enumerator. With no default case, a compiler that checks
    // enum switches can report a new reason left without a label.
    return "?";
}

namespace {

void metrica(std::string& texto, std::string_view nombre, std::string_view tipo, std::string_view ayuda,
             std::uint64_t valor) {
    texto.append("# HELP ").append(nombre).append(" ").append(ayuda).append("\n");
    texto.append("# TYPE ").append(nombre).append(" ").append(tipo).append("\n");
    texto.append(nombre).append(" ").append(std::to_string(valor)).append("\n");
}

}  // namespace

std::string Metricas::texto(std::uint64_t lineasPerdidas) const {
    std::string texto;
    metrica(texto, "pizarra_web_pages", "gauge", "Pages connected now.", paginas);
    metrica(texto, "pizarra_web_connections", "gauge", "HTTP connections open now, pages included.", conexiones);
    metrica(texto, "pizarra_web_figures_in_total", "counter", "Figures passed from pages to the server.",
            figurasEntrantes);
    metrica(texto, "pizarra_web_figure_bytes_in_total", "counter", "Bytes of those figures.", bytesEntrantes);
    metrica(texto, "pizarra_web_lines_out_total", "counter", "Server lines passed to pages.", lineasSalientes);
    metrica(texto, "pizarra_web_line_bytes_out_total", "counter", "Bytes of those lines.", bytesSalientes);
    metrica(texto, "pizarra_web_server_connections_failed_total", "counter",
            "Server sessions that could not be opened, or found the server full.", fallosDeServidor);
    metrica(texto, "pizarra_web_console_lines_dropped_total", "counter",
            "Console lines dropped because standard output did not take them.", lineasPerdidas);
    // HELP and TYPE appear once for the whole family, so these samples cannot go through
    // metrica().
    texto += "# HELP pizarra_web_refusals_total Clients refused, by reason.\n";
    texto += "# TYPE pizarra_web_refusals_total counter\n";
    // The index is both the array slot and the enumerator: i = 3 reads rechazos[3] and prints
    // reason="host". A new reason therefore needs tiposDeRechazo raised with it, or rechazar()
    // would write past the array.
    for (std::size_t i = 0; i < tiposDeRechazo; ++i)
        texto.append("pizarra_web_refusals_total{reason=\"")
            .append(nombreDe(static_cast<Rechazo>(i)))
            .append("\"} ")
            .append(std::to_string(rechazos[i]))
            .append("\n");
    return texto;
}

}  // namespace web
