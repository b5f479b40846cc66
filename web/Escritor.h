// One long-lived session of the bridge with the pizarra server, through
// which pages' figures reach it: greeted once, kept, and opened again when
// it ends. What the server sends it (the replay on greeting, the relay's
// figures) is read and dropped. A line written is kept until the board
// shows it stored; when the session ends, those the board never showed are
// written again once it is back, and only those. With a rest time, the
// session is opened only when there is a figure to write and closed after
// that long with nothing to write, so that a server that stops by itself
// when nobody draws can sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Direccion.h"

namespace web {

class Escritor : public std::enable_shared_from_this<Escritor> {
public:
    // `cambio` hears when the session fails (false: the server is away or
    // full) and when it is open again after failing (true); `fallo`, each
    // connection that failed or ended. `reposo` zero: the session is kept
    // open for good.
    Escritor(boost::asio::io_context& io, Direccion servidor, std::size_t numero, std::chrono::seconds reposo,
             std::function<void(bool)> cambio, std::function<void()> fallo);

    void empezar();
    void parar();

    // Queues one figure line, without its LF.
    void mandar(std::string_view linea);
    // The board holds `linea` now: if it is the oldest this session wrote
    // and the board had not shown yet, it is stored. True when it was.
    bool vista(std::string_view linea);

    bool abierta() const { return saludada; }
    // Bytes queued or written and not yet seen on the board.
    std::size_t retenidos() const { return bytesRetenidos; }

    // Lines written again after a loss wait this long after it, so that the
    // board has shown what the server stored before the session ended.
    static constexpr std::chrono::milliseconds margen{1000};
    // Lines written and never seen on the board (a server that could not
    // store them, say) are forgotten, oldest first, past this.
    static constexpr std::size_t sinVerMaximo = std::size_t{8} << 20;

private:
    void conectar();
    void descansarLuego();
    void reposar();
    void conectado(const boost::system::error_code& error);
    void saludado(const boost::system::error_code& error);
    void leer();
    void escribir();
    void escrito(const boost::system::error_code& error, std::size_t lineas);
    void perder(const std::string& motivo);
    void reintentar();
    void devolverLoNoVisto();
    void olvidarLaMasVieja();

    Direccion servidor;
    std::size_t numero;
    std::chrono::seconds reposo;
    std::function<void(bool)> cambio;
    std::function<void()> fallo;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer pausa;
    boost::asio::steady_timer descanso;  // of a session with nothing to write, when it rests
    std::string leido;                   // what the server sent, dropped
    std::string enCurso;                 // the lines of the write under way
    std::deque<std::string> porMandar;   // lines with their LF, oldest first
    std::deque<std::string> escritas;    // written, not yet seen on the board
    std::size_t bytesRetenidos = 0;
    std::size_t bytesEscritas = 0;        // of `escritas`
    std::chrono::milliseconds espera{0};  // before the next try
    std::chrono::steady_clock::time_point perdidaEn{};
    bool saludada = false;
    bool activa = false;    // connecting, connected, or waiting to connect again
    bool fallando = false;  // the last try failed, or the session ended
    bool hablo = false;     // a byte came from the server in this session
    bool escribiendo = false;
    bool dicha = false;  // the loss has been said on the console
    bool parado = false;
    std::uint64_t intento = 0;  // which connection the handlers belong to
};

}  // namespace web
