/*
 * Asks the sentinels one by one where the primary is and ranks the addresses by votes. primarios
 * drives it: from the remembered index on, preguntar opens a fresh connection through conectar,
 * sends the query and has direccionDe check the answer. A sentinel that fails with IOError only
 * adds to the error text, which is thrown when none gave a usable address. The lock covers just
 * the remembered index, not the network waits, so one slow query does not hold up another
 * thread's.
 */
#include "redis/Centinela.h"

#include <algorithm>
#include <charconv>

#include <hiredis.h>

#include "common/IOError.h"

namespace {

std::chrono::milliseconds hasta(Centinela::Clock::time_point plazo) {
    const auto queda = std::chrono::ceil<std::chrono::milliseconds>(plazo - Centinela::Clock::now());
    return std::max(queda, std::chrono::milliseconds(1));
}

std::string_view textoDe(const redisReply& respuesta) {
    if (respuesta.type != REDIS_REPLY_STRING && respuesta.type != REDIS_REPLY_STATUS) return {};
    // The view points into the reply and is good only while the reply lives; direccionDe copies
    // the host out.
    return {respuesta.str, respuesta.len};
}

}  // namespace

HostPort direccionDe(std::string_view host, std::string_view puerto) {
    std::uint32_t numero = 0;
    const auto [fin, error] = std::from_chars(puerto.data(), puerto.data() + puerto.size(), numero);
    // from_chars stops at the first character that is no digit, so "6379x" is caught by fin; 70000
    // fits the 32-bit numero and is caught by the range, so the cast below loses nothing.
    if (host.empty() || error != std::errc() || fin != puerto.data() + puerto.size() || numero == 0 || numero > 65535)
        throw ioError("Sentinel",
                      "an address that is no host and port: " + std::string(host) + " " + std::string(puerto));
    return {std::string(host), static_cast<std::uint16_t>(numero)};
}

Centinela::Centinela(const RedisUrl& url)
    : sentinels(url.sentinels), nombre(url.masterName), password(readPasswordFile(url.sentinelPasswordFile)) {}

std::unique_ptr<RedisConnection> Centinela::conectar(std::size_t cual, std::chrono::milliseconds limite) const {
    RedisUrl donde;
    // The modulo lets a caller just count up: with 3 sentinels, 4 means the one at 1. The list
    // must not be empty.
    donde.host = sentinels[cual % sentinels.size()].host;
    donde.port = sentinels[cual % sentinels.size()].port;
    return std::make_unique<RedisConnection>(donde, password, limite);
}

HostPort Centinela::preguntar(std::size_t cual, std::chrono::milliseconds limite) const {
    const auto conexion = conectar(cual, limite);
    const RedisReply respuesta = conexion->command({"SENTINEL", "get-master-addr-by-name", nombre});
    if (respuesta->type == REDIS_REPLY_NIL)
        throw ioError("redis " + conexion->endpoint() + " SENTINEL", "it knows no master named " + nombre);
    if (respuesta->type != REDIS_REPLY_ARRAY || respuesta->elements != 2)
        throw ioError("redis " + conexion->endpoint() + " SENTINEL", "the answer is not a host and a port");
    return direccionDe(textoDe(*respuesta->element[0]), textoDe(*respuesta->element[1]));
}

std::size_t Centinela::primeroEnResponder() {
    const Guard guard(lock);
    return primero;
}

void Centinela::preferir(std::size_t cual) {
    const Guard guard(lock);
    primero = cual % sentinels.size();
}

std::vector<HostPort> Centinela::primarios(Clock::time_point plazo) {
    struct Voto {
        HostPort direccion;
        std::size_t votos;
        std::size_t quien;  // the first sentinel that named it
    };
    const std::size_t desde = primeroEnResponder();
    // Counted over all sentinels, not those that answer: 2 of 3, 3 of 5. Once reached, no other
    // address can overtake it.
    const std::size_t mayoria = sentinels.size() / 2 + 1;
    std::vector<Voto> dichas;
    std::string fallos;
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
        const std::size_t cual = (desde + i) % sentinels.size();
        try {
            // Time left unused passes on: with 3 sentinels and 3000 ms the first has 1000, and if
            // it takes 200 the second has 2800 / 2 = 1400.
            const HostPort direccion = preguntar(cual, hasta(plazo) / static_cast<int>(sentinels.size() - i));
            const auto vista = std::find_if(dichas.begin(), dichas.end(),
                                            [&](const Voto& voto) { return voto.direccion == direccion; });
            if (vista == dichas.end())
                dichas.push_back({direccion, 1, cual});
            else
                ++vista->votos;
            if (std::any_of(dichas.begin(), dichas.end(), [&](const Voto& voto) { return voto.votos >= mayoria; }))
                break;
        } catch (const IOError& error) {
            std::string_view dicho = error.what();
            if (dicho.starts_with("IOError: ")) dicho.remove_prefix(9);
            fallos.append(fallos.empty() ? "" : "; ").append(dicho);
        }
    }
    if (dichas.empty())
        throw ioError("Sentinel get-master-addr-by-name " + nombre, "no sentinel named the primary: " + fallos);
    // A majority is not required: answers A, B, B from 5 sentinels give B, then A. A tie keeps the
    // order in which the addresses were first named.
    std::stable_sort(dichas.begin(), dichas.end(), [](const Voto& a, const Voto& b) { return a.votos > b.votos; });
    std::vector<HostPort> direcciones;
    direcciones.reserve(dichas.size());
    for (const Voto& voto : dichas) direcciones.push_back(voto.direccion);
    const Guard guard(lock);
    primero = dichas.front().quien;
    return direcciones;
}
