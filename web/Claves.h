// The keys of a board that its owners control: one secret for each role,
// carried by a link (`#k=<key>`, which never reaches a server's log) and
// handed by the page to the bridge over its WebSocket. Only their SHA-256
// is kept, on disk and in memory; a key is compared with each in constant
// time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web {

enum class Rol { ver, dibujar, moderar };

// "ver", "dibujar", "moderar": the roles' names on the console, in the
// keys file and in the page's notice.
std::string_view nombreDe(Rol rol);

class Claves {
public:
    static constexpr std::size_t roles = 3;

    // Reads the keys file: `<role> <sha256 in hex>` a line, one for each
    // role. Throws IOError, or std::invalid_argument when it is not one.
    static Claves leer(const std::filesystem::path& fichero);
    // Makes three new random keys of 128 bits, writes their hashes to
    // `fichero` (replacing it whole) and
    // returns the keys, to be shown once. Throws IOError.
    static std::array<std::string, roles> crear(const std::filesystem::path& fichero);

    // The role `clave` gives, or nothing.
    std::optional<Rol> rolDe(std::string_view clave) const;
    // Whether the key of `rol` is the same in both.
    bool mismaClave(const Claves& otras, Rol rol) const;

private:
    std::array<std::string, roles> huellas;  // of each role's key, as written
};

// The SHA-256 of `texto`, in lowercase hexadecimal.
std::string sha256(std::string_view texto);

}  // namespace web
