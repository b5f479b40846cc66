#include "Consola.h"

#include <unistd.h>

#include "ColaDeConsola.h"
#include "common/Fd.h"
#include "common/IOError.h"
#include "common/Printable.h"

namespace web {

namespace {

// A mebibyte of lines: thousands of them, a burst of refusals, but bounded.
constexpr std::size_t consolaMaxima = std::size_t{1} << 20;

// Lives until the process ends, on purpose: a writer blocked on a pipe
// nobody reads must not hold the exit.
ColaDeConsola& cola() {
    static auto* const unica = new ColaDeConsola(STDOUT_FILENO, consolaMaxima);
    return *unica;
}

}  // namespace

void vaciarConsola(std::chrono::milliseconds limite) { cola().vaciar(limite); }

std::uint64_t lineasDeConsolaPerdidas() { return cola().perdidas(); }

std::string visible(std::string_view text) {
    const bool cortado = text.size() > textoDeClienteMaximo;
    std::string shown = printable(text.substr(0, textoDeClienteMaximo));
    if (cortado) shown += "...";
    return shown;
}

std::string descripcion(std::string_view operacion, std::string_view motivo) {
    return ioError(operacion, motivo).what();
}

}  // namespace web

// The bridge's definitions of the console the shared code prints through.
void consola(std::string_view text) { web::cola().poner(text); }

void consolaError(std::string_view text) {
    std::string whole(text);
    whole.push_back('\n');
    writeAll(STDERR_FILENO, whole);
}
