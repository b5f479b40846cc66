// The server's fixed console texts, written out here rather than taken from
// the server, so that a typo there fails a test. A text that ends in "\r\n"
// is followed by the error's description; the others are whole lines (the
// first three start one).
#pragma once

#include <string_view>

namespace consoleLine {

inline constexpr std::string_view usage = "Usage: ", usageEnd = " <port> <file>";
inline constexpr std::string_view port = "Puerto: ";
inline constexpr std::string_view board = "Pizarra: ";
inline constexpr std::string_view workersReady = "Los 1000 hilos estan preparados";
inline constexpr std::string_view listening = "Esperando peticion...";
inline constexpr std::string_view accepted = "Peticion aceptada";
inline constexpr std::string_view acceptFailed = "Error con la peticion.\r\n";
inline constexpr std::string_view greetingWrong = "Saludo incorrecto";
inline constexpr std::string_view greetingRight = "Saludo correcto (Iniciando echo)";
inline constexpr std::string_view sessionEnded = "Finalizada peticion";
inline constexpr std::string_view sessionFailed = "El hilo ha terminado inesperadamente.\r\n";
inline constexpr std::string_view startFailed = "Error en la ejecucion.\r\n";
inline constexpr std::string_view relayCritical = "ERROR CRITICO.";
inline constexpr std::string_view relayInterrupted = "El contralador se ha interrumpido.";
inline constexpr std::string_view serverStops = "SE DETIENE EL SERVIDOR\r\n";

}  // namespace consoleLine
