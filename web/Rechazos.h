// The console lines of refusals, at a fixed rate whatever the number of
// addresses: in each second, the first refusal of an address is said whole
// while fewer than `lineasPorSegundo` have been said in that second; every
// other refusal is counted under its reason, and once the second is over
// one line says the counts of all the reasons. So refusals make at most
// `lineasPorSegundo` + 1 console lines a second, each cut to a few hundred
// bytes, from one address or from millions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace web {

class Rechazos {
public:
    using Clock = std::chrono::steady_clock;
    using Salida = std::function<void(std::string_view)>;

    explicit Rechazos(Salida salida, std::size_t lineasPorSegundo = 10);

    // A refusal for `motivo` (its reason's label) of `clave` (a client's
    // address): `linea` is said now, or counted.
    void rechazar(std::string_view motivo, const std::string& clave, std::string_view linea, Clock::time_point ahora);
    // Says the counts of the second that is over; called every second.
    void resumir(Clock::time_point ahora);

private:
    void empezarSegundo(Clock::time_point ahora);

    Salida salida;
    std::size_t lineasPorSegundo;
    Clock::time_point segundo{};                                 // when the second being counted began
    std::set<std::string> dichas;                                // addresses with a line said in it
    std::map<std::string, std::uint64_t, std::less<>> callados;  // of each reason, in it
};

}  // namespace web
