// The number a page gives each line it draws, `n=PAGINA.NUMERO`: the bridge
// takes each page's line once, whatever resends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

struct Numeracion {
    std::string_view pagina;  // 1 to 16 of a-z and 0-9
    std::uint64_t numero;     // from 1, growing along the page's lines
};

// The line's number among its attributes, or nothing: a label's own text
// is never read for one.
std::optional<Numeracion> numeracionDe(std::string_view linea);

// The highest number taken from each page.
class Tomadas {
public:
    explicit Tomadas(std::size_t maximo = 1'000'000) : maximo(maximo) {}
    // False when a line with this number, or a later one, was taken already.
    bool tomar(const Numeracion& n);

private:
    std::size_t maximo;  // pages remembered; past it, the oldest memory is dropped whole
    std::unordered_map<std::string, std::uint64_t> mayor;
};

}  // namespace web
