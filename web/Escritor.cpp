/*
 * Holds one TCP session to the server: resolve, connect, greet, then read and write side by side.
 * Lines wait in porMandar, move to escritas when a write takes them, and leave when vista matches
 * them against the board. Failures of any step meet in perder, which schedules a new connection;
 * unseen lines then go back to the queue. The number in intento changes with each connection, loss
 * and rest, so that late handlers can tell they belong to an earlier one.
 */
#include "Escritor.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "Consola.h"
#include "common/Protocolo.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const std::string saludoConFin = std::string(saludo) + "\n";
constexpr std::size_t lectura = std::size_t{64} * 1024;
constexpr std::size_t escrituraMaxima = std::size_t{256} * 1024;
constexpr std::chrono::milliseconds primeraEspera{100};
constexpr std::chrono::milliseconds esperaMaxima{5000};

}  // namespace

Escritor::Escritor(asio::io_context& io, Direccion servidor, std::size_t numero, std::chrono::seconds reposo,
                   std::function<void(bool)> cambio, std::function<void()> fallo)
    : servidor(std::move(servidor)),
      numero(numero),
      reposo(reposo),
      cambio(std::move(cambio)),
      fallo(std::move(fallo)),
      resolver(io),
      socket(io),
      pausa(io),
      descanso(io) {}

void Escritor::empezar() {
    // With a rest time nothing is opened here; the first mandar connects.
    if (reposo == std::chrono::seconds::zero()) conectar();
}

void Escritor::parar() {
    // Set before the cancellations, because handlers still run after them and must find it true.
    parado = true;
    boost::system::error_code ignorado;
    resolver.cancel();
    pausa.cancel();
    descanso.cancel();
    socket.close(ignorado);
}

void Escritor::conectar() {
    // Set before anything asynchronous starts, so that a mandar in the meantime queues its line
    // instead of opening a second connection.
    activa = true;
    const std::uint64_t este = ++intento;
    hablo = false;
    resolver.async_resolve(servidor.host, std::to_string(servidor.puerto),
                           [self = shared_from_this(), este](const boost::system::error_code& error,
                                                             const tcp::resolver::results_type& resultados) {
                               if (self->parado || este != self->intento) return;
                               if (error) return self->conectado(error);
                               asio::async_connect(
                                   self->socket, resultados,
                                   [self, este](const boost::system::error_code& fallo, const tcp::endpoint&) {
                                       if (!self->parado && este == self->intento) self->conectado(fallo);
                                   });
                           });
}

void Escritor::conectado(const boost::system::error_code& error) {
    if (error) return perder(descripcion("connect " + servidor.texto(), error.message()));
    boost::system::error_code ignorado;
    socket.set_option(tcp::no_delay(true), ignorado);
    socket.set_option(asio::socket_base::keep_alive(true), ignorado);
    const std::uint64_t este = intento;
    asio::async_write(socket, asio::buffer(saludoConFin),
                      [self = shared_from_this(), este](const boost::system::error_code& fallo, std::size_t) {
                          if (!self->parado && este == self->intento) self->saludado(fallo);
                      });
}

void Escritor::saludado(const boost::system::error_code& error) {
    if (error) return perder(descripcion("write " + servidor.texto(), error.message()));
    // The greeting counts as done once written, with no answer awaited; a server that is full
    // shows itself later, in leer.
    saludada = true;
    espera = std::chrono::milliseconds(0);
    // A session that rests opens and closes often, so its opening is told only after a loss that
    // was told.
    if (dicha || reposo == std::chrono::seconds::zero())
        consola("Escritor " + std::to_string(numero) + " conectado al servidor " + servidor.texto());
    dicha = false;
    if (fallando) {
        fallando = false;
        cambio(true);
    }
    leer();
    if (escritas.empty()) return escribir();
    // Written again only once the board has had time to show what the
    // server stored before the loss.
    pausa.expires_at(std::max(std::chrono::steady_clock::now(), perdidaEn + margen));
    const std::uint64_t este = intento;
    pausa.async_wait([self = shared_from_this(), este](const boost::system::error_code& cancelada) {
        if (cancelada || self->parado || este != self->intento) return;
        // vista may have removed lines during the wait; what is left is what the board did not
        // show.
        self->devolverLoNoVisto();
        self->escribir();
    });
}

void Escritor::devolverLoNoVisto() {
    // Taken from the back and put at the front, the lines keep their order: A, B written and C
    // queued become A, B, C. bytesRetenidos stays the same, as they are still held.
    while (!escritas.empty()) {
        porMandar.push_front(std::move(escritas.back()));
        escritas.pop_back();
    }
    bytesEscritas = 0;
}

void Escritor::leer() {
    // The same buffer serves each read. Reading must go on although the bytes are dropped, since
    // it is how the end of an idle session is noticed.
    if (leido.size() < lectura) leido.resize(lectura);
    const std::uint64_t este = intento;
    socket.async_read_some(
        asio::buffer(leido), [self = shared_from_this(), este](const boost::system::error_code& error, std::size_t) {
            if (self->parado || este != self->intento) return;
            if (error) {
                // A server whose sessions are all taken closes the
                // connection before its first byte.
                return self->perder(self->hablo ? descripcion("read " + self->servidor.texto(), error.message())
                                                : std::string("servidor lleno"));
            }
            self->hablo = true;
            self->leer();
        });
}

void Escritor::mandar(std::string_view linea) {
    std::string conFin;
    conFin.reserve(linea.size() + 1);
    conFin.append(linea).push_back('\n');
    bytesRetenidos += conFin.size();
    porMandar.push_back(std::move(conFin));
    // If a connection is being made or retried, escribir returns without writing and the line goes
    // out after the greeting.
    if (!activa) return conectar();
    escribir();
}

// A resting session closes once nothing has been written, nor waited to
// be seen on the board, for the rest time.
void Escritor::descansarLuego() {
    if (reposo == std::chrono::seconds::zero() || !porMandar.empty() || !escritas.empty()) return;
    // Setting the expiry cancels the earlier wait, so the rest time is counted from the latest
    // call.
    descanso.expires_after(reposo);
    const std::uint64_t este = intento;
    descanso.async_wait([self = shared_from_this(), este](const boost::system::error_code& cancelada) {
        if (!cancelada && !self->parado && este == self->intento) self->reposar();
    });
}

void Escritor::reposar() {
    // The board can show the last line before its write handler runs; the rest is then counted
    // again. With lines still held, descansarLuego does nothing and vista calls it after the last
    // one.
    if (escribiendo || !porMandar.empty() || !escritas.empty()) return descansarLuego();
    // Raised before closing, so that the pending read's handler returns early and the close is not
    // taken for a loss.
    ++intento;
    saludada = false;
    activa = false;
    boost::system::error_code ignorado;
    socket.shutdown(tcp::socket::shutdown_both, ignorado);
    socket.close(ignorado);
}

// The lines queued go out in one write, as many as fit; while it is under
// way, new ones wait for the next.
void Escritor::escribir() {
    if (!saludada || escribiendo || porMandar.empty() || pausa.expiry() > std::chrono::steady_clock::now()) return;
    enCurso.clear();
    std::size_t lineas = 0;
    for (const std::string& linea : porMandar) {
        // The first line is taken whatever its size, or one longer than 262144 bytes would block
        // the queue for good.
        if (lineas > 0 && enCurso.size() + linea.size() > escrituraMaxima) break;
        enCurso += linea;
        ++lineas;
    }
    // Moved before the write ends, because the board may show a line before the handler runs, and
    // a failed write must find them in escritas to send them again.
    for (std::size_t i = 0; i < lineas; ++i) {
        bytesEscritas += porMandar.front().size();
        escritas.push_back(std::move(porMandar.front()));
        porMandar.pop_front();
    }
    while (bytesEscritas > sinVerMaximo) olvidarLaMasVieja();
    escribiendo = true;
    const std::uint64_t este = intento;
    asio::async_write(socket, asio::buffer(enCurso),
                      [self = shared_from_this(), este, lineas](const boost::system::error_code& error, std::size_t) {
                          if (self->parado) return;
                          // Cleared even for an earlier connection's write, or escribir would
                          // refuse for good after a loss. Until then enCurso belongs to that write
                          // and must not change.
                          self->escribiendo = false;
                          if (este != self->intento) return;
                          self->escrito(error, lineas);
                      });
}

void Escritor::escrito(const boost::system::error_code& error, std::size_t) {
    if (error) return perder(descripcion("write " + servidor.texto(), error.message()));
    // Clearing would keep the capacity a very long line left behind; the swap frees it.
    if (enCurso.capacity() > escrituraMaxima * 2) std::string().swap(enCurso);
    escribir();
}

bool Escritor::vista(std::string_view linea) {
    if (escritas.empty()) return false;
    const std::string& primera = escritas.front();
    // The stored line carries its LF, hence the one byte more: "abc" matches a stored line of 4
    // bytes.
    if (primera.size() != linea.size() + 1 || !primera.starts_with(linea)) return false;
    olvidarLaMasVieja();
    if (escritas.empty()) descansarLuego();
    return true;
}

// Needs escritas not to be empty.
void Escritor::olvidarLaMasVieja() {
    bytesRetenidos -= escritas.front().size();
    bytesEscritas -= escritas.front().size();
    escritas.pop_front();
}

void Escritor::perder(const std::string& motivo) {
    const bool estaba = saludada;
    saludada = false;
    // Read and write can both fail on one socket; the new number makes the second handler return,
    // so a loss is handled once.
    ++intento;
    boost::system::error_code ignorado;
    socket.close(ignorado);
    // Failed tries in between do not move this time: the margin counts from the end of the last
    // greeted session.
    if (estaba) perdidaEn = std::chrono::steady_clock::now();
    fallo();
    if (!dicha) {
        consola("Escritor " + std::to_string(numero) + " sin servidor.\r\n" + motivo);
        dicha = true;
    }
    // fallo runs at each failure, cambio only at the first until a greeting succeeds, so its false
    // and true calls alternate.
    if (!fallando) {
        fallando = true;
        cambio(false);
    }
    reintentar();
}

void Escritor::reintentar() {
    // From zero the waits are 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
    espera = std::clamp(espera * 2, primeraEspera, esperaMaxima);
    pausa.expires_after(espera);
    pausa.async_wait([self = shared_from_this()](const boost::system::error_code& cancelada) {
        if (!cancelada && !self->parado) self->conectar();
    });
}

}  // namespace web
