#include "redis/Seguidor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "process/Consola.h"
#include "redis/PizarraRedis.h"

namespace {

constexpr std::size_t entradasPorLectura = 1000;
constexpr std::chrono::milliseconds primeraEspera{100};
constexpr std::chrono::milliseconds esperaMaxima{1000};
constexpr auto entreInformes = std::chrono::seconds(1);

// Of the entries of one reply: the last id, and the newest figure that
// another server appended. Only it is kept: the relay would pass on no
// other.
class Nuevas : public StreamEntries {
public:
    explicit Nuevas(const std::string& instancia) : instancia(instancia) {}

    void entry(std::string_view id) override {
        cerrar();
        ultima = ordenDeId(id);
        hayEntrada = true;
    }
    void field(std::string_view name, std::string_view value) override {
        if (name == PizarraRedis::campoFigura && !conFigura) {
            figura.assign(value);
            conFigura = true;
        } else if (name == PizarraRedis::campoServidor && value == instancia) {
            propia = true;
        }
    }
    // Ends the entry being read.
    void cerrar() {
        if (conFigura && !propia) {
            ajena.swap(figura);
            ordenAjena = ultima;
            hayAjena = true;
        }
        conFigura = propia = false;
    }

    bool hayEntrada = false;
    Orden ultima;
    bool hayAjena = false;
    std::string ajena;
    Orden ordenAjena;

private:
    const std::string& instancia;
    std::string figura;  // of the entry being read
    bool conFigura = false;
    bool propia = false;
};

}  // namespace

std::string ultimaLinea(std::string figura) {
    const std::size_t fin = figura.find_last_of("\r\n");
    if (fin != std::string::npos) figura.erase(0, fin + 1);
    return figura;
}

Seguidor::Seguidor(const PizarraRedis& pizarra, Ajenas& ajenas)
    : pizarra(pizarra), ajenas(ajenas), ultima(pizarra.alAbrir()) {}

void Seguidor::run() {
    for (;;) {
        try {
            // After a failover, the new primary.
            if (conexion && !pizarra.primario().vigente(conexion->endpoint())) conexion.reset();
            if (!conexion) conectar();
            seguir();
            recuperado();
        } catch (const std::exception& error) {
            fallar(error.what());
        } catch (...) {
            fallar("unknown exception");
        }
    }
}

// Each read may wait past the block by the board's time limit: a Redis that
// does not answer by then is taken for gone.
void Seguidor::conectar() {
    auto nueva = pizarra.conexionPropia();
    nueva->limitEachWait(bloqueo + pizarra.tiempoLimite());
    conexion = std::move(nueva);
}

// Once a read has worked after failures, the console says so.
void Seguidor::recuperado() {
    if (!ultimoInforme) return;
    consola("Siguiendo la pizarra de nuevo");
    ultimoInforme.reset();
    fallosSinInformar = 0;
    espera = std::chrono::milliseconds(0);
}

void Seguidor::seguir() {
    Nuevas nuevas(pizarra.instancia());
    const std::string desde = idDeOrden(ultima);
    conexion->entriesOf({"XREAD", "COUNT", std::to_string(entradasPorLectura), "BLOCK", std::to_string(bloqueo.count()),
                         "STREAMS", pizarra.clave(), desde},
                        nuevas, StreamEntries::Reply::read);
    nuevas.cerrar();
    if (nuevas.hayEntrada) ultima = nuevas.ultima;
    if (nuevas.hayAjena)
        ajenas.ofrecer(std::make_shared<const FiguraGuardada>(
            FiguraGuardada{ultimaLinea(std::move(nuevas.ajena)), nuevas.ordenAjena}));
}

// The connection is given up, and the next try waits.
void Seguidor::fallar(std::string_view descripcion) {
    conexion.reset();
    anotarFallo(descripcion);
    descansar();
}

// At most one report a second: the first failure at once, the ones after
// it counted into the next report.
void Seguidor::anotarFallo(std::string_view descripcion) {
    ultimoFallo = descripcion;
    ++fallosSinInformar;
    const auto ahora = Reloj::now();
    if (ultimoInforme && ahora < *ultimoInforme + entreInformes) return;
    std::string informe = "Error siguiendo la pizarra.\r\n" + ultimoFallo;
    if (fallosSinInformar > 1) informe += " (" + std::to_string(fallosSinInformar) + " failures since the last report)";
    consola(informe);
    ultimoInforme = ahora;
    fallosSinInformar = 0;
}

// A new primary, named meanwhile, ends the pause at once.
void Seguidor::descansar() {
    espera = std::clamp(espera * 2, primeraEspera, esperaMaxima);
    pizarra.primario().esperarCambio(espera);
}
