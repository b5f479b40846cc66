#include "redis/PizarraRedis.h"

#include <charconv>
#include <cstdio>
#include <random>
#include <vector>

#include <hiredis.h>

#include "common/IOError.h"
#include "common/Consola.h"
#include "redis/Replicas.h"

namespace {

// Drawn anew at every start: the entries of one run of one server.
std::string nuevaInstancia() {
    std::random_device azar;
    const std::uint64_t numero = (static_cast<std::uint64_t>(azar()) << 32) ^ azar();
    char texto[17];
    std::snprintf(texto, sizeof texto, "%016llx", static_cast<unsigned long long>(numero));
    return texto;
}

// Only the id of the entries a reply holds: the newest, asked for alone.
class SoloIds : public StreamEntries {
public:
    void entry(std::string_view id) override { ultima = ordenDeId(id); }
    void field(std::string_view, std::string_view) override {}
    Orden ultima;
};

// The newest entry of the stream, {} when there is none.
Orden ultimaEntrada(RedisConnection& conexion, const std::string& clave) {
    SoloIds ids;
    conexion.entriesOf({"XREVRANGE", clave, "+", "-", "COUNT", "1"}, ids, StreamEntries::Reply::range);
    return ids.ultima;
}

Orden enEra(Orden orden, std::uint64_t era) {
    orden.era = era;
    return orden;
}

std::string_view textoDe(const redisReply& respuesta) {
    return respuesta.str != nullptr ? std::string_view(respuesta.str, respuesta.len) : std::string_view();
}

// What an append answers once the stream holds the largest id there is.
constexpr std::string_view sinIds = "exhausted the last possible ID";
constexpr std::string_view idMaximo = "18446744073709551615-18446744073709551615";

// The board as it stood when the replay began, read a page at a time.
// Each page is a round trip on a connection of the pool, given back before
// the page goes to the client. A page keeps the figures of whole entries
// until it holds `bytesPorPagina`; the entries that come after in the same
// reply are read and dropped, and the next page starts with them. So a
// page holds at most that much and one entry more, whatever the entries
// are, and its count halves to what fitted when they are large.
class LecturaRedis : public Pizarra::Lectura, StreamEntries {
public:
    LecturaRedis(RedisPool& pool, const std::string& clave, const std::atomic<std::uint64_t>& era)
        : pool(pool), clave(clave), era(era) {
        abrir();
    }

    Orden hasta() const override { return fin; }
    std::span<char> siguiente() override;

private:
    void abrir();
    void abrirEnEra(std::uint64_t enEsta);
    // Reads the entries from `inicio` to `final` that fit in a page; true
    // when that was all of them.
    bool leerPagina(RedisConnection& conexion, std::string_view inicio, std::string_view final);
    void entry(std::string_view id) override;
    void field(std::string_view name, std::string_view value) override;

    RedisPool& pool;
    const std::string& clave;
    const std::atomic<std::uint64_t>& era;
    Orden fin;
    std::string pagina;  // figures, each with its LF
    bool paginaPorEnviar = false;
    bool leidaEntera = false;
    std::size_t cuenta = PizarraRedis::primeraPagina;
    // The page being read.
    std::size_t recibidas = 0;
    bool llena = false;          // the entries past the budget are dropped
    bool conFigura = false;      // the entry being read has had its figure
    std::string ultimaGuardada;  // id of the last entry the page kept
};

// When a new era began while the replay opened, which stream it read is
// not known: it is opened again, in the new era.
void LecturaRedis::abrir() {
    for (int intento = 0;; ++intento) {
        const std::uint64_t enEsta = era.load();
        abrirEnEra(enEsta);
        if (era.load() == enEsta || intento == 2) return;
        ultimaGuardada.clear();
        cuenta = PizarraRedis::primeraPagina;
    }
}

void LecturaRedis::abrirEnEra(std::uint64_t enEsta) {
    const RedisPool::Lease conexion = pool.take();
    paginaPorEnviar = true;
    leidaEntera = leerPagina(*conexion, "-", "+");
    if (leidaEntera) {
        fin = ultimaGuardada.empty() ? Orden{enEsta, 0, 0} : ordenDeId(ultimaGuardada, enEsta);
        return;
    }
    // Asked for after the page: entries appended in between are read too.
    fin = enEra(ultimaEntrada(*conexion, clave), enEsta);
}

std::span<char> LecturaRedis::siguiente() {
    for (;;) {
        if (paginaPorEnviar) {
            paginaPorEnviar = false;
            if (!pagina.empty()) return {pagina.data(), pagina.size()};
        }
        if (leidaEntera) return {};
        const std::string inicio = "(" + ultimaGuardada;
        const RedisPool::Lease conexion = pool.take();
        leidaEntera = leerPagina(*conexion, inicio, idDeOrden(fin));
        paginaPorEnviar = true;
    }
}

bool LecturaRedis::leerPagina(RedisConnection& conexion, std::string_view inicio, std::string_view final) {
    pagina.clear();
    recibidas = 0;
    llena = false;
    conFigura = false;
    const std::size_t pedidas = cuenta;
    conexion.entriesOf({"XRANGE", clave, inicio, final, "COUNT", std::to_string(pedidas)}, *this,
                       StreamEntries::Reply::range);
    if (llena)
        cuenta = std::max<std::size_t>(1, recibidas);
    else if (recibidas == pedidas)
        cuenta = std::min(cuenta * 2, PizarraRedis::entradasPorPagina);
    return !llena && recibidas < pedidas;
}

void LecturaRedis::entry(std::string_view id) {
    if (llena || pagina.size() >= PizarraRedis::bytesPorPagina) {
        llena = true;
        return;
    }
    ++recibidas;
    conFigura = false;
    ultimaGuardada = id;
}

void LecturaRedis::field(std::string_view name, std::string_view value) {
    if (llena || conFigura || name != PizarraRedis::campoFigura) return;
    conFigura = true;
    pagina.append(value).push_back('\n');
}

}  // namespace

Orden ordenDeId(std::string_view id, std::uint64_t era) {
    Orden orden{era, 0, 0};
    const auto guion = id.find('-');
    const char* final = id.data() + id.size();
    const auto alto = std::from_chars(id.data(), id.data() + std::min(guion, id.size()), orden.alto);
    const bool bien = guion != std::string_view::npos && alto.ec == std::errc() && alto.ptr == id.data() + guion &&
                      std::from_chars(id.data() + guion + 1, final, orden.bajo).ptr == final;
    if (!bien) throw ioError("redis entry id " + std::string(id), "not of the form <ms>-<seq>");
    return orden;
}

std::string idDeOrden(Orden orden) { return std::to_string(orden.alto) + "-" + std::to_string(orden.bajo); }

PizarraRedis::PizarraRedis(std::string nombre, RedisUrl url, Uso uso)
    : comoSeDio(std::move(nombre)),
      paraQue(uso),
      url(std::move(url)),
      password(readPassword(this->url)),
      esteServidor(nuevaInstancia()),
      dondeEsta(std::make_unique<Primario>(this->url, password, uso != Uso::leer)),
      pool(this->url, *dondeEsta, conexiones) {
    comprobar(uso);
}

// Anything but a stream at the key would fail every session, and so would
// a user without the rights the server needs: better said once now.
void PizarraRedis::comprobar(Uso uso) {
    const RedisPool::Lease conexion = pool.take();
    const RedisReply tipo = conexion->command({"TYPE", url.key});
    const std::string_view nombreTipo = textoDe(*tipo);
    if (nombreTipo != "none" && nombreTipo != "stream")
        throw ioError("redis " + conexion->endpoint() + " TYPE " + url.key,
                      "WRONGTYPE: the key holds a " + std::string(nombreTipo) + ", not a stream");
    ultimaAlAbrir = ultimaEntrada(*conexion, url.key);
    comprobarLectura(*conexion, uso);
    if (uso == Uso::leer || uso == Uso::seguir) return;
    comprobarEscritura(*conexion);
    if (url.wait > 0) comprobarReplicas(*conexion, url.wait);
    if (uso == Uso::servir) avisoAlAbrir = avisoDeMemoria(*conexion);
}

// The replay's XRANGE and, for a server and the bridge, the follower's
// XREAD and XINFO, each on the key.
void PizarraRedis::comprobarLectura(RedisConnection& conexion, Uso uso) const {
    SoloIds nada;
    conexion.entriesOf({"XRANGE", url.key, "-", "+", "COUNT", "1"}, nada, StreamEntries::Reply::range);
    if (uso != Uso::servir && uso != Uso::seguir) return;
    conexion.entriesOf({"XREAD", "COUNT", "1", "STREAMS", url.key, idMaximo}, nada, StreamEntries::Reply::read);
    conexion.append({"XINFO", "STREAM", url.key});
    const RedisReply info = conexion.reply("XINFO");
    if (info->type == REDIS_REPLY_ERROR && textoDe(*info) != "ERR no such key")
        throw ioError("redis " + conexion.endpoint() + " XINFO " + url.key, textoDe(*info));
}

// An XADD with the id 0-0 is refused for its id, writing nothing, once
// Redis would take an append: refused for anything else (NOPERM, READONLY,
// OOM), every append would be. And a batch needs MULTI and EXEC.
void PizarraRedis::comprobarEscritura(RedisConnection& conexion) const {
    const std::string operacion = "redis " + conexion.endpoint() + " XADD " + url.key;
    conexion.append({"XADD", url.key, "0-0", campoFigura, ""});
    const RedisReply prueba = conexion.reply("XADD");
    if (prueba->type != REDIS_REPLY_ERROR)
        throw ioError(operacion, "Redis took an entry with the id 0-0: not the Redis the server knows");
    if (textoDe(*prueba).find("greater than 0-0") == std::string_view::npos)
        throw ioError(operacion, "appends would fail: " + std::string(textoDe(*prueba)));
    conexion.append({"MULTI"});
    conexion.append({"EXEC"});
    const RedisReply multi = conexion.reply("MULTI");
    const RedisReply exec = conexion.reply("EXEC");
    for (const RedisReply* respuesta : {&multi, &exec})
        if ((*respuesta)->type == REDIS_REPLY_ERROR)
            throw ioError(operacion, "batches would fail: " + std::string(textoDe(**respuesta)));
}

std::optional<std::string> PizarraRedis::avisoDeMemoria(RedisConnection& conexion) const {
    if (paraQue != Uso::servir) return std::nullopt;
    return politicaQueBorra(conexion);
}

// A policy that evicts any key may evict the board: a board lost without a
// word. Only said where this user may read the configuration.
std::optional<std::string> PizarraRedis::politicaQueBorra(RedisConnection& conexion) const {
    conexion.append({"CONFIG", "GET", "maxmemory-policy"});
    const RedisReply politica = conexion.reply("CONFIG");
    if (politica->type != REDIS_REPLY_ARRAY || politica->elements != 2) return std::nullopt;
    const std::string_view nombre = textoDe(*politica->element[1]);
    if (!nombre.starts_with("allkeys-")) return std::nullopt;
    return "Aviso: Redis puede borrar la pizarra para liberar memoria (maxmemory-policy " + std::string(nombre) +
           "); use maxmemory-policy noeviction";
}

std::unique_ptr<Pizarra::Lectura> PizarraRedis::abrirParaLeer() {
    return std::make_unique<LecturaRedis>(pool, url.key, eraActual);
}

std::unique_ptr<RedisConnection> PizarraRedis::conexionPropia() const {
    dondeEsta->dudar();
    return dondeEsta->conectar(url.timeout);
}

// One round trip: MULTI, an XADD for each figure, EXEC. Redis runs them
// together, so another server's follower never sees half a batch. Never
// sent again after a failure: a reply lost on the way may belong to a batch
// that was stored. The era is the one the commands left in: one begun
// meanwhile makes the figures older than its own, never newer than they are.
Orden PizarraRedis::anotar(std::string_view figuras, std::uint64_t) {
    const std::uint64_t enEsta = era();
    const RedisPool::Lease conexion = pool.take();
    conexion->append({"MULTI"});
    std::size_t enviadas = 0;
    for (std::size_t desde = 0; desde < figuras.size(); ++enviadas) {
        const std::size_t lf = std::min(figuras.find('\n', desde), figuras.size());
        conexion->append(
            {"XADD", url.key, "*", campoFigura, figuras.substr(desde, lf - desde), campoServidor, esteServidor});
        desde = lf + 1;
    }
    conexion->append({"EXEC"});
    // Every reply is read, so that the connection stays in step.
    const RedisReply multi = conexion->reply("MULTI");
    std::vector<RedisReply> encoladas;
    encoladas.reserve(enviadas);
    for (std::size_t i = 0; i < enviadas; ++i) encoladas.push_back(conexion->reply("XADD"));
    const RedisReply exec = conexion->reply("EXEC");
    const Orden orden = resultado(*multi, encoladas, *exec, enEsta, *conexion);
    // Only a batch stored whole waits for the replicas: one stored in part
    // already ends its session.
    if (url.wait > 0) esperarReplicas(*conexion, url.wait);
    return orden;
}

// Which figures were stored, from the replies. A queued XADD that Redis
// refused (NOPERM, OOM, READONLY) names the cause that EXEC's EXECABORT only
// hints at. EXEC's array holds an id for each figure stored and an error for
// each one that was not, and those before an error stay stored. A MULTI
// refused (BUSY, a user without it) leaves the XADDs to run one by one,
// each stored or not on its own.
Orden PizarraRedis::resultado(const redisReply& multi, const std::vector<RedisReply>& encoladas, const redisReply& exec,
                              std::uint64_t enEsta, RedisConnection& conexion) {
    const std::string operacion = "redis " + conexion.endpoint() + " XADD " + url.key;
    const std::size_t enviadas = encoladas.size();
    std::string rechazo;
    if (multi.type == REDIS_REPLY_ERROR)
        rechazo = "MULTI refused, the figures sent one by one: " + std::string(textoDe(multi));
    for (const RedisReply& encolada : encoladas)
        if (rechazo.empty() && encolada->type == REDIS_REPLY_ERROR) rechazo = textoDe(*encolada);
    const bool unaAUna = multi.type == REDIS_REPLY_ERROR;
    if (!unaAUna && exec.type == REDIS_REPLY_ERROR)
        rechazo = rechazo.empty() ? std::string(textoDe(exec)) : rechazo;
    else if (!unaAUna && (exec.type != REDIS_REPLY_ARRAY || exec.elements != enviadas))
        throw ioError(operacion, "EXEC did not answer with a reply for each figure");
    // The replies that say what became of each figure.
    std::vector<const redisReply*> respuestas;
    if (unaAUna)
        for (const RedisReply& encolada : encoladas) respuestas.push_back(encolada.get());
    else if (exec.type == REDIS_REPLY_ARRAY)
        respuestas.assign(exec.element, exec.element + exec.elements);
    std::uint64_t guardadas = 0, ultima = 0;
    Orden orden;
    for (std::size_t i = 0; i < respuestas.size(); ++i) {
        const redisReply& respuesta = *respuestas[i];
        if (respuesta.type == REDIS_REPLY_STRING) {
            ++guardadas;
            ultima = i;
            orden = ordenDeId(textoDe(respuesta), enEsta);
        } else if (rechazo.empty()) {
            rechazo = respuesta.type == REDIS_REPLY_ERROR ? std::string(textoDe(respuesta))
                                                          : "EXEC answered with something that is not an entry id";
        }
    }
    if (rechazo.empty() && guardadas == enviadas && enviadas > 0) {
        if (agotadaDicha.load()) agotadaDicha = false;  // read first: no write per batch
        return orden;
    }
    if (rechazo.find(sinIds) != std::string::npos) aconsejarAgotada(conexion);
    const IOError error = ioError(operacion, rechazo + " (" + std::to_string(guardadas) + " of the batch's " +
                                                 std::to_string(enviadas) + " figures stored)");
    if (guardadas > 0) throw AnotacionIncompleta(error, ultima, orden);
    throw error;
}

// Said once: what an operator does so that appends work again and the board
// is kept. The newest entry but the one at the largest id becomes the
// stream's last id.
void PizarraRedis::aconsejarAgotada(RedisConnection& conexion) {
    if (agotadaDicha.exchange(true)) return;
    std::string hasta = "<el id de la ultima entrada que quede, o 0-0>";
    try {
        SoloIds ids;
        conexion.entriesOf({"XREVRANGE", url.key, "(" + std::string(idMaximo), "-", "COUNT", "1"}, ids,
                           StreamEntries::Reply::range);
        hasta = idDeOrden(ids.ultima);
    } catch (const std::exception&) {
        // the advice goes without the id
    }
    consola("La pizarra ha agotado el ultimo id posible de Redis: haga XDEL " + url.key + " " + std::string(idMaximo) +
            " y luego XSETID " + url.key + " " + hasta);
}
