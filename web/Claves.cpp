/*
 * Makes, reads and checks the keys of a board's roles, holding on to nothing but their hashes.
 * crear writes the file that leer parses, and rolDe hashes the key it is given and looks for that
 * hash among the stored ones. The hashes sit in one array indexed by role, and leer returns only
 * when each slot holds 64 digits, which the fixed-length comparison in rolDe relies on.
 */
#include "Claves.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"

namespace web {

namespace {

constexpr std::array<Rol, Claves::roles> todos = {Rol::ver, Rol::dibujar, Rol::moderar};
constexpr std::size_t bytesDeClave = 16;
// A SHA-256 digest is 32 bytes, at two digits a byte.
constexpr std::size_t cifrasDeHuella = 64;

std::string hexadecimal(const unsigned char* datos, std::size_t cuantos) {
    static constexpr char cifras[] = "0123456789abcdef";
    std::string texto;
    texto.reserve(cuantos * 2);
    for (std::size_t i = 0; i < cuantos; ++i) {
        // High half first, so the byte 0xaf becomes "af".
        texto.push_back(cifras[datos[i] >> 4]);
        texto.push_back(cifras[datos[i] & 0xf]);
    }
    return texto;
}

std::string claveNueva() {
    unsigned char azar[bytesDeClave];
    std::size_t leidos = 0;
    // getrandom may give fewer bytes than asked for, so each turn goes on where the last one
    // stopped until all 16 are filled.
    while (leidos < sizeof azar) {
        const ssize_t n = ::getrandom(azar + leidos, sizeof azar - leidos, 0);
        if (n < 0) throw ioError("getrandom");
        leidos += static_cast<std::size_t>(n);
    }
    return hexadecimal(azar, sizeof azar);
}

// Uppercase digits are refused because hashes are compared as text with the output of hexadecimal,
// which is lowercase: an uppercase one would never match.
bool esHuella(std::string_view texto) {
    if (texto.size() != cifrasDeHuella) return false;
    for (const char c : texto)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The enumerators count from 0, so ver, dibujar and moderar take slots 0, 1 and 2.
std::size_t indiceDe(Rol rol) { return static_cast<std::size_t>(rol); }

}  // namespace

std::string_view nombreDe(Rol rol) {
    switch (rol) {
    case Rol::ver:
        return "ver";
    case Rol::dibujar:
        return "dibujar";
    case Rol::moderar:
        return "moderar";
    }
    return "?";
}

std::string sha256(std::string_view texto) {
    unsigned char huella[EVP_MAX_MD_SIZE];
    unsigned int largo = 0;
    if (EVP_Digest(texto.data(), texto.size(), huella, &largo, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hexadecimal(huella, largo);
}

// A role given twice keeps its last hash, and words after the hash are ignored. An unknown role or
// a malformed hash stops the reading with an exception, so a caller never gets a partly filled
// object.
Claves Claves::leer(const std::filesystem::path& fichero) {
    std::ifstream entrada(fichero);
    if (!entrada) throw ioError("open " + fichero.string());
    Claves claves;
    std::string linea;
    while (std::getline(entrada, linea)) {
        std::istringstream palabras(linea);
        std::string nombre, huella;
        if (!(palabras >> nombre) || nombre.starts_with("#")) continue;
        palabras >> huella;
        bool conocido = false;
        for (const Rol rol : todos)
            if (nombre == nombreDe(rol) && esHuella(huella)) {
                claves.huellas[indiceDe(rol)] = huella;
                conocido = true;
            }
        if (!conocido) throw std::invalid_argument(fichero.string() + ": not a line of keys: " + nombre);
    }
    for (const Rol rol : todos)
        if (claves.huellas[indiceDe(rol)].empty())
            throw std::invalid_argument(fichero.string() + ": no key for " + std::string(nombreDe(rol)));
    return claves;
}

std::array<std::string, Claves::roles> Claves::crear(const std::filesystem::path& fichero) {
    std::array<std::string, roles> nuevas;
    std::string texto = "# The SHA-256 of each role's key; the keys themselves are kept nowhere.\n";
    for (const Rol rol : todos) {
        nuevas[indiceDe(rol)] = claveNueva();
        texto += std::string(nombreDe(rol)) + " " + sha256(nuevas[indiceDe(rol)]) + "\n";
    }
    // Written beside it and renamed over it: a bridge never reads half. The
    // hashes of 128-bit random keys tell nothing of the keys, so the file
    // may be read by the bridge's own user, whoever makes it.
    const std::filesystem::path temporal = fichero.string() + ".nuevo";
    {
        const Fd salida(::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!salida.valid()) throw ioError("open " + temporal.string());
        // Synced before the rename, so that the name does not come to point at contents that have
        // not reached the disk.
        if (!writeAll(salida.get(), texto) || ::fsync(salida.get()) != 0) throw ioError("write " + temporal.string());
    }
    if (::rename(temporal.c_str(), fichero.c_str()) != 0) throw ioError("rename " + fichero.string());
    return nuevas;
}

std::optional<Rol> Claves::rolDe(std::string_view clave) const {
    const std::string huella = sha256(clave);
    std::optional<Rol> hallado;
    // Every role is compared, whichever matches.
    for (const Rol rol : todos)
        if (CRYPTO_memcmp(huella.data(), huellas[indiceDe(rol)].data(), cifrasDeHuella) == 0) hallado = rol;
    return hallado;
}

// Comparing hashes is enough to tell whether a key changed, so the keys themselves are not needed.
bool Claves::mismaClave(const Claves& otras, Rol rol) const {
    return huellas[indiceDe(rol)] == otras.huellas[indiceDe(rol)];
}

}  // namespace web
