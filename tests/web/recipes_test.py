#!/usr/bin/env python3
"""The operator's recipes of docs/service.md and docs/redis.md, tried with
the engines they name: TLS for the server's raw TCP port with Debian's
stunnel4 (clients: openssl s_client and ncat --ssl), address rules and the
per-address cap with nftables in a network namespace of the test's own, and
in a booted systemd container (systemd-nspawn) on a Debian root named by
PIZARRA_CONTAINER_ROOT (made with debootstrap, see .ci/fresh-root): the
documents' command blocks run as they are written (nftables, stunnel4 and
its clients; Redis and Sentinel with passwords), the units'
IPAddressAllow=/IPAddressDeny= drop-in, the server started by
pizarra@PORT.socket and stopping when idle, and pizarra-web@PORT bridging
pizarra@PORT.

    PIZARRA_BIN=<pizarra> PIZARRA_WEB_BIN=<pizarra-web> PIZARRA_UNIT=<pizarra@.service.in> \
        PIZARRA_SOCKET_UNIT=<pizarra@.socket.in> PIZARRA_WEB_UNIT=<pizarra-web@.service.in> \
        recipes_test.py [RecipesTest.test_name]

A test whose tools are missing is skipped (exit status 77 when all are)."""

import asyncio
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pizarra_web as pw  # noqa: E402

GREETING = b"hola servidor pizarra\n"
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
CAP = 16  # the nftables recipe's connections at once per address
CAPPED = [f"127.0.1.{n}" for n in range(1, 21)]


def doc_block(document, holding):
    """The one ```sh block of docs/<document> that holds `holding`, as the document gives it."""
    with open(os.path.join(DOCS, document)) as f:
        blocks = [b for b in re.findall(r"^```sh\n(.*?)^```$", f.read(), re.S | re.M) if holding in b]
    if len(blocks) != 1:
        raise AssertionError(f"docs/{document} has {len(blocks)} command blocks holding {holding!r}")
    return blocks[0]


def packages_of(*blocks):
    """The packages that the blocks' `apt-get install -y` lines name."""
    return sorted({package for block in blocks for line in re.findall(r"^apt-get install -y (.*)$", block, re.M)
                   for package in line.split()})


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def draw(port, line, source="127.0.0.1", limit=3.0):
    """Greets the server at `port` from `source`, sends `line` and ends, then
    reads until the far end closes: the session has taken the line (a close
    while the replay comes would reset it, and the line with it). False when
    no connection is made."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=(source, 0)) as sock:
            sock.sendall(GREETING + line.encode() + b"\n")
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
            return True
    except OSError:
        return False


class RecipesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pizarra-recipes-")
        self.board = os.path.join(self.dir, "board.pz")
        with open(self.board, "w") as f:
            f.write("punto 1 1\n")
        self.processes = []

    def tearDown(self):
        for process in reversed(self.processes):
            process.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def board_lines(self):
        with open(self.board) as f:
            return f.read().splitlines()

    def test_tls_for_raw_clients_with_stunnel4(self):
        for tool in ("stunnel4", "openssl", "ncat"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is missing")
        server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
        self.processes.append(server)
        cert, key = os.path.join(self.dir, "pizarra.pem"), os.path.join(self.dir, "pizarra.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
        tls_port = pw.free_port()
        config = os.path.join(self.dir, "pizarra.conf")
        with open(config, "w") as f:
            f.write(f"foreground = yes\npid =\n\n[pizarra]\naccept = 127.0.0.1:{tls_port}\n"
                    f"connect = 127.0.0.1:{server.port}\ncert = {cert}\nkey = {key}\n")
        stunnel = pw.Process(["stunnel4", config], self.dir, "stunnel")
        self.processes.append(stunnel)
        pw.wait_until(lambda: listening(tls_port), "stunnel to listen")

        def through(argv, line):
            client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                client.stdin.write(GREETING + line.encode() + b"\n")
                client.stdin.flush()
                pw.wait_until(lambda: line in self.board_lines(), f"{line} on the board")
                return client
            finally:
                client.kill()
                client.communicate()

        through(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}", "-quiet", "-CAfile", cert,
                 "-verify_return_error", "-servername", "localhost"], "circulo 5 5 2 color=azul")
        through(["ncat", "--ssl", "--ssl-verify", "--ssl-trustfile", cert, "localhost", str(tls_port)],
                "linea 0 0 9 9")
        self.assertIn("Saludo correcto", server.out())

    def test_address_rules_with_nftables(self):
        """Where the kernel gives systemd no cgroup BPF, nftables does the same
        job: the recipe's table, with 127.0.1.0/24 for its example network,
        resets a denied address's connection, lets an allowed one draw, and
        caps each address at CAP connections at once, many addresses alike."""
        if shutil.which("nft") is None or os.geteuid() != 0:
            self.skipTest("nft and root are needed")
        block = doc_block("service.md", "table inet pizarra")
        table = re.search(r"<<'EOF'\n(.*?)^EOF$", block, re.S | re.M).group(1)
        self.assertIn(f"ct count over {CAP}", table)
        namespace = f"pizarra-recipe-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", namespace], check=True)
        try:
            # nsenter enters the network alone: `ip netns exec` also remounts
            # /, which fails where / is no mount point (a chroot).
            inside = ["nsenter", f"--net=/run/netns/{namespace}"]
            subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
            rules = os.path.join(self.dir, "pizarra.nft")
            with open(rules, "w") as f:
                f.write(table.replace("192.0.2.0/24", "127.0.1.0/24"))
            subprocess.run(inside + ["nft", "-f", rules], check=True)
            server = pw.Process(inside + [os.environ["PIZARRA_BIN"], "1025", self.board], self.dir, "server")
            self.processes.append(server)
            server.wait_for("Esperando peticion...")
            self.assertEqual(self.probe(inside, "--draw", 1025), ["127.0.0.1:drew", "127.0.0.2:refused"])
            pw.wait_until(lambda: "circulo 1 1 1 desde 127.0.0.1" in self.board_lines(), "the allowed figure")
            self.assertNotIn("circulo 1 1 1 desde 127.0.0.2", self.board_lines())
            self.assertEqual(self.probe(inside, "--cap", 1025), expected_caps())
        finally:
            subprocess.run(["ip", "netns", "delete", namespace])

    def probe(self, inside, what, port, **environment):
        """This script's probe `what` on `port`, run in the network `inside` enters."""
        probe = os.path.abspath(__file__)
        result = subprocess.run(inside + [sys.executable, probe, what, str(port)], capture_output=True, text=True,
                                timeout=120, env=dict(os.environ, **environment))
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    @contextlib.contextmanager
    def booted_container(self, prepare, packages=(), own_network=False):
        """A copy of the Debian root PIZARRA_CONTAINER_ROOT names, with this
        build's server and bridge and their units in /etc/systemd/system,
        where prepare(units) adds what the test needs, booted with
        systemd-nspawn. `packages` are installed first (the network is the
        machine's then), so that a recipe's apt-get finds them installed in a
        container with a network of its own (own_network: its loopback
        alone, whose ports and firewall are nobody else's). Yields the
        command prefix that runs a command inside; powered off at the end."""
        root = os.environ.get("PIZARRA_CONTAINER_ROOT")
        if not root or shutil.which("systemd-nspawn") is None or os.geteuid() != 0:
            self.skipTest("PIZARRA_CONTAINER_ROOT (a Debian root with systemd), systemd-nspawn and root are needed")
        copy = os.path.join(self.dir, "root")
        subprocess.run(["cp", "-a", root, copy], check=True)
        units = os.path.join(copy, "etc/systemd/system")
        machine = f"pizarra-{os.getpid()}"  # /run/systemd/nspawn keeps a directory by this name
        for binary, templates in ((os.environ["PIZARRA_BIN"], ("PIZARRA_UNIT", "PIZARRA_SOCKET_UNIT")),
                                  (os.environ.get("PIZARRA_WEB_BIN"), ("PIZARRA_WEB_UNIT",))):
            if not binary:
                continue
            program = os.path.basename(binary)
            shutil.copy(binary, os.path.join(copy, "usr/bin", program))
            for library in subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.split():
                if library.startswith("/") and not os.path.exists(copy + library):
                    shutil.copy(library, os.path.join(copy, "lib/x86_64-linux-gnu/"))
            for variable in templates:
                template = os.environ[variable]
                with open(template) as f:
                    unit = f.read().replace("@PIZARRA_EXECUTABLE@", f"/usr/bin/{program}")
                with open(os.path.join(units, os.path.basename(template).removesuffix(".in")), "w") as f:
                    f.write(unit)
        if packages:
            # No service of theirs starts here: the boot starts them.
            subprocess.run(["systemd-nspawn", "-q", "-D", copy, f"--machine={machine}", "--register=no", "--keep-unit",
                            "--pipe", "--setenv=DEBIAN_FRONTEND=noninteractive",
                            "/bin/sh", "-c", "printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d && "
                            "chmod 755 /usr/sbin/policy-rc.d && apt-get install -y -qq \"$@\" >/dev/null; "
                            "status=$?; rm /usr/sbin/policy-rc.d; exit $status", "sh", *packages],
                           check=True, stdin=subprocess.DEVNULL, timeout=900)
        prepare(units)
        # The unified cgroup hierarchy, where systemd attaches its BPF
        # programs, and no seccomp filter of nspawn's own, which refuses the
        # bpf() calls systemd makes for them.
        environment = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1", SYSTEMD_SECCOMP="0")
        boot = subprocess.Popen(["systemd-nspawn", "-D", copy, f"--machine={machine}", "-b", "--register=no", "--keep-unit",
                                 "--console=passive", "--capability=all"] + (["--private-network"] if own_network else []),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment,
                                start_new_session=True)
        init = None
        try:
            init = pw.wait_until(lambda: subprocess.run(["pgrep", "-P", str(boot.pid)], capture_output=True,
                                                        text=True).stdout.split(), "the container's systemd", 30)[0]
            yield ["nsenter", "-t", init, "-a"]
        finally:
            # The container's own systemd stops it; killing nspawn alone
            # would leave it running.
            if init is not None:
                subprocess.run(["nsenter", "-t", init, "-a", "systemctl", "poweroff"], capture_output=True)
            try:
                boot.wait(30)
            except subprocess.TimeoutExpired:
                if init is not None:
                    os.kill(int(init), signal.SIGKILL)
                os.kill(boot.pid, signal.SIGKILL)
                boot.wait()

    def test_ipaddress_rules_in_a_booted_container(self):
        port = pw.free_port()

        def prepare(units):
            os.makedirs(os.path.join(units, f"pizarra@{port}.service.d"))
            with open(os.path.join(units, f"pizarra@{port}.service.d", "access.conf"), "w") as f:
                f.write("[Service]\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1\nIPAccounting=yes\n")
            os.makedirs(os.path.join(units, "multi-user.target.wants"), exist_ok=True)
            os.symlink("/etc/systemd/system/pizarra@.service",
                       os.path.join(units, "multi-user.target.wants", f"pizarra@{port}.service"))

        with self.booted_container(prepare) as inside:
            pw.wait_until(lambda: subprocess.run(inside + ["systemctl", "is-active", f"pizarra@{port}"],
                                                 capture_output=True, text=True).stdout.strip() == "active",
                          "the unit to start", 60)
            pw.wait_until(lambda: listening(port), "the server to listen", 30)
            drew = draw(port, "circulo 1 1 1 desde 127.0.0.1")
            counted = subprocess.run(inside + ["systemctl", "show", f"pizarra@{port}", "-p", "IPIngressBytes",
                                               "--value"], capture_output=True, text=True).stdout.strip()
            if counted in ("", "[no data]"):
                self.skipTest("this kernel gives systemd no cgroup BPF: IPAddressDeny= would block nothing "
                              "(IPIngressBytes=[no data]); see the nftables recipe")
            self.assertTrue(drew, "an allowed address draws")
            self.assertFalse(draw(port, "circulo 1 1 1 desde 127.0.0.2", source="127.0.0.2"),
                             "a denied address gets no connection")
            board = subprocess.run(inside + ["cat", f"/var/lib/private/pizarra/{port}.pz"], capture_output=True,
                                   text=True).stdout
            self.assertIn("desde 127.0.0.1", board)
            self.assertNotIn("desde 127.0.0.2", board)

    def test_socket_activation_in_a_booted_container(self):
        """Many quiet boards: pizarra@PORT.socket enabled, the service runs
        only from a connection until its idle stop, and each start replays
        what the last one stored."""
        port = pw.free_port()

        def prepare(units):
            os.makedirs(os.path.join(units, f"pizarra@{port}.service.d"))
            with open(os.path.join(units, f"pizarra@{port}.service.d", "idle.conf"), "w") as f:
                f.write('[Service]\nEnvironment="PIZARRA_OPTIONS=--idle-stop 1"\n')
            os.makedirs(os.path.join(units, "sockets.target.wants"), exist_ok=True)
            os.symlink("/etc/systemd/system/pizarra@.socket",
                       os.path.join(units, "sockets.target.wants", f"pizarra@{port}.socket"))

        with self.booted_container(prepare) as inside:
            def show(unit, prop):
                return subprocess.run(inside + ["systemctl", "show", unit, "-p", prop, "--value"],
                                      capture_output=True, text=True).stdout.strip()

            service, sock = f"pizarra@{port}.service", f"pizarra@{port}.socket"
            pw.wait_until(lambda: show(sock, "SubState") == "listening", "the socket to listen", 60)
            self.assertEqual(show(service, "ActiveState"), "inactive", "a quiet board runs no process")
            figures = ["circulo 1 1 1", "circulo 2 2 2", "circulo 3 3 3"]
            for n, figure in enumerate(figures):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
                    client.sendall(GREETING)
                    replay = client.makefile("rb")
                    for before in figures[:n]:
                        self.assertEqual(replay.readline(), f"{before}\n".encode(), "the start replays the board")
                    client.sendall(f"{figure}\n".encode())
                    pw.wait_until(lambda: figure in subprocess.run(
                        inside + ["cat", f"/var/lib/private/pizarra/{port}.pz"], capture_output=True,
                        text=True).stdout, f"{figure} on the board", 30)
                    self.assertEqual(show(service, "ActiveState"), "active", "the connection started the server")
                    replay.close()
                pw.wait_until(lambda: show(service, "ActiveState") == "inactive", "the idle stop", 60)
                self.assertEqual((show(service, "Result"), show(service, "ExecMainStatus")), ("success", "0"))
                self.assertEqual(show(sock, "SubState"), "listening")
            board = subprocess.run(inside + ["cat", f"/var/lib/private/pizarra/{port}.pz"], capture_output=True,
                                   text=True).stdout
            self.assertEqual(board.splitlines(), figures)
            journal = subprocess.run(inside + ["journalctl", "-u", service, "-o", "cat"], capture_output=True,
                                     text=True).stdout
            self.assertEqual(journal.count("Parada por inactividad (1 s sin sesiones)"), len(figures), journal)
            self.assertEqual(journal.count(f"Puerto: {port}"), len(figures), journal)


    def run_inside(self, inside, script, what):
        result = subprocess.run(inside + ["/bin/bash", "-euo", "pipefail", "-c", f"cd /root\n{script}"],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(result.returncode, 0, f"{what}:\n{result.stdout}{result.stderr}")
        return result.stdout

    def test_the_service_recipes_as_written_in_a_booted_container(self):
        """docs/service.md's nftables and stunnel4 blocks, run as they are in
        a container with a network of its own; then its two TLS clients, each
        fed a greeting and a figure, and many addresses against the cap."""
        firewall = doc_block("service.md", "table inet pizarra")
        tls = doc_block("service.md", "stunnel@pizarra")
        clients = doc_block("service.md", "ncat --ssl")

        def prepare(units):
            with open(os.path.join(units, "..", "..", "hosts"), "a") as f:
                f.write("127.0.0.1 pizarra.example.org\n")

        with self.booted_container(prepare, packages_of(firewall, tls, clients) + ["ncat"], own_network=True) as inside:
            self.run_inside(inside, firewall, "the nftables recipe")
            self.run_inside(inside, tls, "the stunnel4 recipe")
            pw.wait_until(lambda: subprocess.run(inside + ["systemctl", "is-active", "stunnel@pizarra"],
                                                 capture_output=True, text=True).stdout.strip() == "active",
                          "stunnel@pizarra to run", 60)
            self.run_inside(inside, "cp /etc/ssl/certs/pizarra.pem .", "the clients' copy of the certificate")

            def board():
                return subprocess.run(inside + ["cat", "/var/lib/private/pizarra/1025.pz"], capture_output=True,
                                      text=True).stdout.splitlines()

            lines = [line for line in clients.splitlines() if line.strip()]
            self.assertEqual(len(lines), 2, clients)
            for n, line in enumerate(lines):
                figure = f"circulo {n} {n} 1 desde el cliente {n}"
                client = subprocess.Popen(inside + ["/bin/bash", "-c", f"cd /root && echo $$ >/run/client.pid && exec {line}"],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    client.stdin.write(GREETING + figure.encode() + b"\n")
                    client.stdin.flush()
                    pw.wait_until(lambda: figure in board() or client.poll() is not None, f"{figure} on the board", 30)
                    self.assertIn(figure, board(), f"{line}: {client.stderr.read1().decode() if client.poll() is not None else ''}")
                finally:
                    subprocess.run(inside + ["/bin/sh", "-c", "kill $(cat /run/client.pid)"], capture_output=True)
                    client.stdin.close()
                    client.wait(10)
            init = inside[inside.index("-t") + 1]
            in_network = ["nsenter", "-t", init, "--net"]
            self.assertEqual(self.probe(in_network, "--draw", 1025), ["127.0.0.1:drew", "127.0.0.2:refused"])
            self.assertEqual(self.probe(in_network, "--cap", 1026), expected_caps())

    def test_the_redis_recipes_as_written_in_a_booted_container(self):
        """docs/redis.md's Redis and Sentinel blocks, run as they are after
        the packages' first starts: both ask for their passwords, and still
        do once Sentinel has rewritten its file."""
        blocks = [doc_block("redis.md", "appendonly yes"),
                  doc_block("redis.md", ">/etc/pizarra/sentinel-password"),
                  doc_block("redis.md", "sentinel monitor pizarra")]
        with self.booted_container(lambda units: None, packages_of(*blocks), own_network=True) as inside:
            for unit in ("redis-server", "redis-sentinel"):
                pw.wait_until(lambda: subprocess.run(inside + ["systemctl", "is-active", unit], capture_output=True,
                                                     text=True).stdout.strip() == "active", f"{unit}'s first start", 60)
            for block, what in zip(blocks, ("the Redis recipe", "the sentinels' password", "the Sentinel recipe")):
                self.run_inside(inside, block, what)
            asks = ("for port in 6379 26379; do\n"
                    "  file=/etc/pizarra/redis-password; [ $port = 6379 ] || file=/etc/pizarra/sentinel-password\n"
                    '  echo "$port $(redis-cli -p $port ping) $(redis-cli -p $port -a "$(cat $file)" --no-auth-warning ping)"\n'
                    "done")
            expected = "6379 NOAUTH Authentication required. PONG\n26379 NOAUTH Authentication required. PONG\n"
            self.assertEqual(self.run_inside(inside, asks, "the passwords"), expected)
            self.run_inside(inside, "systemctl restart redis-sentinel", "Sentinel's restart")
            self.assertEqual(pw.wait_until(lambda: self.run_inside(inside, asks, "the passwords") == expected and expected,
                                           "Sentinel to answer again", 30), expected)
            self.assertNotIn("nopass", self.run_inside(inside, "cat /etc/redis/sentinel.conf", "sentinel.conf"))

    def test_the_bridge_of_a_port_bridges_that_ports_server_in_a_booted_container(self):
        """pizarra-web@PORT with no drop-in: the server and board of
        pizarra@PORT, the page on 8080."""
        if not os.environ.get("PIZARRA_WEB_BIN"):
            self.skipTest("PIZARRA_WEB_BIN (the bridge) is needed")
        port = 2000

        def prepare(units):
            os.makedirs(os.path.join(units, "multi-user.target.wants"), exist_ok=True)
            for unit in (f"pizarra@{port}.service", f"pizarra-web@{port}.service"):
                os.symlink(f"/etc/systemd/system/{unit.split('@')[0]}@.service",
                           os.path.join(units, "multi-user.target.wants", unit))

        with self.booted_container(prepare, own_network=True) as inside:
            def show(prop):
                return subprocess.run(inside + ["systemctl", "show", f"pizarra-web@{port}", "-p", prop, "--value"],
                                      capture_output=True, text=True).stdout.strip()

            pw.wait_until(lambda: show("ActiveState") == "active", f"pizarra-web@{port} to run", 60)
            command = subprocess.run(inside + ["cat", f"/proc/{show('ExecMainPID')}/cmdline"], capture_output=True).stdout
            self.assertEqual(command.split(b"\0")[:-1],
                             [b"/usr/bin/pizarra-web", b"8080", f"127.0.0.1:{port}".encode(),
                              f"/var/lib/pizarra/{port}.pz".encode()])
            init = inside[inside.index("-t") + 1]
            self.assertTrue(self.probe(["nsenter", "-t", init, "--net"], "--bridge", port),
                            "a figure sent to the server reaches the page")

    def test_the_nginx_recipe_as_written_in_a_booted_container(self):
        """docs/web.md's nginx block, run as it is: the page and its
        WebSocket through nginx's TLS, and a server's figure reaching it."""
        if not os.environ.get("PIZARRA_WEB_BIN"):
            self.skipTest("PIZARRA_WEB_BIN (the bridge) is needed")
        recipe = doc_block("web.md", "sites-enabled/pizarra")
        with self.booted_container(lambda units: None, packages_of(recipe), own_network=True) as inside:
            self.run_inside(inside, recipe, "the nginx recipe")
            pw.wait_until(lambda: subprocess.run(inside + ["systemctl", "is-active", "pizarra-web@1025"],
                                                 capture_output=True, text=True).stdout.strip() == "active",
                          "pizarra-web@1025 to run", 60)
            init = inside[inside.index("-t") + 1]
            certificate = os.path.join(self.dir, "root", "etc/ssl/certs/pizarra.pem")
            self.assertEqual(self.probe(["nsenter", "-t", init, "--net"], "--nginx", 1025, PIZARRA_CAFILE=certificate),
                             ["HTTP/1.1 200 OK", True, True])


def probe_draws(port):
    """Run inside the namespace: which sources get a connection."""
    return [f"{source}:{'drew' if draw(port, f'circulo 1 1 1 desde {source}', source) else 'refused'}"
            for source in ("127.0.0.1", "127.0.0.2")]


def connects(port, source):
    """A connection from `source`, or None where it is reset or refused."""
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    except OSError:
        return None


def probe_caps(port):
    """Run inside the namespace: each address of CAPPED opens CAP connections
    and holds them, then one more; how many opened, and whether the last one
    did. 127.0.0.1, uncounted, still connects after them."""
    held, results = [], []
    try:
        for source in CAPPED:
            opened = [c for c in (connects(port, source) for _ in range(CAP)) if c is not None]
            held += opened
            one_more = connects(port, source)
            results.append([source, len(opened), one_more is not None])
            if one_more is not None:
                held.append(one_more)
        local = connects(port, "127.0.0.1")
        results.append(["127.0.0.1", 1 if local else 0, False])
        if local:
            held.append(local)
    finally:
        for connection in held:
            connection.close()
    return results


def expected_caps():
    return [[source, CAP, False] for source in CAPPED] + [["127.0.0.1", 1, False]]


async def page_receives(board_port, figure, url, origin, **connect):
    """Run inside the container's network: a page at `url` sees `figure`
    once it is sent to the server on `board_port`."""
    import websockets
    async with websockets.connect(url, origin=origin, open_timeout=20, **connect) as page:
        with socket.create_connection(("127.0.0.1", board_port), timeout=20) as client:
            client.sendall(GREETING + figure.encode() + b"\n")
            seen = ""
            for _ in range(200):
                message = await asyncio.wait_for(page.recv(), 30)
                seen += message.decode() if isinstance(message, bytes) else message
                if figure in seen:
                    return True
    return False


def through_nginx(board_port):
    """Run inside the container's network: the page and its WebSocket
    through nginx on 443 as pizarra.example.org, the certificate verified
    against PIZARRA_CAFILE."""
    context = ssl.create_default_context(cafile=os.environ["PIZARRA_CAFILE"])
    with socket.create_connection(("127.0.0.1", 443), timeout=20) as raw, \
            context.wrap_socket(raw, server_hostname="pizarra.example.org") as tls:
        tls.sendall(b"GET / HTTP/1.1\r\nHost: pizarra.example.org\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := tls.recv(65536):
            answer += chunk
    status = answer.split(b"\r\n", 1)[0].decode()
    figure = asyncio.run(page_receives(board_port, "circulo 5 5 5 desde nc", "wss://pizarra.example.org/ws",
                                       "https://pizarra.example.org", host="127.0.0.1", port=443, ssl=context,
                                       server_hostname="pizarra.example.org"))
    return [status, b"<canvas" in answer, figure]


PROBES = {
    "--draw": probe_draws,
    "--cap": probe_caps,
    "--bridge": lambda port: asyncio.run(page_receives(port, "circulo 4 4 4 desde nc", "ws://127.0.0.1:8080/ws",
                                                       "http://127.0.0.1:8080")),
    "--nginx": through_nginx,
}

if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] in PROBES:
        print(json.dumps(PROBES[sys.argv[1]](int(sys.argv[2]))))
        sys.exit(0)
    unittest.main()
