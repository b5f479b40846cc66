// One client receives a board of N lines, against two floors that send the
// same file over loopback to the same receiving code: one send per line,
// and the machine's limit, the file read in 64 KiB pieces sent whole, as
// the server reads and sends it. A board with CR LF line ends shows what
// the server's rewriting of line ends costs: that floor sends the bytes as
// they are.
#include "replaying.h"
#include "scenarios.h"

namespace {

constexpr std::size_t lineBytes = 40;

void replayCrLf(Lab& lab, Report& report, std::size_t lines) {
    const std::string board = (lab.workspace() / "replay-crlf.pz").string();
    writeBoard(board, lines, lineBytes, "\r\n");
    const auto server = lab.serverOn("replay-crlf", board);
    const std::vector<double> best =
        bestOf(lab.options.sizes.replayRepeats, {[&] { return serverReplaySeconds(server->endpoint(), lines); },
                                                 [&] { return floorReplaySeconds(board, lines, sendFileInPieces); }});
    const double count = static_cast<double>(lines);
    report.add("replay", "CR LF lines/s vs 64 KiB floor", count / best[0], "lines/s").against(count / best[1]);
}

}  // namespace

void runReplay(Lab& lab, Report& report) {
    const auto server = lab.server("replay", lab.options.sizes.replayLines, lineBytes);
    if (server->board().empty()) {
        report.note("replay", "skipped: the running server's board file is not known (--board)");
        return;
    }
    const BoardShape shape = shapeOf(server->board());
    if (shape.lines == 0) {
        report.note("replay", "skipped: the board is empty");
        return;
    }
    const std::size_t repeats = lab.options.sizes.replayRepeats;
    const std::vector<double> best =
        bestOf(repeats, {[&] { return serverReplaySeconds(server->endpoint(), shape.lines); },
                         [&] { return floorReplaySeconds(server->board(), shape.lines, sendFileByLines); },
                         [&] { return floorReplaySeconds(server->board(), shape.lines, sendFileInPieces); }});
    server->stop();
    const double lines = static_cast<double>(shape.lines);
    const double megabytes = static_cast<double>(shape.bytes) / 1e6;
    report.add("replay", "lines/s vs per-line floor", lines / best[0], "lines/s").against(lines / best[1]);
    report.add("replay", "lines/s vs 64 KiB floor", lines / best[0], "lines/s")
        .against(lines / best[2])
        .ratioAtLeast(0.5);
    report.add("replay", "MB/s vs 64 KiB floor", megabytes / best[0], "MB/s").against(megabytes / best[2]);
    if (!lab.options.external()) replayCrLf(lab, report, shape.lines);
    report.note("replay", std::to_string(shape.lines) + " lines, " + std::to_string(shape.bytes) + " bytes; best of " +
                              std::to_string(repeats) +
                              ", taken in turn, for the server and for each floor: read the file and send it one "
                              "line per send, or in 64 KiB pieces, each sent whole. CR LF: the same lines ending "
                              "in CR LF (" +
                              std::to_string(lineBytes) +
                              " bytes with them), which the server sends ending in LF and the floor as they are.");
}
