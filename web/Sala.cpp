/*
 * Joins one board's source, its followed state and its writer sessions: the source feeds
 * `seguimiento`, which tells `escritores` of the lines that arrive, and both reach the board's
 * open pages through `registro`.
 */
#include "Sala.h"

Sala::Sala(boost::asio::io_context& io, Registro& registro, Metricas& metricas, DatosDeSala datos,
           std::chrono::seconds reposo)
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
      io(io),
      registro(registro) {}

void Sala::empezar() {
    fuente = abrirFuente(io, datos.pizarra);
    // Set before the source starts, because `alDia` prints the name and does so only once.
    seguimiento.nombre = fuente->nombre();
    fuente->empezar(seguimiento);
    escritores.empezar();
}

void Sala::parar() {
    if (fuente) fuente->parar();
    escritores.parar();
}
