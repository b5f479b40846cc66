// A figure on its way from the session that stored it to the mailboxes.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

// `orden` numbers the append that stored it, so that a session whose replay
// already held it does not send it again.
struct FiguraGuardada {
    static constexpr std::uint64_t fueraDeLaPizarra = std::numeric_limits<std::uint64_t>::max();
    std::string texto;
    std::uint64_t orden = fueraDeLaPizarra;
};

// Shared, unchanged, by every mailbox it is posted to.
using Figura = std::shared_ptr<const FiguraGuardada>;
