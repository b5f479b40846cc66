#!/usr/bin/env python3
"""The page with large boards in headless Chromium, against the real server
and the real bridge: how long from the page opened to its first screen of
figures and to the whole board drawn, one zoom step and one pan step (shown,
then drawn anew), and the renderer's memory; beside it, how long a raw TCP
client (as nc is) takes to receive the same board from the server.

    browser_bench.py [--quick] [--runs N] [--bin DIR] [--sizes 100000,1000000]

Boards of mixed figures (every shape, a few colours and widths, strokes of
2-6 points, short labels), with and without 1 % removals, are written to a
temporary directory. The runs are interleaved (every board once, then again),
each in a fresh browser, and the table shows medians. Times are in ms of the
page's clock (performance.now(), 0 when the page's navigation began).
Memory is the renderer's resident set from /proc (VmRSS once the board is
drawn, again when the page is quiet, and its peak, sampled every 20 ms from
the page's load on): JavaScript heap, canvases and the painters' threads.

Needs Debian's chromium, chromium-driver and python3-selenium; the binaries
come from --bin (a build directory, build/release by default)."""

import argparse
import os
import random
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
import pizarra_web as pw  # noqa: E402

COLOURS = ["negro", "rojo", "verde", "azul", "naranja", "morado", "gris", "marron", "cian", "rosa"]
VIEWPORT = (1366, 768)
IDLE = 3  # seconds after the steps before the memory is read again


def fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return h


def figure(rng, i):
    """One figure as a person draws them: short strokes and lines, small
    shapes, a label now and then, over the whole board."""
    kind = rng.randrange(6)
    x, y = rng.uniform(0, 40), rng.uniform(0, 30)
    f = lambda v: f"{v:.2f}"  # noqa: E731
    attributes = []
    if rng.random() < 0.6:
        attributes.append("color=" + rng.choice(COLOURS))
    if kind == 5:
        return " ".join(["texto", f(x), f(y), *attributes, f"nota {i}"])
    if rng.random() < 0.2:
        attributes.append("grosor=" + rng.choice(["0.1", "0.3", "0.5"]))
    if kind == 0:
        shape = f"punto {f(x)} {f(y)}"
    elif kind == 1:
        shape = f"linea {f(x)} {f(y)} {f(x + rng.uniform(-3, 3))} {f(y + rng.uniform(-3, 3))}"
    elif kind == 2:
        shape = f"rectangulo {f(x)} {f(y)} {f(rng.uniform(0.3, 4))} {f(rng.uniform(0.3, 3))}"
    elif kind == 3:
        shape = f"circulo {f(x)} {f(y)} {f(rng.uniform(0.3, 2.5))}"
    else:
        points = []
        for _ in range(rng.randrange(2, 7)):
            points += [f(x), f(y)]
            x, y = x + rng.uniform(-0.8, 0.8), y + rng.uniform(-0.8, 0.8)
        shape = "trazo " + " ".join(points)
    return " ".join([shape, *attributes])


def write_board(path, count, removals, seed):
    """`count` figures; with `removals`, that share of them removed again
    later, each by its fingerprint. The board's bytes."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        lines.append(figure(rng, i))
        if removals and rng.random() < removals:
            victim = lines[rng.randrange(len(lines))]
            if not victim.startswith("borrar"):
                lines.append("borrar %016x" % fnv1a(victim.encode()))
    data = "".join(line + "\n" for line in lines).encode()
    with open(path, "wb") as out:
        out.write(data)
    return len(data)


def raw_client_ms(port, size):
    """ms from connecting to the last byte of a board of `size` bytes."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(pw.GREETING)
        got = 0
        while got < size:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    return (time.monotonic() - start) * 1000


def process_table():
    """{pid: (parent, command line)} of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                table[int(name)] = (parent, cmdline.read().replace(b"\0", b" ").decode(errors="replace"))
        except (OSError, ValueError, IndexError):
            continue
    return table


def renderer_pid(page):
    """The page's renderer: the largest renderer process below this page's
    chromedriver (its other renderers are spares)."""
    table = process_table()
    root = page.service.process.pid

    def below(pid):
        while pid in table and pid != root:
            pid = table[pid][0]
        return pid == root

    renderers = [pid for pid, (_, command) in table.items() if "--type=renderer" in command and below(pid)]
    return max(renderers, key=resident, default=None)


def resident(pid):
    """VmRSS of `pid` in MiB, 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Sampler(threading.Thread):
    """The renderer's resident set every 20 ms, for its peak (Chromium
    resets VmHWM itself, so the kernel's own peak is not kept)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.02):
            self.peak = max(self.peak, resident(self.pid))

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


STEP = """
const [kind, done] = [arguments[0], arguments[arguments.length - 1]];
const canvas = document.getElementById('pizarra');
const start = performance.now();
if (kind === 'zoom') document.getElementById('acercar').click();
else canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: 120, clientX: 400, clientY: 300, cancelable: true}));
const handled = performance.now() - start;
// The frame that shows the step begins with the next animation frame.
requestAnimationFrame(() => {
  const shown = performance.now() - start;
  const look = () => window.pizarra.onScreen ? done([shown, performance.now() - start, handled]) : setTimeout(look, 5);
  setTimeout(look, 100);
});
"""


def measure(url, limit):
    page = pw.Page("about:blank", size=VIEWPORT)
    try:
        page.driver.set_script_timeout(limit)
        page.emulate(*VIEWPORT)
        page.driver.get(url)
        pid = renderer_pid(page)
        sampler = Sampler(pid)
        progress = page.wait_state("progress", lambda p: p["whole"] is not None, "the whole board drawn", limit)
        page.wait_drawn(limit)
        rss = resident(pid)
        zoom = page.driver.execute_async_script(STEP, "zoom")
        pan = page.driver.execute_async_script(STEP, "pan")
        # Quiet, the page lets most of its painters' threads go.
        time.sleep(IDLE)
        idle = resident(pid)
        peak = sampler.stop()
        return {"opened": progress["opened"], "first": progress["firstScreen"]["at"], "whole": progress["whole"],
                "zoom": zoom[0], "zoomDrawn": zoom[1], "zoomWork": zoom[2], "pan": pan[0], "panDrawn": pan[1],
                "panWork": pan[2], "rss": rss, "idle": idle, "peak": peak,
                "figures": page.state("figures"), "painters": progress["painters"]}
    finally:
        page.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "release"),
                        help="the build directory with pizarra and web/pizarra-web")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--quick", action="store_true", help="one run of 20,000 figures")
    arguments = parser.parse_args()
    missing = pw.missing_tools()
    if missing:
        print(f"skipped: needs {', '.join(missing)} (Debian packages)")
        return pw.SKIP
    server_bin = os.path.abspath(os.path.join(arguments.bin, "pizarra"))
    bridge_bin = os.path.abspath(os.path.join(arguments.bin, "web", "pizarra-web"))
    sizes = [20000] if arguments.quick else [int(s) for s in arguments.sizes.split(",")]
    runs = 1 if arguments.quick else arguments.runs
    directory = tempfile.mkdtemp(prefix="pizarra-browser-bench-")
    processes = []
    try:
        boards = []
        for count in sizes:
            for removals in (0.0, 0.01):
                name = f"{count // 1000}k{' 1% removed' if removals else ''}"
                place = os.path.join(directory, f"{count}-{int(removals * 100)}")  # each its own console files
                os.mkdir(place)
                path = os.path.join(place, "board.pz")
                size = write_board(path, count, removals, seed=count)
                server = pw.Server(server_bin, place, path)
                bridge = pw.Bridge(bridge_bin, place, server.port, path,
                                   ("--replay-bytes-per-second", "1073741824", "--replay-burst", "4294967296"))
                processes += [bridge, server]
                boards.append({"name": name, "size": size, "server": server, "bridge": bridge, "runs": [], "raw": []})
        limit = 120
        for run in range(runs):
            for board in boards:
                board["raw"].append(raw_client_ms(board["server"].port, board["size"]))
                board["runs"].append(measure(board["bridge"].url, limit))
                print(f"run {run + 1} {board['name']}: {board['runs'][-1]}", file=sys.stderr)
        print(f"\nthe page in headless Chromium at {VIEWPORT[0]}x{VIEWPORT[1]}, {boards[0]['runs'][0]['painters']} "
              f"painters; medians of {runs} interleaved runs; ms from the page's navigation, MiB\n")
        columns = ["board", "MB", "figures", "ws open", "1st screen", "whole", "zoom work", "zoom shown",
                   "zoom drawn", "pan work", "pan shown", "pan drawn", "RSS drawn", "RSS idle", "RSS peak", "raw TCP"]
        row = "{:<15}" + "{:>11}" * (len(columns) - 1)
        print(row.format(*columns))
        for board in boards:
            m = lambda key: statistics.median(r[key] for r in board["runs"])  # noqa: E731
            print(row.format(board["name"], f"{board['size'] / 1e6:.1f}", f"{int(m('figures'))}", f"{m('opened'):.0f}",
                             f"{m('first'):.0f}", f"{m('whole'):.0f}", f"{m('zoomWork'):.1f}", f"{m('zoom'):.1f}",
                             f"{m('zoomDrawn'):.0f}", f"{m('panWork'):.1f}", f"{m('pan'):.1f}", f"{m('panDrawn'):.0f}",
                             f"{m('rss'):.0f}", f"{m('idle'):.0f}", f"{m('peak'):.0f}",
                             f"{statistics.median(board['raw']):.0f}"))
        print("\nwork: the step's own handler; shown: the start of the frame that shows it (scaled or moved from\n"
              "what was on screen); drawn: every tile of the new view drawn anew. RSS drawn: the renderer once\n"
              f"the board is drawn whole; idle: {IDLE} s after the steps; peak: the highest sampled. raw TCP:\n"
              "connect, greet and receive the board's bytes from the server, as nc does.")
        return 0
    finally:
        for process in processes:
            process.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
