#include "redis/AvisosCentinela.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <hiredis.h>

#include "common/IOError.h"
#include "common/Consola.h"

namespace {

constexpr std::chrono::milliseconds primeraEspera{100};
constexpr std::chrono::milliseconds esperaMaxima{1000};

std::string_view textoDe(const redisReply& respuesta) {
    if (respuesta.type != REDIS_REPLY_STRING && respuesta.type != REDIS_REPLY_STATUS) return {};
    return {respuesta.str, respuesta.len};
}

// The words of "<master> <old host> <old port> <new host> <new port>".
std::vector<std::string_view> palabras(std::string_view texto) {
    std::vector<std::string_view> dichas;
    while (!texto.empty()) {
        const auto espacio = texto.find(' ');
        if (espacio != 0) dichas.push_back(texto.substr(0, espacio));
        if (espacio == std::string_view::npos) break;
        texto.remove_prefix(espacio + 1);
    }
    return dichas;
}

}  // namespace

AvisosCentinela::AvisosCentinela(Primario& primario, std::stop_token parada)
    : primario(primario),
      centinela(*primario.centinela()),
      parada(std::move(parada)),
      cual(centinela.primeroEnResponder()) {}

void AvisosCentinela::run() {
    while (!parada.stop_requested()) {
        try {
            escuchar();
        } catch (const std::exception& error) {
            fallar(error.what());
        } catch (...) {
            fallar("unknown exception");
        }
    }
}

void AvisosCentinela::escuchar() {
    const std::chrono::milliseconds limite = primario.url().timeout;
    const auto conexion = centinela.conectar(cual, limite);
    conexion->command({"SUBSCRIBE", "+switch-master"});
    if (informado) consola("Escuchando a Sentinel de nuevo");
    informado = false;
    espera = std::chrono::milliseconds(0);
    try {
        primario.revisar(Centinela::Clock::now() + limite);
    } catch (const IOError&) {
        // The next connection that fails asks again.
    }
    while (!parada.stop_requested()) {
        // A PING sent goes with the next read, which waits for its answer
        // (or an announcement first) within the time limit.
        if (!conexion->replyWaiting(latido)) conexion->append({"PING"});
        const RedisReply aviso = conexion->reply("SUBSCRIBE");
        atender(*aviso);
    }
}

void AvisosCentinela::atender(const redisReply& aviso) {
    if (aviso.type != REDIS_REPLY_ARRAY || aviso.elements != 3 || textoDe(*aviso.element[0]) != "message") return;
    const std::vector<std::string_view> dicho = palabras(textoDe(*aviso.element[2]));
    if (dicho.size() != 5 || dicho[0] != centinela.maestro()) return;
    centinela.preferir(cual);
    primario.cambiar(direccionDe(dicho[3], dicho[4]));
}

// Once until a subscription works again; the next sentinel is tried after
// a pause that grows to a second. A listener asked to stop says nothing
// more.
void AvisosCentinela::fallar(std::string_view descripcion) {
    if (parada.stop_requested()) return;
    if (!informado) consola("Error escuchando a Sentinel.\r\n" + std::string(descripcion));
    informado = true;
    ++cual;
    espera = std::clamp(espera * 2, primeraEspera, esperaMaxima);
    std::this_thread::sleep_for(espera);
}
