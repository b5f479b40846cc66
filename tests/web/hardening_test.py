#!/usr/bin/env python3
"""pizarra-web as a hostile internet meets it: the real bridge and the real
server on free loopback ports, raw sockets for what no browser sends, and
python3-websockets as a third-party WebSocket client. Other loopback
addresses (127.0.0.2 and up) stand for other hosts. No test asserts a time
but as a generous bound on "is served at all".

    PIZARRA_BIN=<pizarra> PIZARRA_WEB_BIN=<pizarra-web> hardening_test.py [HardeningTest.test_name]

Exits with 77 (skipped) when python3-websockets is missing."""

import asyncio
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pizarra_web as pw  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

F_SETPIPE_SZ = 1031


def raw(port, data, source="127.0.0.1", limit=10.0):
    """Sends `data` from `source` and reads until the bridge closes; the answer's bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=(source, 0)) as sock:
        sock.sendall(data)
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return answer


def status_of(answer):
    match = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return int(match.group(1)) if match else None


def get(port, host=None, source="127.0.0.1", target="/", extra=b""):
    host = host if host is not None else f"127.0.0.1:{port}"
    return raw(port, f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n".encode() + extra + b"\r\n",
               source)


def upgrade_request(port, host=None, origin=None, extra=b""):
    host = host if host is not None else f"127.0.0.1:{port}"
    origin = origin if origin is not None else f"http://{host}"
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {origin}\r\n").encode() + extra + b"\r\n"


def masked_frame(payload, opcode=0x2):
    """A client's frame: FIN, `opcode`, masked with a zero key (the bytes unchanged)."""
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
    return header + b"\0\0\0\0" + payload


def idle(port, source):
    """A connection that sends nothing."""
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


class Pages:
    """WebSocket clients (python3-websockets) of the bridge, on a loop of their own."""

    def __init__(self, port):
        self.port = port
        self.loop = asyncio.new_event_loop()

    def run(self, coroutine, limit=30):
        return self.loop.run_until_complete(asyncio.wait_for(coroutine, limit))

    async def open(self, source="127.0.0.1", headers=None):
        return await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", origin=f"http://127.0.0.1:{self.port}",
                                        local_addr=(source, 0), extra_headers=headers or {},
                                        open_timeout=10, close_timeout=2, max_size=None)

    @staticmethod
    async def line(page, limit=10):
        """The next board line `page` gets, out of the bridge's messages of
        many lines: its own text messages (the board's start and end, the
        page count) are passed over."""
        queued = page.__dict__.setdefault("queued_lines", [])
        while not queued:
            message = await asyncio.wait_for(page.recv(), limit)
            if isinstance(message, bytes):
                queued.extend(message.split(b"\n")[:-1])
        return queued.pop(0)

    async def closed(self, page, limit=10):
        """The close code and reason once the bridge closes `page`."""
        try:
            while True:
                await asyncio.wait_for(page.recv(), limit)
        except websockets.ConnectionClosed:
            pass
        return page.close_code, page.close_reason

    def close(self):
        self.loop.close()


class HardeningTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pizarra-web-hardening-")
        self.board = os.path.join(self.dir, "board.pz")
        self.processes = []
        self.pages = None

    def tearDown(self):
        if self.pages:
            self.pages.close()
        for process in self.processes:
            process.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, board_lines=("punto 1 1",), options=(), server=True, server_port=None):
        with open(self.board, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in board_lines)
        if server:
            self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
            self.processes.append(self.server)
            server_port = self.server.port
        self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, server_port, self.board, options)
        self.processes.append(self.bridge)
        self.pages = Pages(self.bridge.port)
        return self.bridge.port

    def board_lines(self):
        with open(self.board, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def assert_page_works(self, source="127.0.0.1"):
        """A page from `source` gets the board's first line."""
        async def one():
            page = await self.pages.open(source)
            first = await self.pages.line(page)
            await page.close()
            return first
        self.assertEqual(self.pages.run(one()), b"punto 1 1", f"a page from {source}")

    # ---- 1: the console ----

    def test_a_console_nobody_reads_stalls_nothing(self):
        """Standard output a pipe nobody reads, filled by the record of long
        non-ASCII removal lines from many pages: pages and files are still
        served; once drained, one line says how many console lines were lost."""
        with open(self.board, "w", encoding="utf-8") as f:
            f.write("punto 1 1\n")
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
        self.processes.append(self.server)
        reader, writer = os.pipe()
        fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)
        err = open(os.path.join(self.dir, "bridge.err"), "wb")
        popen = subprocess.Popen([os.environ["PIZARRA_WEB_BIN"], "0", f"localhost:{self.server.port}", self.board],
                                 stdout=writer, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        os.close(writer)
        try:
            early = b""
            while b"Esperando navegadores" not in early:
                early += os.read(reader, 65536)
            port = int(re.search(rb"Puerto HTTP: (\d+)", early).group(1))
            self.pages = Pages(port)
            hostile = b"borrar " + b"\xff" * 1000  # every removal is a console line, its text cut

            async def erase_from_many():
                async def one(i):
                    page = await self.pages.open(f"127.3.{i // 16}.1")
                    for _ in range(90):  # within a page's burst
                        await page.send(hostile)
                    await page.close()
                await asyncio.gather(*(one(i) for i in range(48)))
            self.pages.run(erase_from_many(), 120)
            self.assertEqual(status_of(get(port)), 200, "the page while the console is full")
            self.assert_page_works()
            os.set_blocking(reader, False)
            console = b""
            while not re.search(rb"Lineas de consola perdidas: \d+\n", console):
                try:
                    console += os.read(reader, 1 << 20)
                except BlockingIOError:
                    select.select([reader], [], [], 0.5)
            lost = int(re.search(rb"Lineas de consola perdidas: (\d+)", console).group(1))
            self.assertGreater(lost, 0)
            self.assertNotIn(b"\xff", console, "client bytes are escaped")
            longest = max(len(line) for line in console.split(b"\n"))
            self.assertLess(longest, 1000, "client text is cut")
        finally:
            popen.kill()
            popen.wait()
            os.close(reader)
            err.close()

    # ---- 2: one address cannot lock out the others ----

    def test_one_address_holds_only_its_share_of_connections(self):
        """512 idle connections from one address under a 256-descriptor
        limit: past 32 they get 429 with Retry-After, and other addresses
        are served meanwhile."""
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        with open(self.board, "w", encoding="utf-8") as f:
            f.write("punto 1 1\n")
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
        self.processes.append(self.server)
        out = open(os.path.join(self.dir, "bridge.out"), "wb")
        popen = subprocess.Popen([os.environ["PIZARRA_WEB_BIN"], "--request-timeout", "60", "0",
                                  f"localhost:{self.server.port}", self.board], stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 preexec_fn=low_limit, start_new_session=True)
        sockets = []
        try:
            path = os.path.join(self.dir, "bridge.out")
            console = pw.wait_until(lambda: open(path, "rb").read() if b"Esperando navegadores" in
                                    open(path, "rb").read() else None, "the bridge")
            port = int(re.search(rb"Puerto HTTP: (\d+)", console).group(1))
            self.assertIn(b"Conexiones maximas: 224\n", console, "256 - 32: each connection takes one")
            self.pages = Pages(port)
            sockets = [idle(port, "127.0.0.2") for _ in range(512)]
            refused = {}

            def answered():
                readable, _, _ = select.select([s for s in sockets if s not in refused], [], [], 0.2)
                for sock in readable:
                    refused[sock] = sock.recv(4096)
                return len(refused) >= 480
            pw.wait_until(answered, "the refusals", 30)
            held = [sock for sock in sockets if sock not in refused]
            for answer in refused.values():
                self.assertEqual(status_of(answer), 429, answer)
                self.assertIn(b"\r\nRetry-After: ", answer)
            self.assertEqual(len(held), 32)
            self.assertEqual(status_of(get(port, source="127.0.0.3")), 200)
            self.assert_page_works("127.0.0.3")
        finally:
            for sock in sockets:
                sock.close()
            popen.kill()
            popen.wait()
            out.close()

    def test_one_address_holds_only_its_share_of_pages(self):
        """Past 16 WebSockets from one address a page is closed with 1013 and
        a reason it shows; another address still gets pages."""
        self.start()

        async def flood():
            pages = [await self.pages.open("127.0.0.2") for _ in range(16)]
            extra = await self.pages.open("127.0.0.2")
            code, reason = await self.pages.closed(extra)
            for page in pages:
                await page.close()
            return code, reason
        self.assertEqual(self.pages.run(flood()), (1013, "demasiadas paginas desde esta direccion"))
        self.assert_page_works("127.0.0.3")
        self.bridge.wait_for("Pagina rechazada desde 127.0.0.2: demasiadas paginas desde esa direccion")

    def test_many_addresses_of_one_network_hold_only_its_share(self):
        """Past 64 WebSockets from one IPv4 /24, however many of its
        addresses, a page is closed with 1013; another network still gets
        pages."""
        self.start()

        async def flood():
            pages = [await self.pages.open(f"127.5.0.{i + 1}") for i in range(64)]
            code, reason = await self.pages.closed(await self.pages.open("127.5.0.200"))
            for page in pages:
                await page.close()
            return code, reason
        self.assertEqual(self.pages.run(flood(), 60)[0], 1013)
        self.assert_page_works("127.6.0.1")
        self.bridge.wait_for("Pagina rechazada desde 127.5.0.200: demasiadas paginas desde esa direccion o su red")

    def test_the_last_places_are_kept_for_addresses_that_hold_none(self):
        port = self.start(options=("--max-connections", "20"))
        held = [idle(port, "127.0.3.1") for _ in range(18)]
        pw.wait_until(lambda: status_of(get(port, source="127.0.3.1")) == 503, "the address that holds 18 refused")
        self.assertEqual(status_of(get(port, source="127.0.4.1")), 200, "a new address gets one of the last places")
        for sock in held:
            sock.close()

    def test_when_full_the_quietest_viewer_makes_room_never_a_drawing_page(self):
        port = self.start(options=("--max-connections", "3"))

        async def full():
            viewer = await self.pages.open("127.0.7.1")
            drawer = await self.pages.open("127.0.7.2")
            await drawer.send("punto 3 3")
            await self.pages.line(drawer)
            await self.pages.open("127.0.7.3")  # the bridge is full
            newcomer = await self.pages.open("127.0.7.4")
            closed = await self.pages.closed(viewer)
            await self.pages.line(newcomer)
            return closed, drawer.open
        closed, drawer_open = self.pages.run(full())
        self.assertEqual(closed, (1013, "la pasarela esta llena"), "the viewer made room")
        self.assertTrue(drawer_open, "the page that drew stays")

    def test_the_total_below_the_descriptor_limit_is_refused_with_503(self):
        port = self.start(options=("--max-connections", "8"))
        held = [idle(port, f"127.0.1.{i + 1}") for i in range(8)]
        answer = pw.wait_until(lambda: (lambda a: a if status_of(a) == 503 else None)(get(port, source="127.0.2.1")),
                               "a refusal with 503")
        self.assertIn(b"\r\nRetry-After: ", answer)
        for sock in held:
            sock.close()
        pw.wait_until(lambda: status_of(get(port, source="127.0.2.1")) == 200, "the page once they have gone")

    def test_slow_and_idle_connections_are_let_go(self):
        """A connection without a whole request, one idle after its answer,
        and one past its request count are each closed."""
        port = self.start(options=("--request-timeout", "1", "--keep-alive-timeout", "1",
                                   "--max-requests-per-connection", "3"))
        slow = idle(port, "127.0.0.2")
        slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never ends its headers
        self.assertEqual(slow.recv(4096), b"", "closed by the bridge, within the socket's 10 s")
        kept = idle(port, "127.0.0.3")
        kept.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        answer = b""
        while True:
            chunk = kept.recv(65536)
            if not chunk:
                break
            answer += chunk
        self.assertEqual(status_of(answer), 200, "answered, then closed once idle")
        counted = idle(port, "127.0.0.4")
        counted.sendall(f"GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode() * 4)
        answers = b""
        while chunk := counted.recv(65536):
            answers += chunk
        self.assertEqual(answers.count(b"HTTP/1.1 200 OK"), 3, "three requests, then the connection ends")
        self.assertIn(b"Connection: close", answers)
        self.bridge.wait_for("Peticion rechazada desde 127.0.0.2: no llego entera a tiempo")

    def test_a_full_server_is_told_as_full(self):
        """A server whose sessions are all taken closes before its first
        byte: the bridge says "servidor lleno" and the page, which stays,
        hears that figures are not taken now."""
        with pw.FullServer() as full:
            self.start(server=False, server_port=full.port)

            async def one():
                page = await self.pages.open()
                notices = []
                while "escritura no" not in notices:
                    message = await asyncio.wait_for(page.recv(), 10)
                    if isinstance(message, str):
                        notices.append(message)
                await page.close()
                return notices
            self.assertEqual(self.pages.run(one())[:2], ["pizarra", "escritura no"])
            self.bridge.wait_for("Escritor 1 sin servidor.\r\nservidor lleno\n")

    def test_the_client_address_comes_from_a_named_proxy_only(self):
        self.start(options=("--trusted-proxy", "127.0.0.6"))

        async def through():
            forwarded = {"X-Forwarded-For": "198.51.100.1, 203.0.113.9"}
            pages = [await self.pages.open("127.0.0.6", forwarded) for _ in range(16)]
            extra = await self.pages.open("127.0.0.6", forwarded)
            refused = await self.pages.closed(extra)
            other = await self.pages.open("127.0.0.6", {"X-Forwarded-For": "203.0.113.10"})
            first = await self.pages.line(other)
            forged = await self.pages.open("127.0.0.7", {"X-Forwarded-For": "203.0.113.11"})
            await self.pages.line(forged)
            for page in pages + [other, forged]:
                await page.close()
            return refused, first
        refused, first = self.pages.run(through())
        self.assertEqual(refused[0], 1013, "the forwarded address holds 16 pages")
        self.assertEqual(first, b"punto 1 1", "another forwarded address is served")
        self.bridge.wait_for("conectado desde 203.0.113.9\n")
        self.bridge.wait_for("conectado desde 127.0.0.7:")
        self.assertNotIn("203.0.113.11", self.bridge.out(), "X-Forwarded-For of anyone else is ignored")

    def test_a_client_cannot_forge_its_address_before_the_proxys_line(self):
        """The chain is read from the right across every field: a value the
        client wrote itself, in a field of its own before the proxy's, is
        never taken; a value that is no address is refused."""
        self.start(options=("--trusted-proxy", "127.0.0.6"))

        async def forged():
            fields = [("X-Forwarded-For", "6.6.6.6"), ("X-Forwarded-For", "198.51.100.7")]
            pages = [await self.pages.open("127.0.0.6", fields) for _ in range(16)]
            refused = await self.pages.closed(await self.pages.open("127.0.0.6", fields))
            for page in pages:
                await page.close()
            return refused
        self.assertEqual(self.pages.run(forged())[0], 1013, "the proxy's value holds its 16 pages")
        self.bridge.wait_for("conectado desde 198.51.100.7\n")
        self.assertNotIn("6.6.6.6", self.bridge.out())
        answer = raw(self.bridge.port, upgrade_request(self.bridge.port, extra=b"X-Forwarded-For: 1.2.3.4, nadie\r\n"),
                     "127.0.0.6")
        self.assertEqual(status_of(answer), 400, "a value that is no address")

    # ---- 3: DNS rebinding ----

    def test_only_the_names_it_answers_to(self):
        port = self.start()
        rebind = f"rebind.attacker.example:{port}"
        self.assertEqual(status_of(raw(port, upgrade_request(port, host=rebind))), 421, "an upgrade")
        self.assertEqual(status_of(get(port, host=rebind)), 421, "a page")
        self.assertEqual(status_of(get(port, host=f"localhost:{port}")), 200)
        self.assertEqual(status_of(get(port, host=f"[::1]:{port}")), 200)
        own = socket.gethostname()
        self.assertEqual(status_of(get(port, host=f"{own}:{port}")), 200, "the machine's own name")
        self.bridge.wait_for("Host rechazado desde 127.0.0.1: rebind.attacker.example:")
        self.assertEqual(status_of(raw(port, upgrade_request(port, origin=f"https://127.0.0.1:{port}"))), 403,
                         "an https page cannot be the plain bridge's own")

        admitting = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, self.server.port, self.board,
                              ("--host", "pizarra.example.org", "--trusted-proxy", "127.0.0.8"))
        self.processes.append(admitting)
        answer = raw(admitting.port, upgrade_request(admitting.port, host="pizarra.example.org"))
        self.assertEqual(status_of(answer), 101, "a name given with --host")
        proxied = upgrade_request(admitting.port, host="pizarra.example.org", origin="https://pizarra.example.org")
        self.assertEqual(status_of(raw(admitting.port, proxied, source="127.0.0.8")), 101, "https through the proxy")
        self.assertEqual(status_of(raw(admitting.port, proxied, source="127.0.0.9")), 403, "https from elsewhere")

    # ---- 4: no flood ----

    def test_a_flooding_page_is_closed_with_a_reason(self):
        port = self.start(options=("--figures-per-second", "20", "--figure-burst", "100", "--metrics-from", "127.0.0.1"))

        async def flood():
            page = await self.pages.open()
            await self.pages.line(page)
            try:
                for i in range(300):
                    await page.send(f"punto {i % 40} 2")
            except websockets.ConnectionClosed:
                pass
            return await self.pages.closed(page)
        self.assertEqual(self.pages.run(flood()), (1008, "demasiadas figuras por segundo"))
        self.bridge.wait_for("cerrado: demasiadas figuras por segundo")
        metrics = get(port, target="/metrics").split(b"\r\n\r\n", 1)[1].decode()
        passed = int(re.search(r"^pizarra_web_figures_in_total (\d+)$", metrics, re.M).group(1))
        self.assertGreaterEqual(passed, 100, "the burst passes")
        self.assertLess(passed, 200, "the flood does not")
        # What passed is stored, and nothing more.
        pw.wait_until(lambda: len(self.board_lines()) - 1 >= passed, f"{passed} figures on the board")
        self.assertEqual(len(self.board_lines()) - 1, passed)

    def test_bytes_count_too(self):
        self.start(options=("--bytes-per-second", "1000", "--byte-burst", "100000"))

        async def flood():
            page = await self.pages.open()
            await self.pages.line(page)
            try:
                for _ in range(5):
                    await page.send("texto 1 1 " + "x" * 40000)
            except websockets.ConnectionClosed:
                pass
            return await self.pages.closed(page)
        self.assertEqual(self.pages.run(flood())[0], 1008)
        self.assertLessEqual(len(self.board_lines()) - 1, 2)

    def test_a_removal_of_many_figures_counts_as_one(self):
        """A removal names any number of figures in one line: it is one figure
        to the flood limit, and the default byte budget takes two near the
        largest line the server keeps."""
        self.start(options=("--figures-per-second", "1", "--figure-burst", "2"))
        removal = "borrar " + " ".join(f"{k:016x}" for k in range(60000))
        self.assertLess(len(removal), 1 << 20)

        async def erase_then_flood():
            page = await self.pages.open()
            await self.pages.line(page)
            await page.send(removal)
            await page.send(removal + " n=abc.2")
            try:
                for i in range(20):
                    await page.send(f"punto {i} 2")
            except websockets.ConnectionClosed:
                pass
            return await self.pages.closed(page)
        self.assertEqual(self.pages.run(erase_then_flood()), (1008, "demasiadas figuras por segundo"))
        # A megabyte line may be read half written: wait for both whole.
        wanted = [removal, removal + " n=abc.2"]
        stored = pw.wait_until(lambda: (lambda lines: lines if lines[:2] == wanted else None)(self.board_lines()[1:]),
                               "both removals whole in the board file")
        self.assertLess(len(stored), 2 + 20, "the points past the burst refused")

    # ---- 5: bounded logs ----

    def test_refusals_are_cut_escaped_and_summarised(self):
        """2000 refused upgrades with 15 KB non-ASCII Origins from one
        address make a few short lines, not megabytes."""
        port = self.start()
        origin = "http://" + "\u00e9" * 7500
        for _ in range(2000):
            request = upgrade_request(port, origin="x").replace(b"Origin: x", b"Origin: " + origin.encode())
            self.assertEqual(status_of(raw(port, request)), 403)
        pw.wait_until(lambda: "Rechazos no mostrados: " in self.bridge.out(), "the summary", 15)
        with open(self.bridge.out_path, "rb") as f:
            console = f.read()
        self.assertLess(len(console), 20000, "a few lines a second")
        first = next(line for line in console.split(b"\n") if line.startswith(b"Origen rechazado: "))
        self.assertLessEqual(len(first), len("Origen rechazado: ") + 4 * 200 + 3, "200 bytes, escaped")
        self.assertTrue(first.endswith(b"..."), first)

    # ---- 7: HTTP as clients expect ----

    def test_http_statuses_clients_expect(self):
        port = self.start()
        host = f"127.0.0.1:{port}".encode()
        cases = [
            ("a long request line", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", 414),
            ("long headers", b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n", 431),
            ("another method", b"FOO / HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n", 405),
            ("a body", b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: 5\r\n\r\nhello", 405),
            ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", 200),
            ("garbage", b"\x16\x03\x01 hello\r\n\r\n", 400),
            ("20000 empty fields", b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n" + b"a:\r\n" * 20000 + b"\r\n", 431),
            ("101 fields", b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n" + b"a: 1\r\n" * 100 + b"\r\n", 431),
            ("99 fields", b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n" + b"a: 1\r\n" * 97 + b"\r\n",
             200),
        ]
        for name, request, status in cases:
            answer = raw(port, request)
            self.assertEqual(status_of(answer), status, f"{name}: {answer[:200]!r}")
            if status == 405:
                self.assertIn(b"\r\nAllow: GET, HEAD\r\n", answer, name)

    def test_a_frame_right_after_the_upgrade_is_kept(self):
        port = self.start(board_lines=())
        request = upgrade_request(port) + masked_frame(b"circulo 5 5 2")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(request)
            self.assertEqual(status_of(sock.recv(4096)), 101)
            pw.wait_until(lambda: self.board_lines() == ["circulo 5 5 2"], "the figure on the board")

    # ---- 9: metrics ----

    def test_metrics_only_to_the_addresses_named(self):
        port = self.start(options=("--metrics-from", "127.0.0.1"))
        self.assert_page_works()
        answer = get(port, target="/metrics")
        self.assertEqual(status_of(answer), 200, answer[:200])
        body = answer.split(b"\r\n\r\n", 1)[1].decode()
        for name in ("pizarra_web_pages 0", "pizarra_web_lines_out_total 1",
                     'pizarra_web_refusals_total{reason="host"} 0', "pizarra_web_console_lines_dropped_total 0",
                     "pizarra_web_server_connections_failed_total 0", "pizarra_web_figures_in_total 0"):
            self.assertIn(name + "\n", body)
        self.assertIn("# TYPE pizarra_web_figures_in_total counter\n", body)
        self.assertEqual(status_of(get(port, target="/metrics", source="127.0.0.2")), 404, "not to others")
        forwarded = get(port, target="/metrics", extra=b"X-Forwarded-For: 203.0.113.5\r\n")
        self.assertEqual(status_of(forwarded), 404, "nor to what a proxy not trusted forwarded from the internet")

    # ---- the command line ----

    def test_help_and_version_listen_on_nothing(self):
        for flag, needle in (("--help", "--max-pages-per-address"), ("--version", "pizarra-web ")):
            result = subprocess.run([os.environ["PIZARRA_WEB_BIN"], flag], capture_output=True, timeout=10)
            self.assertEqual(result.returncode, 0, flag)
            self.assertIn(needle, result.stdout.decode(), flag)
            self.assertNotIn("Puerto HTTP", result.stdout.decode(), flag)


if __name__ == "__main__":
    if websockets is None:
        print("skipped: python3-websockets is missing", file=sys.stderr)
        sys.exit(pw.SKIP)
    unittest.main()
