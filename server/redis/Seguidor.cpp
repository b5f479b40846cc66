#include "redis/Seguidor.h"

#include <algorithm>
#include <exception>

#include <hiredis.h>

#include "common/IOError.h"
#include "common/Consola.h"
#include "redis/PizarraRedis.h"

namespace {

constexpr std::chrono::milliseconds primeraEspera{100};
constexpr std::chrono::milliseconds esperaMaxima{1000};
constexpr auto entreInformes = std::chrono::seconds(1);

// The entries of one reply, each given to the destination once it is read
// whole: its figure (the first `figura` field) and whether this instance
// appended it, which only a `servidor` field after it may say.
class Lector : public StreamEntries {
public:
    Lector(Destino& destino, const std::string& instancia, std::uint64_t era)
        : destino(destino), instancia(instancia), era(era) {}

    void entry(std::string_view id) override {
        cerrar();
        ultima = ordenDeId(id, era);
        if (++leidas == 1) primera = ultima;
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
        if (conFigura) destino.entrada(ultima, figura, propia);
        conFigura = propia = false;
    }

    std::size_t leidas = 0;  // entries, figures or not
    Orden primera;
    Orden ultima;

private:
    Destino& destino;
    const std::string& instancia;
    const std::uint64_t era;
    std::string figura;  // of the entry being read
    bool conFigura = false;
    bool propia = false;
};

// Only how many entries a reply holds.
class Cuenta : public StreamEntries {
public:
    void entry(std::string_view) override { ++entradas; }
    void field(std::string_view, std::string_view) override {}
    std::size_t entradas = 0;
};

}  // namespace

Seguidor::Seguidor(PizarraRedis& pizarra, Destino& destino, Alcance alcance, std::stop_token parada)
    : pizarra(pizarra),
      destino(destino),
      alcance(alcance),
      parada(std::move(parada)),
      ultima(alcance == Alcance::novedades ? pizarra.alAbrir() : Orden{}),
      alcanzando(alcance == Alcance::todo),
      avisoDicho(pizarra.aviso()),
      memoriaMirada(Clock::now()) {}

void Seguidor::run() {
    while (!parada.stop_requested()) {
        try {
            turno();
        } catch (const std::exception& error) {
            fallar(error.what());
        } catch (...) {
            fallar("unknown exception");
        }
    }
}

void Seguidor::turno() {
    // After a failover, the new primary, whose stream is looked at like any
    // new connection's: a replica promoted may lag.
    if (conexion && !pizarra.primario().vigente(conexion->endpoint())) conexion.reset();
    if (!conexion) {
        conectar();
        sondear(true);
    }
    if (!seguir()) sondear(false);
    vigilarMemoria(false);
    recuperado();
}

// A board being evicted shows only as new eras: the reason is said with
// them, and once when the policy changes.
void Seguidor::vigilarMemoria(bool eraNueva) {
    const auto ahora = Clock::now();
    if (!eraNueva && ahora < memoriaMirada + entreMiradas) return;
    memoriaMirada = ahora;
    std::optional<std::string> aviso = pizarra.avisoDeMemoria(*conexion);
    if (aviso && (eraNueva || aviso != avisoDicho)) consola(*aviso);
    avisoDicho = std::move(aviso);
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
    Lector lector(destino, pizarra.instancia(), ultima.era);
    bool leidas = false;
    try {
        leidas = leer(lector);
        lector.cerrar();
    } catch (...) {
        destino.leida(false);
        throw;
    }
    destino.leida(true);
    if (lector.leidas > 0) ultima = lector.ultima;
    if (alcance == Alcance::todo && !primera && lector.leidas > 0) primera = lector.primera;
    // A reply short of the count held all there was.
    if (alcanzando && lector.leidas < entradasPorLectura) {
        alcanzando = false;
        destino.alDia();
    }
    return leidas;
}

// While catching up a read never waits: an empty one says the stream is all
// read.
bool Seguidor::leer(StreamEntries& entradas) {
    const std::string cuantas = std::to_string(entradasPorLectura);
    const std::string desde = idDeOrden(ultima);
    if (alcanzando)
        return conexion->entriesOf({"XREAD", "COUNT", cuantas, "STREAMS", pizarra.clave(), desde}, entradas,
                                   StreamEntries::Reply::read);
    return conexion->entriesOf(
        {"XREAD", "COUNT", cuantas, "BLOCK", std::to_string(bloqueo.count()), "STREAMS", pizarra.clave(), desde},
        entradas, StreamEntries::Reply::read);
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
        else if (texto(nombre) == "first-entry" && valor.type == REDIS_REPLY_ARRAY && valor.elements > 0 &&
                 valor.element[0]->type == REDIS_REPLY_STRING)
            visto.primera = ordenDeId(texto(*valor.element[0]), ultima.era);
    }
    return visto;
}

// A new era begins at most once for each time the ids go back: what is
// seen then is the measure for the next look. A follower of the whole
// stream also looks for the first entry it read where the stream begins
// and, on a new connection, for the last one it read.
void Seguidor::sondear(bool nueva) {
    const Estado visto = estado();
    std::string porque;
    if (!visto.existe && (ultima.alto != 0 || ultima.bajo != 0 || anadidas != 0))
        porque = "la clave " + pizarra.clave() + " ya no existe";
    else if (visto.existe && visto.generada < ultima)
        porque = "sus ids han vuelto atras (de " + idDeOrden(ultima) + " a " + idDeOrden(visto.generada) + ")";
    else if (visto.anadidas && *visto.anadidas < anadidas)
        porque = "lleva menos entradas anadidas (" + std::to_string(*visto.anadidas) + ") que las contadas (" +
                 std::to_string(anadidas) + ")";
    else if (alcance == Alcance::todo && primera && visto.primera != primera)
        porque = "ya no empieza por la primera entrada leida (" + idDeOrden(*primera) + ")";
    else if (nueva && alcance == Alcance::todo && !tiene(ultima))
        porque = "ya no tiene la ultima entrada leida (" + idDeOrden(ultima) + ")";
    if (porque.empty()) {
        anadidas = visto.anadidas.value_or(0);
        return;
    }
    // Where the new era starts is read once it has begun: a replay that
    // reads the stream after that is in the new era too, so nothing it
    // holds comes again as mail. The destination is told before the look
    // that may fail: a follower of the whole stream then reads it from its
    // start all the same.
    const std::uint64_t era = pizarra.nuevaEra();
    ultima = {era, 0, 0};
    primera.reset();
    alcanzando = alcance == Alcance::todo;
    destino.nuevaEra(porque);
    const Estado ahora = estado();
    if (ahora.existe && !alcanzando) ultima = {era, ahora.generada.alto, ahora.generada.bajo};
    anadidas = ahora.anadidas.value_or(0);
    consola("Nueva era de la pizarra: " + porque + "; se sigue desde " + idDeOrden(ultima));
    vigilarMemoria(true);
}

// Whether the stream holds the entry at `orden`; the empty order, before
// every entry, it always does.
bool Seguidor::tiene(Orden orden) {
    if (orden.alto == 0 && orden.bajo == 0) return true;
    const std::string id = idDeOrden(orden);
    Cuenta cuenta;
    conexion->entriesOf({"XRANGE", pizarra.clave(), id, id}, cuenta, StreamEntries::Reply::range);
    return cuenta.entradas > 0;
}

// The connection is given up, and the next try waits. A follower asked to
// stop says nothing more.
void Seguidor::fallar(std::string_view descripcion) {
    conexion.reset();
    if (parada.stop_requested()) return;
    anotarFallo(descripcion);
    descansar();
}

// At most one report a second: the first failure at once, the ones after
// it counted into the next report.
void Seguidor::anotarFallo(std::string_view descripcion) {
    ultimoFallo = descripcion;
    ++fallosSinInformar;
    const auto ahora = Clock::now();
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
