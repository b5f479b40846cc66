#include "FuenteRedis.h"

#include <condition_variable>
#include <cstddef>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "board/Orden.h"
#include "common/LineEnds.h"
#include "common/Locks.h"
#include "redis/AvisosCentinela.h"
#include "redis/Destino.h"
#include "redis/PizarraRedis.h"
#include "redis/RedisUrl.h"
#include "redis/Seguidor.h"

namespace web {

namespace {

// What one `lineas` call carries, about, while the stream is read from its
// start; a reply read after that is one call.
constexpr std::size_t pieza = std::size_t{1} << 20;
// What the event loop may have still to take before the follower waits.
constexpr std::size_t enCaminoMaximo = 8 * pieza;

// The way from the follower's thread to the `Oyente`, on the event loop.
// Closed, nothing more is posted, and what was posted before does nothing.
class Camino : public std::enable_shared_from_this<Camino> {
public:
    Camino(boost::asio::io_context& io, Oyente& oyente) : io(io), oyente(oyente) {}

    // The follower's thread.
    void lineas(std::string enteras) EXCLUDES(lock);
    void nuevaEra(std::string porque) EXCLUDES(lock);
    void alDia() EXCLUDES(lock);
    // The event loop's thread.
    void cerrar() EXCLUDES(lock);

private:
    template <typename Hacer>
    void enviar(Hacer hacer, std::size_t bytes) REQUIRES(lock);
    bool tomar(std::size_t bytes) EXCLUDES(lock);

    boost::asio::io_context& io;
    Oyente& oyente;  // only on the event loop
    // Taken by the follower for each post and by the event loop for each
    // handler, for a few instructions.
    Mutex lock;
    std::condition_variable tomado;  // `enCamino` went down, or the way closed
    bool cerrado GUARDED_BY(lock) = false;
    std::size_t enCamino GUARDED_BY(lock) = 0;  // bytes of lines posted, not yet taken
};

// Posted under the lock, so that nothing is once the way is closed: the
// event loop may be gone by then.
template <typename Hacer>
void Camino::enviar(Hacer hacer, std::size_t bytes) {
    if (cerrado) return;
    enCamino += bytes;
    boost::asio::post(io, [camino = shared_from_this(), hacer = std::move(hacer), bytes] {
        if (camino->tomar(bytes)) hacer(camino->oyente);
    });
}

void Camino::lineas(std::string enteras) {
    const std::size_t bytes = enteras.size();
    WaitGuard guard(lock);
    while (!cerrado && enCamino > enCaminoMaximo) tomado.wait(guard.forWaiting());
    enviar([enteras = std::move(enteras)](Oyente& oyente) { oyente.lineas(enteras); }, bytes);
}

void Camino::nuevaEra(std::string porque) {
    const Guard guard(lock);
    enviar([porque = std::move(porque)](Oyente& oyente) { oyente.nuevaEra(porque); }, 0);
}

void Camino::alDia() {
    const Guard guard(lock);
    enviar([](Oyente& oyente) { oyente.alDia(); }, 0);
}

void Camino::cerrar() {
    {
        const Guard guard(lock);
        cerrado = true;
    }
    tomado.notify_all();
}

// Whether the source still runs.
bool Camino::tomar(std::size_t bytes) {
    bool abierto = false;
    {
        const Guard guard(lock);
        enCamino -= bytes;
        abierto = !cerrado;
    }
    tomado.notify_one();
    return abierto;
}

// The follower's destination in the bridge: every figure, as the lines it
// holds, each with one LF (a CR or CR LF inside it ends a line too), as a
// server's replay sends it.
class Envio : public Destino {
public:
    explicit Envio(std::shared_ptr<Camino> camino) : camino(std::move(camino)) {}

    void entrada(Orden orden, std::string& figura, bool propia) override;
    void leida(bool entera) override;
    void nuevaEra(std::string_view porque) override;
    void alDia() override;

private:
    void enviar();

    const std::shared_ptr<Camino> camino;
    // Only the follower's thread.
    std::string pendiente;   // whole lines not sent yet
    Orden pasada;            // the last entry passed on
    bool alcanzando = true;  // the stream is read from its start
};

// An entry read again, after a reply cut short, is passed once.
void Envio::entrada(Orden orden, std::string& figura, bool) {
    if (orden <= pasada) return;
    pasada = orden;
    const std::size_t desde = pendiente.size();
    pendiente.append(figura).push_back('\n');
    LineEnds finales;
    pendiente.resize(desde + finales.normalize(pendiente.data() + desde, pendiente.size() - desde));
    if (pendiente.size() >= pieza) enviar();
}

// What a reply cut short gave is sent too: each of its entries was whole.
void Envio::leida(bool) {
    if (!alcanzando) enviar();
}

// The lines of the era that ended are dropped unsent: the `Oyente` would
// drop them.
void Envio::nuevaEra(std::string_view porque) {
    pendiente.clear();
    alcanzando = true;
    camino->nuevaEra(std::string(porque));
}

void Envio::alDia() {
    alcanzando = false;
    enviar();
    camino->alDia();
}

void Envio::enviar() {
    if (!pendiente.empty()) camino->lineas(std::exchange(pendiente, {}));
}

// What the source's threads share: the last of them to end frees it.
struct Hilos {
    Hilos(std::unique_ptr<PizarraRedis> abierta, std::shared_ptr<Camino> camino, const std::stop_token& parada)
        : pizarra(std::move(abierta)),
          envio(std::move(camino)),
          seguidor(*pizarra, envio, Seguidor::Alcance::todo, parada) {
        if (pizarra->primario().centinela()) avisos = std::make_unique<AvisosCentinela>(pizarra->primario(), parada);
    }

    const std::unique_ptr<PizarraRedis> pizarra;
    Envio envio;
    Seguidor seguidor;
    std::unique_ptr<AvisosCentinela> avisos;  // only behind Sentinel
};

class FuenteRedis : public Fuente {
public:
    FuenteRedis(boost::asio::io_context& io, std::unique_ptr<PizarraRedis> pizarra)
        : io(io), comoSeDio(pizarra->nombre()), pizarra(std::move(pizarra)) {}
    ~FuenteRedis() override { parar(); }

    std::string nombre() const override { return comoSeDio; }
    void empezar(Oyente& oyente) override;
    void parar() override;

private:
    boost::asio::io_context& io;
    const std::string comoSeDio;
    std::unique_ptr<PizarraRedis> pizarra;  // until the threads have it
    std::shared_ptr<Camino> camino;
    std::stop_source parada;
};

// Nothing joins the threads: one may be waiting on Redis for seconds, and
// the bridge does not wait for it. Stopped, each ends after what it was
// doing, and the last one frees what they share.
void FuenteRedis::empezar(Oyente& oyente) {
    camino = std::make_shared<Camino>(io, oyente);
    auto hilos = std::make_shared<Hilos>(std::move(pizarra), camino, parada.get_token());
    if (hilos->avisos) std::thread([hilos] { hilos->avisos->run(); }).detach();
    std::thread([hilos] { hilos->seguidor.run(); }).detach();
}

void FuenteRedis::parar() {
    parada.request_stop();
    if (camino) camino->cerrar();
}

}  // namespace

std::unique_ptr<Fuente> fuenteRedis(boost::asio::io_context& io, const std::string& url) {
    return std::make_unique<FuenteRedis>(
        io, std::make_unique<PizarraRedis>(url, parseRedisUrl(url), PizarraRedis::Uso::seguir));
}

}  // namespace web
