// A figure on its way from the session that stored it to the mailboxes.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "board/Orden.h"

// `orden` is where the board stored it, so that a session whose replay
// already held it does not send it again, nor one older than it gave.
struct FiguraGuardada {
    static constexpr Orden fueraDeLaPizarra{std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max()};
    std::string texto;
    Orden orden = fueraDeLaPizarra;
};

// Shared, unchanged, by every mailbox it is posted to.
using Figura = std::shared_ptr<const FiguraGuardada>;
