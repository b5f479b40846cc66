#!/usr/bin/env python3
"""What many boards on one bridge cost: N boards in one boards file, M of
them in use (a server each, a page drawing on each), the others with no
server running, as socket activation leaves a quiet board. Prints the
memory of the bridge and of the servers (RSS and PSS, from /proc), their
threads, and how long the first page of a board whose server sleeps takes
from its request to its whole board.

    boards_bench.py --bin build/release [--boards 100] [--active 10]

Every process started here is stopped by its pid."""

import argparse
import asyncio
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "web"))
import pizarra_web as pw  # noqa: E402


def memory_kib(pid):
    """(rss, pss) of a process, in KiB."""
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


async def open_and_draw(port, name, figures):
    import websockets
    url = f"ws://127.0.0.1:{port}/b/{name}/ws"
    async with websockets.connect(url, origin=f"http://127.0.0.1:{port}", max_size=None) as ws:
        while await ws.recv() != "al dia":
            pass
        for i in range(figures):
            await ws.send(f"punto {i % 40} {i % 30} n=bench{name.replace('-', '')}.{i + 1}")
        seen = 0
        while seen < figures:
            message = await ws.recv()
            if isinstance(message, bytes):
                seen += message.count(b"\n")


async def first_page(port, name):
    """Seconds from the upgrade request to the board's `al dia`."""
    import websockets
    started = time.monotonic()
    async with websockets.connect(f"ws://127.0.0.1:{port}/b/{name}/ws", origin=f"http://127.0.0.1:{port}",
                                  max_size=None) as ws:
        while await ws.recv() != "al dia":
            pass
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the build directory")
    parser.add_argument("--boards", type=int, default=100)
    parser.add_argument("--active", type=int, default=10)
    parser.add_argument("--figures", type=int, default=1000, help="on each board at the start")
    args = parser.parse_args()
    server_bin = os.path.join(args.bin, "pizarra")
    web_bin = os.path.join(args.bin, "web", "pizarra-web")
    directory = tempfile.mkdtemp(prefix="pizarra-boards-bench-")
    processes = []
    try:
        lines = []
        servers = []
        for i in range(args.boards):
            board = os.path.join(directory, f"b{i}.pz")
            with open(board, "w") as f:
                f.writelines(f"linea {j % 40} 0 {j % 40} 30\n" for j in range(args.figures))
            if i < args.active:
                server = pw.Server(server_bin, directory, board)
                processes.append(server)
                servers.append(server)
                port = server.port
            else:
                port = pw.free_port()  # nobody listens: a sleeping board
            lines.append(f"b{i} 127.0.0.1:{port} {board} public\n")
        boards_file = os.path.join(directory, "pizarras.conf")
        with open(boards_file, "w") as f:
            f.writelines(lines)
        bridge = pw.Process([web_bin, "--writer-rest", "5", "--boards", boards_file, "0"], directory, "bridge")
        processes.append(bridge)
        bridge.wait_for("Esperando navegadores...", 60)
        port = int(next(l for l in bridge.out().splitlines() if l.startswith("Puerto HTTP: ")).split(": ")[1])

        async def draw_everywhere():
            await asyncio.gather(*(open_and_draw(port, f"b{i}", 50) for i in range(args.active)))
        asyncio.run(draw_everywhere())
        sleeping = [asyncio.run(first_page(port, f"b{i}")) for i in range(args.active, min(args.boards, args.active + 10))]

        bridge_rss, bridge_pss = memory_kib(bridge.pid)
        server_mem = [memory_kib(s.pid) for s in servers]
        total_pss = bridge_pss + sum(p for _, p in server_mem)
        print(f"boards {args.boards}, in use {args.active}, {args.figures} figures each")
        print(f"bridge: RSS {bridge_rss / 1024:.1f} MiB, PSS {bridge_pss / 1024:.1f} MiB, threads {threads(bridge.pid)}")
        if server_mem:
            print(f"one server in use: RSS {server_mem[0][0] / 1024:.1f} MiB, PSS {server_mem[0][1] / 1024:.1f} MiB, "
                  f"threads {threads(servers[0].pid)}")
        print(f"all of it (PSS): {total_pss / 1024:.1f} MiB")
        if sleeping:
            print(f"first page of a sleeping board: median {sorted(sleeping)[len(sleeping) // 2] * 1000:.1f} ms, "
                  f"max {max(sleeping) * 1000:.1f} ms")
    finally:
        for process in processes:
            process.stop(signal.SIGKILL)
        subprocess.run(["rm", "-rf", directory], check=False)


if __name__ == "__main__":
    main()
