/*
 * Keeps weak pointers to the connections by id, the open pages of each board, and how many places
 * each key holds. A place is counted when granted and uncounted when its `Plaza` ends. Page
 * openings and closings gather into one delayed notice for each changed board. A stop closes every
 * connection, then aborts what is left when its timer runs out, unless the last `baja` cancels
 * that timer first.
 */
#include "Registro.h"

namespace web {

Plaza::Plaza(std::map<std::string, std::size_t>& cuentas, std::vector<std::string> claves)
    : cuentas(&cuentas), claves(std::move(claves)) {
    // A key listed twice is counted twice here and uncounted twice in `devolver`, so the counts
    // balance. The parameter was moved from: only `this->claves` holds the keys.
    for (const std::string& clave : this->claves) ++cuentas[clave];
}

Plaza::Plaza(Plaza&& otra) noexcept : cuentas(otra.cuentas), claves(std::move(otra.claves)) { otra.cuentas = nullptr; }

Plaza& Plaza::operator=(Plaza&& otra) noexcept {
    if (this != &otra) {
        devolver();
        cuentas = otra.cuentas;
        claves = std::move(otra.claves);
        otra.cuentas = nullptr;
    }
    return *this;
}

Plaza::~Plaza() { devolver(); }

void Plaza::devolver() noexcept {
    if (cuentas == nullptr) return;
    for (const std::string& clave : claves) {
        const auto cuenta = cuentas->find(clave);
        // A key at 2 drops to 1 and stays; at 1 it is erased, so the map holds only keys in use.
        if (cuenta != cuentas->end() && --cuenta->second == 0) cuentas->erase(cuenta);
    }
    cuentas = nullptr;
}

namespace {

constexpr auto esperaDeAviso = std::chrono::milliseconds(200);

// Every quota is checked before any count moves, so a refusal leaves the counts as they were. With
// `maximo` 3, a key at 2 gets its place and stands at 3; the next is refused.
std::optional<Plaza> plazaEn(std::map<std::string, std::size_t>& cuentas, const std::vector<Cupo>& cupos) {
    std::vector<std::string> claves;
    for (const Cupo& cupo : cupos) {
        const auto cuenta = cuentas.find(cupo.clave);
        if (cuenta != cuentas.end() && cuenta->second >= cupo.maximo) return std::nullopt;
        claves.push_back(cupo.clave);
    }
    return Plaza(cuentas, std::move(claves));
}

}  // namespace

Registro::Registro(asio::io_context& io) : limite(io), avisos(io) {}

std::uint64_t Registro::alta(std::weak_ptr<Conexion> conexion) {
    conexiones.emplace(++ultimaConexion, std::move(conexion));
    return ultimaConexion;
}

void Registro::baja(std::uint64_t id) {
    conexiones.erase(id);
    if (parado && conexiones.empty()) limite.cancel();
}

std::optional<Plaza> Registro::plazaDeConexion(const std::vector<Cupo>& cupos) {
    return plazaEn(conexionesPorClave, cupos);
}

std::optional<Plaza> Registro::plazaDePagina(const std::vector<Cupo>& cupos) { return plazaEn(paginasPorClave, cupos); }

bool Registro::cerrarLaMasQuieta(std::chrono::steady_clock::duration dibujando) {
    const auto limite = std::chrono::steady_clock::now() - dibujando;
    std::shared_ptr<Conexion> quieta;
    // Starting at the limit rules out pages that drew since. At second 100 with `dibujando` 30 the
    // limit is 70: of pages quiet since 80, 60 and 50, the one at 50 is closed.
    std::chrono::steady_clock::time_point desde = limite;
    for (const auto& [aula, ids] : paginas)
        for (const std::uint64_t id : ids)
            if (const auto it = conexiones.find(id); it != conexiones.end())
                if (auto pagina = it->second.lock())
                    if (const auto cuando = pagina->quietaDesde(); cuando && *cuando < desde) {
                        desde = *cuando;
                        quieta = std::move(pagina);
                    }
    if (!quieta) return false;
    quieta->cederPlaza();
    return true;
}

std::size_t Registro::conexionesDe(const std::string& clave) const {
    const auto cuenta = conexionesPorClave.find(clave);
    return cuenta == conexionesPorClave.end() ? 0 : cuenta->second;
}

void Registro::paginaAbierta(std::uint64_t id, const std::string& aula) {
    paginas[aula].insert(id);
    aulaDe.emplace(id, aula);
    cambioDePaginas(aula);
}

void Registro::paginaCerrada(std::uint64_t id) {
    const auto abierta = aulaDe.find(id);
    if (abierta == aulaDe.end()) return;
    // Taken out before the erase, which destroys the stored name; the steps below still need it.
    const std::string aula = std::move(abierta->second);
    aulaDe.erase(abierta);
    const auto delAula = paginas.find(aula);
    delAula->second.erase(id);
    if (delAula->second.empty()) paginas.erase(delAula);
    cambioDePaginas(aula);
}

// Changes within a moment are told once, so that a thousand pages that
// open together cost each page a few notices, not a thousand.
void Registro::cambioDePaginas(const std::string& aula) {
    if (parado) return;
    cambiadas.insert(aula);
    // The first change sets the timer and later ones do not push it back: changes at 0, 50 and 150
    // ms share the notice at 200 ms.
    if (avisoPendiente) return;
    avisoPendiente = true;
    avisos.expires_after(esperaDeAviso);
    avisos.async_wait([this](const boost::system::error_code& cancelado) {
        avisoPendiente = false;
        // A wait that had already expired when `parar` cancelled it arrives without an error, so
        // `parado` is checked too.
        if (!cancelado && !parado) avisarPaginas();
    });
}

// Each page of a board whose count changed is told it once its earlier
// notice has gone.
void Registro::avisarPaginas() {
    std::set<std::string> aulas;
    aulas.swap(cambiadas);
    for (const std::string& aula : aulas) {
        const auto delAula = paginas.find(aula);
        const std::size_t cuantas = delAula == paginas.end() ? 0 : delAula->second.size();
        if (cuantas > 0) cadaPagina(aula, [cuantas](Conexion& pagina) { pagina.avisarPaginas(cuantas); });
    }
}

// Closing may end a connection at once, and take it off the list: the
// live ones are taken first.
std::vector<std::shared_ptr<Conexion>> Registro::todas() const {
    std::vector<std::shared_ptr<Conexion>> vivas;
    for (const auto& [id, conexion] : conexiones)
        if (auto viva = conexion.lock()) vivas.push_back(std::move(viva));
    return vivas;
}

void Registro::parar(std::chrono::milliseconds espera) {
    if (parado) return;
    parado = true;
    avisos.cancel();
    for (const auto& viva : todas()) viva->cerrar();
    // The closings above may have emptied the list already; a timer set now would have no `baja`
    // left to cancel it.
    if (conexiones.empty()) return;
    // A browser that does not take its close frame does not hold the stop.
    limite.expires_after(espera);
    limite.async_wait([this](const boost::system::error_code& cancelado) {
        if (cancelado) return;
        for (const auto& viva : todas()) viva->abortar();
    });
}

}  // namespace web
