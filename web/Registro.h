// Every live connection of the bridge, and what each client address holds:
// the stop reaches every connection through it, and the per-address limits
// count on it, and every page hears from it how many pages there are. It
// knows connections only as `Conexion`s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Claves.h"
#include "Red.h"
#include <boost/asio/steady_timer.hpp>

namespace web {

namespace asio = boost::asio;

// A connection the stop must close: an HTTP request or a browser's bridge.
class Conexion {
public:
    virtual ~Conexion() = default;
    virtual void cerrar() = 0;
    // Closes its sockets at once, so that every operation on them ends.
    virtual void abortar() = 0;
    // A page is told how many pages this bridge has now; a request is not.
    virtual void avisarPaginas(std::size_t) {}
    // A page is told that the board has more lines, or a new era, or that
    // the board is read whole.
    virtual void avisarPizarra() {}
    // A page is told whether the server takes figures now.
    virtual void avisarEscritura(bool) {}
    // A page is told whether its board is locked now.
    virtual void avisarBloqueo(bool) {}
    // The role of a page that has one yet.
    virtual std::optional<Rol> rol() const { return std::nullopt; }
    // Closes a page whose key was replaced.
    virtual void cerrarPorClave() {}
    // Closes a page from a banned network.
    virtual void cerrarSiVetada() {}
    // For a page: since when it has drawn nothing (it opened, or sent its
    // last figure). Nothing for a request.
    virtual std::optional<std::chrono::steady_clock::time_point> quietaDesde() const { return std::nullopt; }
    // Closes a page to make room for a newcomer.
    virtual void cederPlaza() {}
};

// One place a client address holds (a connection or a page), counted for
// the address and for each network it is in; given back when the owner
// ends.
class Plaza {
public:
    Plaza() = default;
    Plaza(std::map<std::string, std::size_t>& cuentas, std::vector<std::string> claves);
    Plaza(Plaza&& otra) noexcept;
    Plaza& operator=(Plaza&& otra) noexcept;
    Plaza(const Plaza&) = delete;
    Plaza& operator=(const Plaza&) = delete;
    ~Plaza();

private:
    void devolver() noexcept;

    std::map<std::string, std::size_t>* cuentas = nullptr;
    std::vector<std::string> claves;
};

class Registro {
public:
    explicit Registro(asio::io_context& io);
    Registro(const Registro&) = delete;
    Registro& operator=(const Registro&) = delete;

    // Each live connection is on the list, so that the stop reaches it.
    std::uint64_t alta(std::weak_ptr<Conexion> conexion);
    void baja(std::uint64_t id);
    std::size_t vivas() const { return conexiones.size(); }

    // A place for one more connection, or page, counted under every one of
    // `cupos`, or nothing when one of them holds its most already.
    std::optional<Plaza> plazaDeConexion(const std::vector<Cupo>& cupos);
    std::optional<Plaza> plazaDePagina(const std::vector<Cupo>& cupos);
    // The connections `clave` holds now.
    std::size_t conexionesDe(const std::string& clave) const;
    // Closes the page that has drawn nothing for the longest, if that is
    // longer than `dibujando`: true when one was closed. A page that drew
    // within that time is never closed for room.
    bool cerrarLaMasQuieta(std::chrono::steady_clock::duration dibujando);

    // A page whose WebSocket is open on board `aula` counts among the
    // pages every page of that board is told of, from `paginaAbierta` until
    // `paginaCerrada` (which may come twice).
    void paginaAbierta(std::uint64_t id, const std::string& aula);
    void paginaCerrada(std::uint64_t id);

    // Runs `aviso` on every open page of board `aula`; one that closes
    // meanwhile is left out, so the ids are taken first.
    template <typename Aviso>
    void cadaPagina(const std::string& aula, Aviso aviso) const {
        const auto delAula = paginas.find(aula);
        if (delAula == paginas.end()) return;
        const std::vector<std::uint64_t> ids(delAula->second.begin(), delAula->second.end());
        for (const std::uint64_t id : ids)
            if (const auto it = conexiones.find(id); it != conexiones.end())
                if (const auto pagina = it->second.lock()) aviso(*pagina);
    }

    // The number the console gives the next browser.
    std::uint64_t siguienteNavegador() { return ++navegadores; }

    // Closes every connection, giving each browser `espera` at most to take
    // its close; then what is left is aborted.
    void parar(std::chrono::milliseconds espera);
    bool parando() const { return parado; }

private:
    std::vector<std::shared_ptr<Conexion>> todas() const;
    void cambioDePaginas(const std::string& aula);
    void avisarPaginas();

    asio::steady_timer limite;  // of the stop
    asio::steady_timer avisos;  // gathers changes of the page count
    bool avisoPendiente = false;
    std::map<std::uint64_t, std::weak_ptr<Conexion>> conexiones;
    std::map<std::string, std::size_t> conexionesPorClave;
    std::map<std::string, std::size_t> paginasPorClave;
    std::map<std::string, std::set<std::uint64_t>> paginas;  // of each board, the ids of its open pages
    std::map<std::uint64_t, std::string> aulaDe;             // of each open page, its board
    std::set<std::string> cambiadas;                         // boards whose count changed since the last notice
    std::uint64_t ultimaConexion = 0;
    std::uint64_t navegadores = 0;
    bool parado = false;
};

}  // namespace web
