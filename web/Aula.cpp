/*
 * Ties one board's source, writers, moderation state and pages together. empezar loads the saved
 * state and the keys before it opens the source. From then on the callbacks of the writers and of
 * the follower reach the board's pages through the shared registry, by board name, and changed
 * keys close the pages that used them.
 */
#include "Aula.h"

#include <exception>

#include "Consola.h"

namespace web {

namespace {

std::filesystem::path ficheroDeEstado(const std::string& carpeta, const std::string& nombre) {
    if (carpeta.empty()) return {};
    return std::filesystem::path(carpeta) / ((nombre.empty() ? std::string("pizarra") : nombre) + ".estado");
}

}  // namespace

// The callbacks reach registro through this, and that reference is bound only after escritores and
// seguimiento are built, so neither may call back during construction. this->datos is used because
// the parameter has been moved from.
Aula::Aula(boost::asio::io_context& io, Registro& registro, Metricas& metricas, DatosDeAula datos,
           std::chrono::seconds reposo, const std::string& estado)
    : datos(std::move(datos)),
      escritores(
          io, this->datos.servidor, reposo,
          [this](bool abiertas) {
              this->registro.cadaPagina(this->datos.nombre,
                                        [abiertas](Conexion& pagina) { pagina.avisarEscritura(abiertas); });
          },
          [&metricas] { ++metricas.fallosDeServidor; }),
      seguimiento(
          escritores,
          [this] { this->registro.cadaPagina(this->datos.nombre, [](Conexion& pagina) { pagina.avisarPizarra(); }); }),
      moderacion(ficheroDeEstado(estado, this->datos.nombre)),
      io(io),
      registro(registro) {}

std::optional<Rol> Aula::rolDe(std::string_view clave) const {
    if (!claves) return Rol::dibujar;
    return claves->rolDe(clave);
}

// New keys stop the old links at once: the pages that came with a key
// that changed are closed.
void Aula::clavesCambiadas() {
    try {
        // Read whole before claves is touched: if leer throws, the old keys stay in force and no
        // page is closed.
        Claves nuevas = Claves::leer(datos.claves);
        const Claves viejas = *claves;
        claves = std::move(nuevas);
        consola(titulo() + ": claves nuevas");
        registro.cadaPagina(datos.nombre, [&](Conexion& pagina) {
            if (const auto rol = pagina.rol(); rol && !viejas.mismaClave(*claves, *rol)) pagina.cerrarPorClave();
        });
    } catch (const std::exception& error) {
        consola(titulo() + ": las claves no se pueden leer; siguen las de antes.\r\n" + error.what());
    }
}

void Aula::empezar() {
    moderacion.cargar();
    if (!datos.claves.empty()) {
        claves = Claves::leer(datos.claves);
        vigia = std::make_unique<Vigia>(io, datos.claves, [this] { clavesCambiadas(); });
    }
    fuente = abrirFuente(io, datos.pizarra);
    seguimiento.nombre = fuente->nombre();
    fuente->empezar(seguimiento);
    escritores.empezar();
}

void Aula::parar() {
    // vigia is null on a board without keys, and both pointers are null if empezar threw before
    // making them.
    if (vigia) vigia->parar();
    if (fuente) fuente->parar();
    escritores.parar();
}

}  // namespace web
