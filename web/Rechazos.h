// The console lines of refusals, summarised: the first refusal of an
// address in a second is said whole, the rest of that second are counted
// and said in one line once the second is over. A flood of refused
// requests makes at most two lines a second an address, and the addresses
// remembered are bounded; past the bound, one count for all the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class Rechazos {
public:
    using Reloj = std::chrono::steady_clock;
    using Salida = std::function<void(std::string_view)>;

    explicit Rechazos(Salida salida, std::size_t direccionesMaximas = 4096);

    // A refusal of `clave` (a client's address): `linea` is said now, or
    // counted when that address had one said less than a second ago.
    void rechazar(const std::string& clave, std::string_view linea, Reloj::time_point ahora);
    // Says the counts of the seconds that are over; called every second.
    void resumir(Reloj::time_point ahora);

private:
    struct Cuenta {
        Reloj::time_point desde;  // when its last line was said
        std::uint64_t callados = 0;
    };
    void decirCallados(const std::string& clave, const Cuenta& cuenta);

    Salida salida;
    std::size_t direccionesMaximas;
    std::map<std::string, Cuenta> cuentas;
    std::uint64_t otrosCallados = 0;  // of addresses past the bound
    Reloj::time_point otrosDesde{};
};
