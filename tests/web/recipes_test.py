#!/usr/bin/env python3
"""The service recipes of docs/service.md, tried with the engines they name:
TLS for the server's raw TCP port with Debian's stunnel4 (clients: openssl
s_client and ncat --ssl), address rules with nftables in a network
namespace of the test's own, and in a booted systemd container
(systemd-nspawn) on a Debian root named by PIZARRA_CONTAINER_ROOT (made with
debootstrap, see .ci/fresh-root) the units' IPAddressAllow=/IPAddressDeny=
drop-in and the server started by pizarra@PORT.socket, stopping when idle.

    PIZARRA_BIN=<pizarra> PIZARRA_UNIT=<pizarra@.service.in> PIZARRA_SOCKET_UNIT=<pizarra@.socket.in> \
        recipes_test.py [RecipesTest.test_name]

A test whose tools are missing is skipped (exit status 77 when all are)."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pizarra_web as pw  # noqa: E402

GREETING = b"hola servidor pizarra\n"


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def draw(port, line, source="127.0.0.1", limit=3.0):
    """Greets the server at `port` from `source` and sends `line`; False when no connection is made."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=(source, 0)) as sock:
            sock.sendall(GREETING + line.encode() + b"\n")
            time.sleep(0.3)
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
        job: a connection from a denied address is reset, an allowed one draws."""
        if shutil.which("nft") is None or os.geteuid() != 0:
            self.skipTest("nft and root are needed")
        namespace = f"pizarra-recipe-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", namespace], check=True)
        try:
            # nsenter enters the network alone: `ip netns exec` also remounts
            # /, which fails where / is no mount point (a chroot).
            inside = ["nsenter", f"--net=/run/netns/{namespace}"]
            subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
            port = 7025
            rules = os.path.join(self.dir, "pizarra.nft")
            with open(rules, "w") as f:
                f.write(f"table inet pizarra_{os.getpid()} {{\n  chain input {{\n"
                        f"    type filter hook input priority 0;\n"
                        f"    tcp dport {port} ip saddr != 127.0.0.1 reject with tcp reset\n  }}\n}}\n")
            subprocess.run(inside + ["nft", "-f", rules], check=True)
            server = pw.Process(inside + [os.environ["PIZARRA_BIN"], str(port), self.board], self.dir, "server")
            self.processes.append(server)
            server.wait_for("Esperando peticion...")
            probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recipes_test.py")
            result = subprocess.run(inside + [sys.executable, probe, "--draw", str(port)], capture_output=True,
                                    text=True, timeout=30)
            self.assertEqual(result.stdout.split(), ["127.0.0.1:drew", "127.0.0.2:refused"], result.stderr)
            pw.wait_until(lambda: "circulo 1 1 1 desde 127.0.0.1" in self.board_lines(), "the allowed figure")
            self.assertNotIn("circulo 1 1 1 desde 127.0.0.2", self.board_lines())
        finally:
            subprocess.run(["ip", "netns", "delete", namespace])

    @contextlib.contextmanager
    def booted_container(self, prepare):
        """A copy of the Debian root PIZARRA_CONTAINER_ROOT names, with this
        build's server and its units in /etc/systemd/system, where
        prepare(units) adds what the test needs, booted with systemd-nspawn.
        Yields the command prefix that runs a command inside; powered off at
        the end."""
        root = os.environ.get("PIZARRA_CONTAINER_ROOT")
        if not root or shutil.which("systemd-nspawn") is None or os.geteuid() != 0:
            self.skipTest("PIZARRA_CONTAINER_ROOT (a Debian root with systemd), systemd-nspawn and root are needed")
        copy = os.path.join(self.dir, "root")
        subprocess.run(["cp", "-a", root, copy], check=True)
        shutil.copy(os.environ["PIZARRA_BIN"], os.path.join(copy, "usr/bin/pizarra"))
        for library in subprocess.run(["ldd", os.environ["PIZARRA_BIN"]], capture_output=True,
                                      text=True).stdout.split():
            if "hiredis" in library and library.startswith("/"):
                shutil.copy(library, os.path.join(copy, "lib/x86_64-linux-gnu/"))
        units = os.path.join(copy, "etc/systemd/system")
        for template, name in ((os.environ["PIZARRA_UNIT"], "pizarra@.service"),
                               (os.environ["PIZARRA_SOCKET_UNIT"], "pizarra@.socket")):
            with open(template) as f:
                unit = f.read().replace("@PIZARRA_EXECUTABLE@", "/usr/bin/pizarra")
            with open(os.path.join(units, name), "w") as f:
                f.write(unit)
        prepare(units)
        # The unified cgroup hierarchy, where systemd attaches its BPF
        # programs, and no seccomp filter of nspawn's own, which refuses the
        # bpf() calls systemd makes for them.
        environment = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1", SYSTEMD_SECCOMP="0")
        boot = subprocess.Popen(["systemd-nspawn", "-D", copy, "-b", "--register=no", "--keep-unit",
                                 "--console=passive", "--capability=all"], stdin=subprocess.DEVNULL,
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


def probe_draws(port):
    """Run inside the namespace: which sources get a connection."""
    for source in ("127.0.0.1", "127.0.0.2"):
        print(f"{source}:{'drew' if draw(port, f'circulo 1 1 1 desde {source}', source) else 'refused'}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--draw":
        probe_draws(int(sys.argv[2]))
        sys.exit(0)
    unittest.main()
