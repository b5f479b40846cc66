#include "redis/PizarraRedis.h"

#include <charconv>
#include <cstdio>
#include <random>
#include <vector>

#include <hiredis.h>

#include "common/IOError.h"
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

// The board as it stood when the replay began, read a page at a time.
// Each page is a round trip on a connection of the pool, given back before
// the page goes to the client. A page keeps the figures of whole entries
// until it holds `bytesPorPagina`; the entries that come after in the same
// reply are read and dropped, and the next page starts with them. So a
// page holds at most that much and one entry more, whatever the entries
// are, and its count halves to what fitted when they are large.
class LecturaRedis : public Pizarra::Lectura, StreamEntries {
public:
    LecturaRedis(RedisPool& pool, const std::string& clave) : pool(pool), clave(clave) { abrir(); }

    Orden hasta() const override { return fin; }
    std::span<char> siguiente() override;

private:
    void abrir();
    // Reads the entries from `inicio` to `final` that fit in a page; true
    // when that was all of them.
    bool leerPagina(RedisConnection& conexion, std::string_view inicio, std::string_view final);
    void entry(std::string_view id) override;
    void field(std::string_view name, std::string_view value) override;

    RedisPool& pool;
    const std::string& clave;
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

void LecturaRedis::abrir() {
    const RedisPool::Lease conexion = pool.take();
    paginaPorEnviar = true;
    leidaEntera = leerPagina(*conexion, "-", "+");
    if (leidaEntera) {
        fin = ultimaGuardada.empty() ? Orden{} : ordenDeId(ultimaGuardada);
        return;
    }
    // Asked for after the page: entries appended in between are read too.
    fin = ultimaEntrada(*conexion, clave);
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

Orden ordenDeId(std::string_view id) {
    Orden orden;
    const auto guion = id.find('-');
    const char* final = id.data() + id.size();
    const auto alto = std::from_chars(id.data(), id.data() + std::min(guion, id.size()), orden.alto);
    const bool bien = guion != std::string_view::npos && alto.ec == std::errc() && alto.ptr == id.data() + guion &&
                      std::from_chars(id.data() + guion + 1, final, orden.bajo).ptr == final;
    if (!bien) throw ioError("redis entry id " + std::string(id), "not of the form <ms>-<seq>");
    return orden;
}

std::string idDeOrden(Orden orden) { return std::to_string(orden.alto) + "-" + std::to_string(orden.bajo); }

PizarraRedis::PizarraRedis(std::string nombre, RedisUrl url)
    : comoSeDio(std::move(nombre)),
      url(std::move(url)),
      password(readPassword(this->url)),
      esteServidor(nuevaInstancia()),
      dondeEsta(std::make_unique<Primario>(this->url, password)),
      pool(this->url, *dondeEsta, conexiones) {
    comprobar();
}

// Anything but a stream at the key would fail every session.
void PizarraRedis::comprobar() {
    const RedisPool::Lease conexion = pool.take();
    const RedisReply tipo = conexion->command({"TYPE", url.key});
    const std::string_view nombreTipo(tipo->str != nullptr ? tipo->str : "", tipo->str != nullptr ? tipo->len : 0);
    if (nombreTipo != "none" && nombreTipo != "stream")
        throw ioError("redis " + conexion->endpoint() + " TYPE " + url.key,
                      "WRONGTYPE: the key holds a " + std::string(nombreTipo) + ", not a stream");
    ultimaAlAbrir = ultimaEntrada(*conexion, url.key);
}

std::unique_ptr<Pizarra::Lectura> PizarraRedis::abrirParaLeer() {
    return std::make_unique<LecturaRedis>(pool, url.key);
}

std::unique_ptr<RedisConnection> PizarraRedis::conexionPropia() const {
    dondeEsta->dudar();
    return dondeEsta->conectar(url.timeout);
}

// One round trip: MULTI, an XADD for each figure, EXEC. Redis runs them
// together, so another server's follower never sees half a batch, and the
// batch is stored whole or not at all. Never sent again after a failure:
// a reply lost on the way may belong to a batch that was stored.
Orden PizarraRedis::anotar(std::string_view figuras, std::uint64_t) {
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
    std::string rechazo;
    for (std::size_t i = 0; i < enviadas + 1; ++i) {
        const RedisReply respuesta = conexion->reply("XADD");
        if (respuesta->type == REDIS_REPLY_ERROR && rechazo.empty()) rechazo.assign(respuesta->str, respuesta->len);
    }
    const RedisReply hecho = conexion->reply("EXEC");
    const std::string operacion = "redis " + conexion->endpoint() + " XADD " + url.key;
    if (hecho->type == REDIS_REPLY_ERROR) throwReplyError(operacion, *hecho);
    if (!rechazo.empty()) throw ioError(operacion, rechazo);
    if (hecho->type != REDIS_REPLY_ARRAY || hecho->elements != enviadas || enviadas == 0)
        throw ioError(operacion, "EXEC did not answer with an id for each figure");
    for (std::size_t i = 0; i < hecho->elements; ++i)
        if (hecho->element[i]->type != REDIS_REPLY_STRING) {
            if (hecho->element[i]->type == REDIS_REPLY_ERROR) throwReplyError(operacion, *hecho->element[i]);
            throw ioError(operacion, "EXEC answered with something that is not an entry id");
        }
    const redisReply& ultima = *hecho->element[hecho->elements - 1];
    if (url.wait > 0) esperarReplicas(*conexion, url.wait);
    return ordenDeId({ultima.str, ultima.len});
}
