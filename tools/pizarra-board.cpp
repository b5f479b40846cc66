// pizarra-board: moves a board between a file and a Redis stream.
//
//   pizarra-board copy [--append] FROM TO
//   pizarra-board compact FROM TO
//   pizarra-board render BOARD out.svg
//
// Every figure of FROM, byte for byte and in order, is appended to TO; a
// file's line ends (LF, CR or CR LF) become the LF its replay sends. A TO
// that already holds figures is refused unless --append is given.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Compactar.h"
#include "Dibujo.h"
#include "common/Bloque.h"
#include "common/IOError.h"
#include "common/LineEnds.h"
#include "board/Pizarra.h"
#include "board/PizarraFichero.h"
#include "redis/PizarraRedis.h"
#include "redis/RedisUrl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view usage =
    "Usage: pizarra-board copy [--append] FROM TO\n"
    "       pizarra-board compact FROM TO\n"
    "       pizarra-board render BOARD out.svg";
constexpr int exitUsage = 2;
constexpr auto firstProgress = std::chrono::seconds(1);
constexpr auto progressEvery = std::chrono::milliseconds(250);

struct Orders {
    bool append = false;
    std::string from, to;
};

Orders parse(const std::vector<std::string_view>& arguments) {
    Orders orders;
    std::vector<std::string_view> boards;
    if (arguments.empty() || arguments[0] != "copy") throw std::invalid_argument("the only command is copy");
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--append")
            orders.append = true;
        else if (arguments[i].starts_with("--"))
            throw std::invalid_argument("unknown option " + std::string(arguments[i]));
        else
            boards.push_back(arguments[i]);
    }
    if (boards.size() != 2) throw std::invalid_argument("copy takes a board to copy from and one to copy to");
    orders.from = boards[0];
    orders.to = boards[1];
    return orders;
}

// A file board is made where nothing is, which a source must not be.
std::unique_ptr<Pizarra> open(const std::string& board, bool mustExist) {
    if (looksLikeRedisUrl(board)) return std::make_unique<PizarraRedis>(board, parseRedisUrl(board));
    struct stat status {};
    if (mustExist && ::stat(board.c_str(), &status) != 0) throw ioError("stat " + board);
    return std::make_unique<PizarraFichero>(board);
}

bool holdsFigures(Pizarra& board) { return !board.abrirParaLeer()->siguiente().empty(); }

// Shows, on a terminal only, how far a long copy has come.
class Progress {
public:
    Progress() : shown(::isatty(STDERR_FILENO) == 1) {}
    void update(std::uint64_t figures, std::uint64_t bytes) {
        const auto now = Clock::now();
        if (!shown || now - start < firstProgress || now - last < progressEvery) return;
        last = now;
        std::fprintf(stderr, "\r%llu figures, %.1f MB copied", static_cast<unsigned long long>(figures),
                     static_cast<double>(bytes) / 1e6);
        used = true;
    }
    ~Progress() {
        if (used) std::fputc('\n', stderr);
    }

private:
    const bool shown;
    bool used = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point last;
};

// Whole figures, each with its LF, appended in batches as the server
// appends a client's: one append per batch of up to a block, or per figure
// when one is larger.
class Batches {
public:
    explicit Batches(Pizarra& to) : to(to) {}
    // `lines` are whole LF-ended figures.
    void add(std::string_view lines) {
        for (std::size_t from = 0; from < lines.size();) {
            const std::size_t lf = lines.find('\n', from);
            batch.append(lines.substr(from, lf + 1 - from));
            ++count;
            from = lf + 1;
            if (batch.size() >= bloque) flush();
        }
    }
    void flush() {
        if (count == 0) return;
        to.anotar(batch, count);
        copied += count;
        bytes += batch.size();
        batch.clear();
        count = 0;
    }
    std::uint64_t copied = 0;
    std::uint64_t bytes = 0;

private:
    Pizarra& to;
    std::string batch;
    std::uint64_t count = 0;
};

std::uint64_t copy(Pizarra& from, Pizarra& to) {
    const auto reading = from.abrirParaLeer();
    LineEnds ends;
    Batches batches(to);
    Progress progress;
    std::string partial;  // a line begun in an earlier piece
    for (std::span<char> piece = reading->siguiente(); !piece.empty(); piece = reading->siguiente()) {
        std::string_view text(piece.data(), ends.normalize(piece.data(), piece.size()));
        const std::size_t lastLf = text.rfind('\n');
        if (lastLf == std::string_view::npos) {
            partial.append(text);
            continue;
        }
        if (!partial.empty()) {
            const std::size_t firstLf = text.find('\n');
            partial.append(text.substr(0, firstLf + 1));
            batches.add(partial);
            partial.clear();
            text.remove_prefix(firstLf + 1);
        }
        const std::size_t whole = text.rfind('\n') + 1;  // 0 when no LF is left
        batches.add(text.substr(0, whole));
        partial.append(text.substr(whole));
        progress.update(batches.copied, batches.bytes);
    }
    if (!partial.empty()) batches.add(partial + "\n");
    batches.flush();
    return batches.copied;
}

int run(const Orders& orders) {
    const auto from = open(orders.from, true);
    const auto to = open(orders.to, false);
    if (!orders.append && holdsFigures(*to)) {
        std::cerr << "pizarra-board: " << orders.to
                  << " already holds figures; --append copies after them (nothing is ever removed)\n";
        return 1;
    }
    const std::uint64_t copied = copy(*from, *to);
    std::cout << copied << (copied == 1 ? " figure" : " figures") << " copied from " << from->nombre() << " to "
              << to->nombre() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A Redis that closes the connection is an error of the copy, not a signal that ends it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << usage << "\n";
        return 0;
    }
    if (!arguments.empty() && arguments[0] == "compact")
        return ordenCompactar({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "render") return ordenDibujar({arguments.begin() + 1, arguments.end()});
    Orders orders;
    try {
        orders = parse(arguments);
    } catch (const std::invalid_argument& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n" << usage << "\n";
        return exitUsage;
    }
    try {
        return run(orders);
    } catch (const std::exception& error) {
        std::cerr << "pizarra-board: " << error.what() << "\n";
        return 1;
    }
}
