#include "redis/Seguidor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <hiredis.h>

#include "common/IOError.h"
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
    Nuevas(const std::string& instancia, std::uint64_t era) : instancia(instancia), era(era) {}

    void entry(std::string_view id) override {
        cerrar();
        ultima = ordenDeId(id, era);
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
    const std::uint64_t era;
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

Seguidor::Seguidor(PizarraRedis& pizarra, Ajenas& ajenas)
    : pizarra(pizarra), ajenas(ajenas), ultima(pizarra.alAbrir()) {}

void Seguidor::run() {
    for (;;) {
        try {
            // After a failover, the new primary, whose stream is looked at
            // like any new connection's: a replica promoted may lag.
            if (conexion && !pizarra.primario().vigente(conexion->endpoint())) conexion.reset();
            if (!conexion) {
                conectar();
                sondear();
            }
            if (!seguir()) sondear();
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

// False when the read found nothing new.
bool Seguidor::seguir() {
    Nuevas nuevas(pizarra.instancia(), ultima.era);
    const std::string desde = idDeOrden(ultima);
    const bool leidas = conexion->entriesOf({"XREAD", "COUNT", std::to_string(entradasPorLectura), "BLOCK",
                                             std::to_string(bloqueo.count()), "STREAMS", pizarra.clave(), desde},
                                            nuevas, StreamEntries::Reply::read);
    nuevas.cerrar();
    if (nuevas.hayEntrada) ultima = nuevas.ultima;
    if (nuevas.hayAjena)
        ajenas.ofrecer(std::make_shared<const FiguraGuardada>(
            FiguraGuardada{ultimaLinea(std::move(nuevas.ajena)), nuevas.ordenAjena}));
    return leidas;
}

Seguidor::Estado Seguidor::estado() {
    conexion->append({"XINFO", "STREAM", pizarra.clave()});
    const RedisReply info = conexion->reply("XINFO");
    const auto texto = [](const redisReply& parte) { return std::string_view(parte.str, parte.len); };
    Estado visto;
    if (info->type == REDIS_REPLY_ERROR && texto(*info) == "ERR no such key") return visto;
    const std::string operacion = "redis " + conexion->endpoint() + " XINFO " + pizarra.clave();
    if (info->type == REDIS_REPLY_ERROR) throwReplyError(operacion, *info);
    if (info->type != REDIS_REPLY_ARRAY) throw ioError(operacion, "the reply is not a list of fields");
    visto.existe = true;
    for (std::size_t i = 0; i + 1 < info->elements; i += 2) {
        const redisReply& nombre = *info->element[i];
        const redisReply& valor = *info->element[i + 1];
        if (nombre.type != REDIS_REPLY_STRING && nombre.type != REDIS_REPLY_STATUS) continue;
        if (texto(nombre) == "last-generated-id" && valor.type == REDIS_REPLY_STRING)
            visto.generada = ordenDeId(texto(valor), ultima.era);
        else if (texto(nombre) == "entries-added" && valor.type == REDIS_REPLY_INTEGER)
            visto.anadidas = static_cast<std::uint64_t>(valor.integer);
    }
    return visto;
}

// A new era begins at most once for each time the ids go back: what is
// seen then is the measure for the next look.
void Seguidor::sondear() {
    const Estado visto = estado();
    std::string porque;
    if (!visto.existe && (ultima.alto != 0 || ultima.bajo != 0 || anadidas != 0))
        porque = "la clave " + pizarra.clave() + " ya no existe";
    else if (visto.existe && visto.generada < ultima)
        porque = "sus ids han vuelto atras (de " + idDeOrden(ultima) + " a " + idDeOrden(visto.generada) + ")";
    else if (visto.anadidas && *visto.anadidas < anadidas)
        porque = "lleva menos entradas anadidas (" + std::to_string(*visto.anadidas) + ") que las contadas (" +
                 std::to_string(anadidas) + ")";
    if (porque.empty()) {
        anadidas = visto.anadidas.value_or(0);
        return;
    }
    // Where the new era starts is read once it has begun: a replay that
    // reads the stream after that is in the new era too, so nothing it
    // holds comes again as mail.
    const std::uint64_t era = pizarra.nuevaEra();
    ultima = {era, 0, 0};
    const Estado ahora = estado();
    if (ahora.existe) ultima = {era, ahora.generada.alto, ahora.generada.bajo};
    anadidas = ahora.anadidas.value_or(0);
    consola("Nueva era de la pizarra: " + porque + "; se sigue desde " + idDeOrden(ultima));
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
