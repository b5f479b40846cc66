// pizarra-board: moves a board between a file and a Redis stream, compacts
// it, draws it as SVG, lists its removals and takes one back.
//
//   pizarra-board copy [--append | --resume] FROM TO
//   pizarra-board compact FROM TO
//   pizarra-board render BOARD out.svg
//   pizarra-board removals BOARD
//   pizarra-board restore BOARD LINE
//
// Every figure of FROM, byte for byte and in order, is appended to TO; a
// file's line ends (LF, CR or CR LF) become the LF its replay sends. A TO
// that already holds figures is refused unless --append is given, or
// --resume, which goes on with a copy cut short: TO must hold the first
// figures of FROM, and gets the rest.
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Compactar.h"
#include "Dibujo.h"
#include "Recuperar.h"
#include "common/Chunk.h"
#include "common/LineEnds.h"
#include "common/Process.h"
#include "board/Pizarra.h"
#include "redis/PizarraElegida.h"

namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view usage =
    "Usage: pizarra-board copy [--append | --resume] FROM TO\n"
    "       pizarra-board compact FROM TO\n"
    "       pizarra-board render BOARD out.svg\n"
    "       pizarra-board removals BOARD\n"
    "       pizarra-board restore BOARD LINE";
constexpr int exitUsage = 2;
constexpr auto firstProgress = std::chrono::seconds(1);
constexpr auto progressEvery = std::chrono::milliseconds(250);

struct Orders {
    bool append = false;
    bool resume = false;
    std::string from, to;
};

Orders parse(const std::vector<std::string_view>& arguments) {
    Orders orders;
    std::vector<std::string_view> boards;
    if (arguments.empty() || arguments[0] != "copy")
        throw std::invalid_argument("the commands are copy, compact, render, removals and restore");
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--append")
            orders.append = true;
        else if (arguments[i] == "--resume")
            orders.resume = true;
        else if (arguments[i].starts_with("--"))
            throw std::invalid_argument("unknown option " + std::string(arguments[i]));
        else
            boards.push_back(arguments[i]);
    }
    if (boards.size() != 2) throw std::invalid_argument("copy takes a board to copy from and one to copy to");
    if (orders.append && orders.resume) throw std::invalid_argument("--append and --resume exclude each other");
    orders.from = boards[0];
    orders.to = boards[1];
    return orders;
}

// A file board is made where nothing is, which a source must not be.
std::unique_ptr<Pizarra> open(const std::string& board, bool mustExist) {
    return comoPizarra(elegirPizarra(board, mustExist ? SiNoExiste::rehusar : SiNoExiste::crear,
                                     mustExist ? PizarraRedis::Uso::leer : PizarraRedis::Uso::anotar));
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
// when one is larger. The first `skip` figures are left out.
class Batches {
public:
    Batches(Pizarra& to, std::uint64_t skip) : to(to), skip(skip) {}
    // `lines` are whole LF-ended figures.
    void add(std::string_view lines) {
        for (std::size_t from = 0; from < lines.size();) {
            const std::size_t lf = lines.find('\n', from);
            if (skip > 0) {
                --skip;
                from = lf + 1;
                continue;
            }
            batch.append(lines.substr(from, lf + 1 - from));
            ++count;
            from = lf + 1;
            if (batch.size() >= chunkSize) flush();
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
    std::uint64_t skip;
    std::string batch;
    std::uint64_t count = 0;
};

std::uint64_t copy(Pizarra& from, Pizarra& to, std::uint64_t skip) {
    const auto reading = from.abrirParaLeer();
    LineEnds ends;
    Batches batches(to, skip);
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

// The figures of a board in order, as its replay sends them.
class Figures {
public:
    explicit Figures(Pizarra& board) : reading(board.abrirParaLeer()) {}
    // False at the end; `unterminated` tells a last line without its line end.
    bool next(std::string& figure, bool& unterminated) {
        for (;;) {
            if (const std::size_t lf = text.find('\n', at); lf != std::string::npos) {
                figure.assign(text, at, lf - at);
                at = lf + 1;
                unterminated = false;
                return true;
            }
            text.erase(0, std::exchange(at, 0));
            const std::span<char> piece = reading->siguiente();
            if (piece.empty()) break;
            text.append(piece.data(), ends.normalize(piece.data(), piece.size()));
        }
        unterminated = !text.empty();
        figure = std::exchange(text, {});
        return unterminated;
    }

private:
    const std::unique_ptr<Pizarra::Lectura> reading;
    LineEnds ends;
    std::string text;
    std::size_t at = 0;
};

// How many figures of `from` an interrupted copy left in `to`: its whole
// lines must be the first figures of `from`, and a torn last line (a file's,
// without its line end) the beginning of the next one. Throws
// std::runtime_error when `to` is not such a prefix.
std::uint64_t copiedBefore(Pizarra& from, Pizarra& to, bool& torn) {
    Figures source(from), target(to);
    std::string copied, original;
    bool unterminated = false, sourceUnterminated = false;
    std::uint64_t count = 0;
    torn = false;
    while (target.next(copied, unterminated)) {
        const bool more = source.next(original, sourceUnterminated);
        if (unterminated && more && original.starts_with(copied)) {
            torn = true;
            break;
        }
        if (!more || unterminated || copied != original)
            throw std::runtime_error(to.nombre() + " is not a copy of " + from.nombre() + " cut short: its figure " +
                                     std::to_string(count + 1) + (more ? " differs" : " is not in the source") +
                                     "; nothing copied");
        ++count;
    }
    return count;
}

// A file's torn last line goes, under the board's lock, before the copy
// goes on after the line before it.
void cutTornLastLine(const PizarraFichero& board) {
    const Fd fd = board.abrir(O_RDWR);
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw ioError("flock " + board.nombre());
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    char byte = 0;
    while (end > 0 && ::pread(fd.get(), &byte, 1, end - 1) == 1 && byte != '\n' && byte != '\r') --end;
    if (end < 0 || ::ftruncate(fd.get(), end) != 0) throw ioError("truncate " + board.nombre());
}

int run(const Orders& orders) {
    const auto from = open(orders.from, true);
    const auto to = open(orders.to, false);
    if (!orders.append && !orders.resume && holdsFigures(*to)) {
        std::cerr << "pizarra-board: " << orders.to
                  << " already holds figures; --append copies after them, --resume goes on with a copy cut short"
                     " (nothing is ever removed)\n";
        return 1;
    }
    std::uint64_t skip = 0;
    if (orders.resume) {
        bool torn = false;
        skip = copiedBefore(*from, *to, torn);
        if (torn) cutTornLastLine(dynamic_cast<const PizarraFichero&>(*to));
    }
    const std::uint64_t copied = copy(*from, *to, skip);
    std::cout << copied << (copied == 1 ? " figure" : " figures") << " copied from " << from->nombre() << " to "
              << to->nombre() << "\n";
    return 0;
}

int principal(int argc, char** argv) {
    // No board file takes the place of standard output; a Redis that closes
    // the connection, or a file at the size limit, is an error of the copy,
    // not a signal that ends it.
    openStandardDescriptors();
    ignoreFailureSignals();
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << usage << "\n       pizarra-board --help | --version\n";
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::cout << "pizarra-board " << PIZARRA_VERSION << "\n";
        return 0;
    }
    if (!arguments.empty() && arguments[0] == "compact")
        return ordenCompactar({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "render") return ordenDibujar({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "removals")
        return ordenRetiradas({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "restore") return ordenReponer({arguments.begin() + 1, arguments.end()});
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

}  // namespace
}  // namespace tools

int main(int argc, char** argv) { return tools::principal(argc, argv); }
