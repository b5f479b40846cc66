#!/usr/bin/env python3
"""The page in a real browser: headless Chromium against the real bridge and
the real server, on free loopback ports with a board in a temporary
directory. Each test checks what the page shows (its drawing state and a few
canvas pixels), waiting on conditions.

    PIZARRA_BIN=<pizarra> PIZARRA_WEB_BIN=<pizarra-web> browser_test.py [BrowserTest.test_name]

Exits with 77 (skipped) when Chromium, its driver or Selenium is missing.
PIZARRA_SCREENSHOT and PIZARRA_SCREENSHOT_PHONE name where the pictures of
the opened page, on a desktop and on a phone, go."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pizarra_web as pw  # noqa: E402

README_EXAMPLE = ["circulo 10 10 5", "linea 0 0 20 20", "rectangulo 2 2 8 4", "punto 7 7"]
README_EXTRA = ["trazo 24 4 27 8 30 5 33 9 36 6 color=azul grosor=0.4", "texto 23 20 color=rojo tamano=2 Hola, pizarra",
                "circulo 31 22 5 color=verde grosor=0.5", "esto no es una figura"]
HOSTILE = "<img src=x onerror=alert(1)>"
FIGURES = {"punto", "linea", "rectangulo", "circulo", "trazo", "texto"}
SHARED_REMOVALS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reposiciones.txt")
SHARED_FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "figuras.txt")

# The page's own board (web/page/tablero.js) fed lines as the page feeds it
# the board's: what is still on it at the end.
READ_WITH_THE_PAGES_BOARD = """
    const [boards, done] = arguments;
    const at = (name) => new URL(name, location.href).href;
    Promise.all([import(at("lenguaje.js")), import(at("tablero.js"))]).then(([lenguaje, { Tablero, TIPO }]) => {
      const encoder = new TextEncoder(), decoder = new TextDecoder();
      done(boards.map((lines) => {
        const board = new Tablero();
        for (const line of lines) {
          const bytes = encoder.encode(line), read = lenguaje.leerLinea(line);
          if (read.borrado && !read.borrado.todo) board.prepararHuellas(Infinity);
          const i = board.anadir(line, read, board.guardarTrozo(bytes), 0, bytes.length, "");
          if (read.borrado || read.reposicion) board.aplicar(i, read);
        }
        const left = [];
        for (let i = 0; i < board.n; i++) {
          const kind = board.tipo[i];
          if (!board.quitada[i] && kind !== TIPO.borrado && kind !== TIPO.reposicion) left.push(decoder.decode(board.bytesDe(i)));
        }
        return left;
      }));
    }, (error) => done(String(error)));"""

# The page's reader of the figure language (web/page/lenguaje.js) over the
# cases of tests/figuras.txt, each reading written as the board tool's test
# writes it: the cases it reads otherwise than the table says.
READ_WITH_THE_PAGES_LANGUAGE = """
    const [cases, done] = arguments;
    const SHAPES = new Set(["punto", "linea", "rectangulo", "circulo", "trazo", "texto"]);
    const number = (v) => (Object.is(v, -0) ? "-0" : String(v));
    const readingOf = (read) => {
      if (read.figura) {
        const f = read.figura;
        const head = [f.forma, ...f.numeros.map(number), "color=" + f.color, "grosor=" + number(f.grosor),
                      "tamano=" + number(f.tamano)].join(" ");
        return f.forma === "texto" ? head + " -- " + f.texto : head;
      }
      if (read.borrado) return ["borrar", ...(read.borrado.todo ? ["todo"] : []), ...read.borrado.huellas].join(" ");
      if (read.reposicion) return "reponer " + read.reposicion.huella;
      return "texto aparte";
    };
    // The table's numbers, of a shape and of grosor= and tamano=, as readingOf writes them.
    const canonical = (reading) => {
      const label = reading.indexOf(" -- ");
      const tokens = (label < 0 ? reading : reading.slice(0, label)).split(" ").filter((t) => t !== "");
      if (!SHAPES.has(tokens[0])) return reading;
      const written = tokens.map((token, i) => {
        const key = i > 0 && /^(grosor|tamano)=/.test(token) ? token.slice(0, 7) : "";
        const value = token.slice(key.length);
        return i > 0 && value !== "" && Number.isFinite(Number(value)) ? key + number(Number(value)) : token;
      });
      return written.join(" ") + (label < 0 ? "" : reading.slice(label));
    };
    import(new URL("lenguaje.js", location.href).href).then(({ leerLinea }) => {
      done(cases.filter(([line, reading]) => readingOf(leerLinea(line)) !== canonical(reading))
        .map(([line, reading, where]) => `line ${where} of the table: "${line}" reads as "${readingOf(leerLinea(line))}", ` +
                                         `not "${canonical(reading)}"`));
    }, (error) => done([String(error)]));"""


def shared_figure_cases():
    """figuras.txt: (line, reading, its line number in the table)."""
    cases = []
    with open(SHARED_FIGURES, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if line.startswith("= ") and cases and cases[-1][1] is None:
                cases[-1][1] = line[2:]
            elif line and not line.startswith("#"):
                cases.append([line, None, number])
    return cases


def fingerprint(line):
    """FNV-1a, 64 bits, of the line's UTF-8 bytes, as a removal names it."""
    h = 0xcbf29ce484222325
    for byte in line.encode("utf-8"):
        h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return f"{h:016x}"


def shared_removal_cases():
    """reposiciones.txt: (name, board lines, lines left), each {TEXT} as the
    fingerprint of TEXT, the innermost first."""
    def expanded(line):
        while "}" in line:
            close = line.index("}")
            start = line.rindex("{", 0, close)
            line = line[:start] + fingerprint(line[start + 1:close]) + line[close + 1:]
        return line

    cases = []
    with open(SHARED_REMOVALS, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("## "):
                cases.append((line[3:], [], []))
            elif line and not line.startswith("#"):
                cases[-1][2 if line.startswith("= ") else 1].append(expanded(line[2:] if line.startswith("= ") else line))
    return cases


def random_removals_board(count, seed):
    """Figures drawn again and again, removals, clears and takings back of
    earlier removals (or of anything), alike or not."""
    shuffle = random.Random(seed)
    figures = [f"punto {i % 5} {i}" for i in range(20)] + ["hola", "texto 1 1 hola"]
    lines, removals = [], []
    for i in range(count):
        kind, number = shuffle.randrange(100), "" if shuffle.randrange(3) == 0 else f" n=r.{i + 1}"
        if kind < 50 or not lines:
            line = shuffle.choice(figures)
        elif kind < 75:
            line = " ".join(["borrar"] + [fingerprint(shuffle.choice(lines)) for _ in range(1 + shuffle.randrange(3))])
            line += number
        elif kind < 79:
            line = "borrar todo" + number
        elif removals:
            named = shuffle.choice(lines) if shuffle.randrange(4) == 0 else lines[shuffle.choice(removals[-8:])]
            line = "reponer " + fingerprint(named) + number
        else:
            line = shuffle.choice(figures)
        if line.startswith("borrar"):
            removals.append(len(lines))
        lines.append(line)
    return lines


def mixed_figures(count, seed, width=40, height=30):
    """`count` figures of every shape and a few colours, spread over a box."""
    shuffle = random.Random(seed)
    colours = ["", " color=rojo", " color=azul", " color=verde"]
    lines = []
    for i in range(count):
        x, y = round(shuffle.uniform(1, width - 4), 2), round(shuffle.uniform(2, height - 2), 2)
        colour = shuffle.choice(colours)
        lines.append([f"punto {x} {y}{colour}", f"linea {x} {y} {x + 2} {y + 1.5}{colour}",
                      f"rectangulo {x} {y} 2.5 1.5{colour}", f"circulo {x} {y} 1.2{colour}",
                      f"trazo {x} {y} {x + 1} {y + 1} {x + 2} {y}{colour}", f"texto {x} {y}{colour} t{i % 100}"][i % 6])
    return lines


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pizarra-web-test-")
        self.board = os.path.join(self.dir, "board.pz")
        self.pages = []
        self.clients = []
        self.server = None
        self.bridge = None

    def tearDown(self):
        for page in self.pages:
            page.close()
        for client in self.clients:
            client.close()
        for process in (self.bridge, self.server):
            if process is not None:
                process.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, board_lines=()):
        with open(self.board, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in board_lines)
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
        self.start_bridge()

    def start_bridge(self, options=(), port=0):
        self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, self.server.port, self.board, options, port)

    def open_page(self, size=(1200, 800), **options):
        page = pw.Page(self.bridge.url, size, **options)
        self.pages.append(page)
        self.wait_connected(page)
        return page

    @staticmethod
    def wait_connected(page):
        """Waits for the page to connect. On a loaded machine a Chromium has
        now and then left a page that never began to connect (no status at
        all after 30 s): such a page is loaded once more."""
        try:
            page.wait_state("status", lambda s: s == "connected", "the page to connect", 15)
        except AssertionError:
            if page.state_if_loaded("status") is not None:
                raise
            page.driver.refresh()
            page.wait_state("status", lambda s: s == "connected", "the page to connect")

    def start_keyed(self, board_lines=()):
        """The server, and a bridge whose board has keys, its lock and bans
        kept in the test's directory: the keys, {role: key}."""
        self.keys_file = os.path.join(self.dir, "board.keys")
        keys = pw.new_keys(os.environ["PIZARRA_WEB_BIN"], self.keys_file)
        with open(self.board, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in board_lines)
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board)
        # Each Chromium keeps up to six connections open for the page's files:
        # these tests open more pages from one address than the default share.
        self.start_bridge(("--keys", self.keys_file, "--state-dir", self.dir, "--max-connections-per-address", "128"))
        return keys

    def keyed_url(self, key, port=None):
        return f"http://127.0.0.1:{port or self.bridge.port}/#k={key}"

    def open_with_key(self, key, port=None, **options):
        """A page opened with a link that carries `key` (through the relay on
        `port`, when given), once it has its board."""
        page = pw.Page(self.keyed_url(key, port), **options)
        self.pages.append(page)
        self.wait_connected(page)
        return page

    def raw_client(self):
        client = pw.RawClient(self.server.port)
        self.clients.append(client)
        return client

    def board_lines(self):
        with open(self.board, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def board_figures(self):
        """The board file's lines that are figures, in its order."""
        return [line for line in self.board_lines() if line.split(" ", 1)[0] in FIGURES]

    def wait_settled(self, page, count, what, limit=20.0):
        """Until the page holds `count` figures and nothing of its own is pending."""
        page.wait_state("figures", lambda n: n == count, what, limit)
        page.wait_state("pending", lambda n: n == 0, f"{what}, none pending", limit)
        page.wait_drawn(limit)

    def assertFigure(self, line, shape, numbers):
        """`line` is `shape` with `numbers`, each within a pixel's rounding,
        and the number its page gave it."""
        words = line.split()
        self.assertRegex(words[-1], r"^n=[a-z0-9]+\.[1-9][0-9]*$", line)
        words = words[:-1]
        self.assertEqual(words[0], shape, line)
        self.assertEqual(len(words), 1 + len(numbers), line)
        for got, expected in zip(words[1:], numbers):
            self.assertAlmostEqual(float(got), expected, delta=0.1, msg=line)

    # ---- the tests ----

    def test_readme_example_is_drawn_when_the_page_opens(self):
        """The README's figures (coordinates 0-20) are drawn where they
        belong as the page opens, at any window shape: the board keeps its
        shape, letterboxed; a line that is no figure is listed beside it."""
        extra = README_EXTRA
        self.start(README_EXAMPLE + extra)
        page = self.open_page()
        self.assertEqual(page.state("lines"), README_EXAMPLE + extra[:3])
        self.assertEqual(page.state("listed"), ["esto no es una figura"])
        self.assertEqual(page.state("replayed"), len(README_EXAMPLE + extra))
        for size in ((1200, 800), (700, 900)):  # a wide window, then a tall one
            page.driver.set_window_size(*size)
            page.wait_state("figures", lambda n: n == 7, "the redraw")
            page.wait_drawn()
            pw.wait_until(lambda: page.is_inked(15, 10), "the circle's right edge at (15, 10)", 5)
            self.assertTrue(page.is_inked(10, 10), "the line through the circle's centre")
            self.assertTrue(page.is_inked(2, 4), "the rectangle's left side")
            self.assertTrue(page.is_inked(7, 7), "the dot")
            self.assertTrue(page.is_blank(10, 7.5), "inside the circle, off the line")
            self.assertTrue(page.is_blank(35, 28), "an empty corner of the board")
            blue = page.darkest(27, 8)
            self.assertTrue(blue[2] > 150 and blue[0] < 100, f"the blue stroke, not {blue}")
        shot = os.environ.get("PIZARRA_SCREENSHOT")
        if shot:
            page.emulate(1366, 768)
            pw.wait_until(lambda: page.canvas_box()[3] > 500 and page.is_inked(15, 10), "the redraw at 1366x768", 5)
            page.driver.save_screenshot(shot)

    def test_two_pages_see_each_others_figure(self):
        """A line drawn with the mouse on one page and a circle drawn with a
        finger on another reach each other, are drawn there, come back to
        their own page from the board (drawn once, no longer pending), and
        are in the board file as lines of the language."""
        self.start()
        first, second = self.open_page(), self.open_page()
        first.choose("linea")
        first.drag([(5, 25), (35, 25)])
        second.choose("circulo")
        second.drag([(20, 12), (26, 12)], kind="touch")
        line = first.wait_state("sent", lambda s: s, "the line sent")[0]
        circle = second.wait_state("sent", lambda s: s, "the circle sent")[0]
        self.assertFigure(line, "linea", [5, 25, 35, 25])
        self.assertFigure(circle, "circulo", [20, 12, 6])
        second.wait_line(line)
        first.wait_line(circle)
        for page in (first, second):
            self.wait_settled(page, 2, "both figures")
            self.assertEqual(sorted(page.state("lines")), sorted([line, circle]), "each drawn once")
            self.assertTrue(page.is_inked(20, 25), "the line's middle")
            self.assertTrue(page.is_inked(20, 6), "the top of the circle")
            self.assertTrue(page.is_blank(20, 12), "the circle's centre")
        pw.wait_until(lambda: sorted(self.board_lines()) == sorted([line, circle]), "both in the board file", 5)

    def test_a_raw_client_figure_is_drawn_and_other_text_listed(self):
        """What a person types into nc: a figure is drawn on every page, and
        a line that is not of the language is listed as text on every page."""
        self.start()
        pages = [self.open_page(), self.open_page()]
        client = self.raw_client()
        client.send("circulo 30 15 4 color=rojo grosor=0.6")
        for page in pages:
            page.wait_line("circulo 30 15 4 color=rojo grosor=0.6")
            red = page.darkest(34, 15)
            self.assertTrue(red[0] > 150 and red[1] < 100 and red[2] < 100, f"red at the circle's edge, not {red}")
        client.send("hola a todos, ¿me veis?")
        for page in pages:
            page.wait_state("listed", lambda listed: listed == ["hola a todos, ¿me veis?"], "the line listed")
            items = page.driver.execute_script(
                "return Array.from(document.querySelectorAll('#lista li'), li => li.textContent);")
            self.assertEqual(items, ["hola a todos, ¿me veis?"])

    def test_a_burst_is_drawn_whole_live_and_after_a_reload(self):
        """Figures sent without a pause all reach the page, in the board's
        order, and a reload draws the same board."""
        self.start()
        page = self.open_page()
        client = self.raw_client()
        burst = [f"punto {x} 15" for x in range(4, 40, 4)]
        client.sock.sendall("".join(line + "\n" for line in burst).encode())
        page.wait_state("lines", lambda lines: lines == burst, "the whole burst, in order")
        replays = page.state("replays")
        page.driver.refresh()
        page.wait_state("status", lambda s: s == "connected", "the page again")
        self.assertEqual(page.state("lines"), burst)
        self.assertEqual(page.state("replayed"), len(burst))
        self.assertLessEqual(page.state("replays"), replays, "a new page, counting afresh")
        for x in range(4, 40, 4):
            pw.wait_until(lambda: page.is_inked(x, 15), f"the dot at ({x}, 15)", 5)

    def test_a_hostile_label_stays_text(self):
        """A label, or a line, that reads as markup is drawn or listed as its
        characters: no element is made of it and no script runs."""
        self.start()
        viewer, writer = self.open_page(), self.open_page()
        writer.choose("texto")
        writer.driver.find_element("id", "texto").send_keys(HOSTILE)
        writer.drag([(3, 20)])
        label = writer.wait_state("sent", lambda s: s, "the label sent")[0]
        self.assertRegex(label, r"^texto [\d.]+ [\d.]+ ")
        self.assertTrue(label.endswith(" " + HOSTILE), label)
        viewer.wait_line(label)
        self.raw_client().send(HOSTILE)
        for page in (viewer, writer):
            page.wait_state("listed", lambda listed: listed == [HOSTILE], "the raw line listed")
            page.wait_drawn()
            driver = page.driver
            self.assertEqual(driver.execute_script("return document.querySelectorAll('img, #lista *:not(li)').length"), 0)
            self.assertEqual(driver.execute_script("return document.querySelector('#lista li').textContent"), HOSTILE)
            self.assertTrue(page.is_inked(3.6, 19.5), "the label's first letter")
            from selenium.common.exceptions import NoAlertPresentException
            with self.assertRaises(NoAlertPresentException):
                driver.switch_to.alert.text

    def test_a_foreign_name_for_this_host_reaches_nothing(self):
        """DNS rebinding: a site whose name resolves to the bridge's address
        gets 421 for the page, so its script never runs and the board is
        neither read nor written."""
        self.start(README_EXAMPLE)
        url = f"http://attacker.example:{self.bridge.port}/"
        page = pw.Page(url, flags=("--host-resolver-rules=MAP attacker.example 127.0.0.1",))
        self.pages.append(page)
        pw.wait_until(lambda: "not served here" in page.driver.execute_script("return document.body.innerText"),
                      "the bridge's refusal")
        self.assertIsNone(page.driver.execute_script("return window.pizarra || null"), "no page script ran")
        self.bridge.wait_for("Host rechazado desde 127.0.0.1: attacker.example:")
        self.assertNotIn("Navegador 1 conectado", self.bridge.out())
        self.assertEqual(self.board_lines(), README_EXAMPLE)

    def test_a_full_server_and_a_full_address_are_shown(self):
        """A server that closes before its first byte takes no figure: the
        page still draws the board, says it cannot write, and keeps what is
        drawn pending. An address past its pages' share is told so."""
        with open(self.board, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in README_EXAMPLE)
        with pw.FullServer() as full:
            self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, full.port, self.board)
            page = self.open_page()
            self.assertEqual(page.state("lines"), README_EXAMPLE)
            page.wait_state("writing", lambda w: w is False, "the bridge without a session")
            pw.wait_until(lambda: "servidor no está" in page.driver.find_element("id", "estado").text,
                          "the status to say so")
            page.choose("linea")
            page.drag([(5, 25), (35, 25)])
            page.wait_state("pending", lambda n: n == 1, "the line pending")
            self.assertIn("1 pendiente", page.driver.find_element("id", "pendientes").text)
        self.bridge.stop()
        self.start(README_EXAMPLE)
        self.bridge.stop()
        self.start_bridge(("--max-pages-per-address", "1"))
        self.open_page()
        second = pw.Page(self.bridge.url)
        self.pages.append(second)
        closes = second.wait_state("closes", lambda c: len(c) >= 1, "the second page's close")
        self.assertEqual(closes[0]["reason"], "demasiadas paginas desde esta direccion", closes)
        pw.wait_until(lambda: "demasiadas paginas" in second.driver.find_element("id", "estado").text,
                      "the status to say so")

    def test_strokes_drawn_while_the_server_is_away_wait_and_are_stored_once(self):
        """The server stops while a page draws: the page says so, shows what
        is drawn meanwhile as pending (faint on the board, counted below it),
        and once the server is back every stroke is on the board once, in
        the board file's order, and no longer pending."""
        self.start()
        page = self.open_page()
        viewer = self.open_page()
        page.choose("linea")
        page.drag([(2, 2), (38, 2)])
        self.wait_settled(page, 1, "the first line")
        port = self.server.port
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)
        page.wait_state("writing", lambda w: w is False, "the page to see the server gone")
        for k in range(3):
            page.drag([(2, 6 + 6 * k), (38, 6 + 6 * k)], duration=0)
        pending = page.wait_state("pending", lambda n: n == 3, "three lines pending")
        self.assertEqual(page.driver.find_element("id", "pendientes").text, f"{pending} pendientes")
        self.assertIn("servidor no está", page.driver.find_element("id", "nota").text)
        self.assertEqual(page.state("figures"), 1, "pending lines are not board figures yet")
        page.settled()
        faint = page.driver.execute_script(
            """const p = window.pizarra.canvasPoint(20, 12);
               const d = document.getElementById('boceto').getContext('2d').getImageData(p.x - 3, p.y - 3, 7, 7).data;
               let a = 0; for (let i = 3; i < d.length; i += 4) a = Math.max(a, d[i]); return a;""")
        self.assertTrue(0 < faint < 255, f"a pending line faint on the overlay (alpha {faint})")
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board, port)
        for p in (page, viewer):
            self.wait_settled(p, 4, "every stroke on the board once the server is back", 30)
        numbers = [line.split()[-1] for line in self.board_lines()]
        self.assertEqual(len(numbers), len(set(numbers)), f"each stroke stored once: {self.board_lines()}")
        self.assertEqual(len(numbers), 4, self.board_lines())
        for p in (page, viewer):
            self.assertEqual(p.state("lines"), self.board_figures())
        self.assertEqual(page.driver.find_element("id", "pendientes").is_displayed(), False)

    def test_the_bridge_stopped_and_started_again(self):
        """The page says the bridge has gone, tries again with back-off while
        it is down, keeps what is drawn meanwhile, and once it is back draws
        the whole board and sends what waited, once."""
        self.start(README_EXAMPLE)
        page = self.open_page()
        port = self.bridge.port
        self.assertEqual(self.bridge.stop(signal.SIGTERM), 0)
        closes = page.wait_state("closes", lambda c: len(c) >= 2, "a failed attempt to reconnect", 15)
        self.assertEqual((closes[0]["code"], closes[0]["reason"]), (1001, "la pasarela se detiene"), closes)
        self.assertEqual(closes[1]["code"], 1006, closes)
        self.assertEqual(page.state("lines"), README_EXAMPLE, "the last board stays drawn while disconnected")
        text = page.driver.find_element("id", "estado").text
        self.assertRegex(text, r"^(Desconectado|Reconectando)", text)
        page.choose("rectangulo")
        page.drag([(25, 20), (35, 28)])
        page.wait_state("pending", lambda n: n == 1, "the rectangle pending")
        replays = page.state("replays")
        self.start_bridge(port=port)
        page.wait_state("replays", lambda n: n > replays, "the page to reconnect", 20)
        self.wait_settled(page, len(README_EXAMPLE) + 1, "the board and the rectangle", 20)
        self.assertEqual(page.state("lines"), self.board_figures())
        self.assertEqual(len(self.board_lines()), len(README_EXAMPLE) + 1, "the rectangle stored once")
        self.assertTrue(page.is_inked(15, 10), "the circle again")
        self.assertTrue(page.is_inked(25, 24), "the rectangle's left side")

    def test_figures_the_server_cannot_take_are_refused(self):
        """A figure over 1 MiB is refused by the page, which says why, and
        nothing of it reaches the server."""
        self.start()
        page = self.open_page()
        page.choose("texto")
        page.driver.execute_script("document.getElementById('texto').value = 'x'.repeat(1 << 20);")
        page.drag([(5, 5)])
        refused = page.wait_state("refused", lambda r: r, "the refusal")
        self.assertIn("1 MiB", refused[0])
        self.assertIn("1 MiB", page.driver.find_element("id", "nota").text)
        self.assertEqual(page.state("sent"), [])
        page.driver.execute_script("document.getElementById('texto').value = 'cabe';")
        page.drag([(5, 5)])
        number = f"n={page.state('page')}.1"  # the one the refused label did not take
        line = pw.wait_until(lambda: self.board_lines(), "the next label in the board file", 5)[0]
        self.assertFigure(line.replace(f" {number} cabe", f" {number}"), "texto", [5, 5])
        self.assertTrue(line.endswith(f" {number} cabe"), line)


    def erase(self, page, points):
        page.choose("borrador")
        page.drag(points)

    def test_erase_and_undo_reach_every_page_and_survive_a_reload(self):
        """Undo (the key and the button) and the eraser remove figures on
        every page, as lines of the board: a reload draws the board without
        them, and undo after a reload still takes back this page's own."""
        self.start()
        first, second = self.open_page(), self.open_page()
        first.choose("linea")
        first.drag([(5, 25), (35, 25)])
        first.choose("circulo")
        first.drag([(20, 12), (26, 12)])
        second.wait_state("figures", lambda n: n == 2, "both figures on the second page", 15)
        first.press_with_control("z")
        for page in (first, second):
            page.wait_state("figures", lambda n: n == 1, "the circle taken back")
            pw.wait_until(lambda: page.is_blank(20, 6), "the top of the circle blank", 5)
        self.erase(first, [(20, 24), (20, 26)])
        for page in (first, second):
            page.wait_state("figures", lambda n: n == 0, "the line erased")
            pw.wait_until(lambda: page.is_blank(20, 25), "the line's middle blank", 5)
        first.choose("rectangulo")
        first.drag([(5, 5), (15, 10)])
        second.wait_state("figures", lambda n: n == 1, "the rectangle")
        for page in (first, second):
            page.driver.refresh()
            page.wait_state("status", lambda s: s == "connected", "the page again")
            page.wait_drawn()
            self.assertEqual(len(page.state("lines")), 1, "only the rectangle after a reload")
            self.assertTrue(page.is_inked(5, 7.5), "the rectangle's left side")
        first.driver.find_element("id", "deshacer").click()
        for page in (first, second):
            page.wait_state("figures", lambda n: n == 0, "the rectangle taken back after the reload")
        removals = [line for line in self.board_lines() if line.startswith("borrar ")]
        self.assertEqual(len(removals), 3, self.board_lines())
        second.driver.find_element("id", "deshacer").click()
        self.assertIn("deshacer", second.driver.find_element("id", "nota").text, "nothing of the second page's")

    def test_any_raw_client_figure_is_erased_and_the_board_cleared(self):
        """A figure typed into nc, of each shape, is removed where the eraser
        passes over it; "Borrar todo" asks first, and removes everything."""
        cases = [("punto 5 5", (5, 5)), ("linea 10 2 18 2", (14, 2)), ("rectangulo 22 2 6 4", (22, 4)),
                 ("circulo 34 5 3", (37, 5)), ("trazo 2 12 6 16 10 12", (4, 14)),
                 ("texto 14 14 color=rojo un texto", (15, 13.5))]
        self.start([line for line, _ in cases] + ["una línea que no es figura"])
        page = self.open_page()
        viewer = self.open_page()
        for line, (x, y) in cases:
            before = page.state("figures")
            self.erase(page, [(x - 0.2, y), (x + 0.2, y)])
            page.wait_state("figures", lambda n: n == before - 1, f"'{line}' erased")
            pw.wait_until(lambda: page.is_blank(x, y), f"'{line}' no longer drawn", 5)
        viewer.wait_state("figures", lambda n: n == 0, "every figure erased on the other page")
        self.assertEqual(viewer.state("listed"), ["una línea que no es figura"])
        clear = page.driver.find_element("id", "vaciar")
        clear.click()
        page.driver.switch_to.alert.dismiss()
        page.settled()
        self.assertEqual([line for line in page.state("sent") if line.startswith("borrar todo")], [],
                         "a dismissed question sends nothing")
        self.assertEqual(page.state("listed"), ["una línea que no es figura"], "a dismissed question removes nothing")
        clear.click()
        page.driver.switch_to.alert.accept()
        for p in (page, viewer):
            p.wait_state("listed", lambda listed: listed == [], "the board cleared")
        self.assertRegex(self.board_lines()[-1], r"^borrar todo n=[a-z0-9]+\.\d+$")
        self.assertEqual(sum(line.startswith("borrar todo") for line in self.board_lines()), 1, "one clear stored")

    def test_a_clear_and_an_erase_taken_back_come_back_on_every_page(self):
        """The page's board reads removals and their takings back as the
        board tool does (the shared cases, and a random board against
        `pizarra-board compact`). An nc client clears the board and takes
        the clear back, erases two figures and takes that back: an open page
        draws them again where they were, without reading the board again,
        and a page opened after draws the board too; a page opened between a
        clear and its taking back, which never held what the clear took, is
        sent the board again."""
        self.start(README_EXAMPLE + ["una línea que no es figura"])
        page = self.open_page()
        cases = shared_removal_cases()
        board = random_removals_board(3000, seed=5)
        random_board = os.path.join(self.dir, "random.pz")
        with open(random_board, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in board)
        subprocess.run([os.environ["PIZARRA_BOARD_BIN"], "compact", random_board, random_board + ".kept"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(random_board + ".kept", encoding="utf-8") as f:
            kept = f.read().splitlines()
        read = page.driver.execute_async_script(READ_WITH_THE_PAGES_BOARD, [lines for _, lines, _ in cases] + [board])
        self.assertIsInstance(read, list, read)
        for (name, _, left), got in zip(cases, read):
            self.assertEqual(got, left, name)
        self.assertEqual(read[-1], kept, "a random board, as pizarra-board compact keeps it")
        self.assertGreater(len(kept), 5)

        nc = self.raw_client()
        nc.send("borrar todo")
        page.wait_state("figures", lambda n: n == 0, "the board cleared")
        page.wait_drawn()
        self.assertTrue(page.is_blank(15, 10), "the circle's edge blank")
        nc.send("reponer " + fingerprint("borrar todo"))
        page.wait_state("figures", lambda n: n == 4, "the clear taken back")
        page.wait_drawn()
        self.assertEqual(page.state("lines"), README_EXAMPLE, "every figure back, in the board's order")
        self.assertEqual(page.state("listed"), ["una línea que no es figura"])
        pw.wait_until(lambda: page.is_inked(15, 10), "the circle drawn again", 5)
        erase = f"borrar {fingerprint('circulo 10 10 5')} {fingerprint('punto 7 7')}"
        nc.send(erase)
        page.wait_state("figures", lambda n: n == 2, "two figures erased")
        pw.wait_until(lambda: page.is_blank(15, 10), "the circle's edge blank again", 5)
        nc.send("reponer " + fingerprint(erase))
        page.wait_state("figures", lambda n: n == 4, "the erase taken back")
        page.wait_drawn()
        self.assertEqual(page.state("lines"), README_EXAMPLE)
        self.assertEqual(page.state("progress")["lastRedraw"]["causa"], "restore")
        pw.wait_until(lambda: page.is_inked(15, 10) and page.is_inked(7, 7), "the circle and the dot drawn again", 5)
        self.assertEqual(page.state("replays"), 1, "applied as they came, the board not read again")

        after = self.open_page()
        after.wait_drawn()
        self.assertEqual(after.state("lines"), README_EXAMPLE, "a page opened after")
        self.assertTrue(after.is_inked(15, 10))
        nc.send("borrar todo")
        for p in (page, after):
            p.wait_state("figures", lambda n: n == 0, "the board cleared again")
        between = self.open_page()
        self.assertEqual(between.state("figures"), 0)
        nc.send("reponer " + fingerprint("borrar todo"))
        for p in (page, after, between):
            p.wait_state("figures", lambda n: n == 4, "the second clear taken back")
            p.wait_drawn()
            self.assertEqual(p.state("lines"), README_EXAMPLE)
            self.assertEqual(p.state("listed"), ["una línea que no es figura"])
            self.assertTrue(p.is_inked(15, 10), "the circle drawn")
        self.assertEqual(between.state("replays"), 2, "the page opened after the clear was sent the board again")

    def test_three_pages_drawing_at_once_end_with_the_board_file(self):
        """Three pages draw ten lines each, 100 ms apart, all at once, and a
        fourth watches: every page ends with every line, in the board file's
        order."""
        self.start()
        pages = [self.open_page() for _ in range(3)]
        watcher = self.open_page()
        for page in pages:
            page.choose("linea")
        start = time.monotonic()

        def hatch(k, page):
            for i in range(10):
                time.sleep(max(0, start + 0.1 * i - time.monotonic()))
                x = 2 + k * 12 + i
                page.drag([(x, 2), (x, 28)], duration=0)

        threads = [threading.Thread(target=hatch, args=(k, page)) for k, page in enumerate(pages)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        for page in pages:
            page.wait_state("sent", lambda s: len(s) == 10, "ten lines drawn")
        for page in pages + [watcher]:
            self.wait_settled(page, 30, "all thirty lines", 30)
        board = self.board_figures()
        self.assertEqual(len(board), 30, board)
        for page in pages + [watcher]:
            self.assertEqual(page.state("lines"), board, "the board file's order")

    def test_a_large_board_is_drawn_screen_first_and_a_removal_redraws_its_place(self):
        """A board of 30,000 figures: the page puts a first screen of them up
        before it has read the whole, and draws it whole; a removal redraws
        only where the removed figure was; a zoom draws from the figures the
        page holds, reading nothing again."""
        count = 30000
        board = mixed_figures(count, seed=7, width=30) + ["circulo 35 25 2 color=rojo grosor=0.5"]
        self.start(board)
        page = self.open_page(size=(1200, 800))
        progress = page.wait_state("progress", lambda p: p["whole"] is not None, "the whole board drawn", 60)
        self.assertEqual(progress["board"], count + 1)
        self.assertIsNotNone(progress["firstScreen"], progress)
        self.assertLess(progress["firstScreen"]["lines"], count + 1, f"a first screen before the whole: {progress}")
        self.assertLessEqual(progress["firstScreen"]["at"], progress["whole"])
        self.assertEqual(page.state("figures"), count + 1)
        pw.wait_until(lambda: page.is_inked(37, 25), "the red circle", 5)
        red = page.darkest(37, 25)
        self.assertTrue(red[0] > 150 and red[1] < 100, f"red at the circle's edge, not {red}")
        self.raw_client().send("borrar " + page.driver.execute_script(
            "return window.pizarra.fingerprint(arguments[0])", board[-1]))
        page.wait_state("figures", lambda n: n == count, "the circle removed")
        pw.wait_until(lambda: page.is_blank(37, 25), "the circle's place blank", 10)
        self.raw_client().send("borrar " + page.driver.execute_script(
            "return window.pizarra.fingerprint(arguments[0])", board[count // 2]))
        page.wait_state("figures", lambda n: n == count - 1, "a figure amid the others removed")
        page.wait_drawn()
        redraw = page.state("progress")["lastRedraw"]
        self.assertEqual(redraw["causa"], "removal", redraw)
        self.assertTrue(0 < redraw["figuras"] < count // 10, f"a removal redraws its place, not the board: {redraw}")
        parsed = page.state("progress")["parsed"]
        page.driver.find_element("id", "acercar").click()
        page.wait_state("zoom", lambda z: z > 1.2, "a zoom step")
        redraw = page.wait_state("progress", lambda p: p["lastRedraw"]["causa"] == "view", "the zoomed tiles")["lastRedraw"]
        self.assertEqual(page.state("progress")["parsed"], parsed, "a zoom reads nothing again")
        pw.wait_until(lambda: page.is_inked(10, 10) and page.is_blank(33, 5), "the board drawn at the new zoom", 10)
        self.assertLess(redraw["figuras"], 2 * count, redraw)

    def test_the_page_reads_the_figure_language_as_the_board_tool_does(self):
        """Every line of the table of figure lines that the board tool's
        reader runs too (tests/figuras.txt) reads on the page as the table
        says."""
        self.start()
        page = self.open_page()
        cases = shared_figure_cases()
        self.assertGreater(len(cases), 50)
        for line, reading, number in cases:
            self.assertIsNotNone(reading, f"line {number} of the table has no reading: {line}")
        self.assertEqual(page.driver.execute_async_script(READ_WITH_THE_PAGES_LANGUAGE, cases), [])

    def test_saved_images_are_the_drawing_pizarra_board_renders(self):
        """"Guardar imagen" saves the drawing alone, as SVG the same as
        `pizarra-board render` writes, and as PNG."""
        downloads = os.path.join(self.dir, "downloads")
        os.mkdir(downloads)
        board = ["circulo 10 10 5", "texto 2 28 -- color=verde <es> & \"texto\"", "borrado luego",
                 "trazo 24 4 27 8 30 5 color=azul grosor=0.4", "rectangulo 30 20 -6 -4 color=#a0b"]
        self.start(board)
        page = self.open_page(downloads=downloads)
        self.erase(page, [(15, 9.8), (15, 10.2)])
        page.wait_state("figures", lambda n: n == 3, "the circle erased")
        page.driver.find_element("id", "ajustar").click()
        page.driver.find_element("id", "acercar").click()  # the view is not the image
        for button in ("guardarSvg", "guardarPng"):
            page.driver.find_element("id", button).click()
        for name in ("pizarra.svg", "pizarra.png"):
            pw.wait_until(lambda: os.path.exists(os.path.join(downloads, name)), f"{name} saved", 10)
        rendered = os.path.join(self.dir, "render.svg")
        pw.wait_until(lambda: len(self.board_lines()) == len(board) + 1, "the removal in the board file", 5)
        subprocess.run([os.environ["PIZARRA_BOARD_BIN"], "render", self.board, rendered], check=True)
        with open(os.path.join(downloads, "pizarra.svg"), "rb") as saved, open(rendered, "rb") as expected:
            self.assertEqual(saved.read().decode(), expected.read().decode())
        with open(os.path.join(downloads, "pizarra.png"), "rb") as f:
            width, height, pixel = pw.png_pixels(f.read())
        self.assertEqual((width, height), (1600, 1200))
        self.assertEqual(pixel(5, 5), (255, 255, 255), "the board is white to its edge: no letterbox")
        blue = pixel(27 * 40, 8 * 40)
        self.assertTrue(blue[2] > 150 and blue[0] < 100, f"the blue stroke, not {blue}")
        self.assertEqual(pixel(15 * 40, 10 * 40), (255, 255, 255), "the erased circle")

    def test_pinch_zooms_and_does_not_draw(self):
        """Two fingers zoom and move the board and never draw; two fingers on
        a touchpad (the wheel) move it and its pinch (ctrl+wheel) zooms; the
        buttons zoom, "Ajustar" fits it again; Esc drops a stroke, and the
        keys choose the tools."""
        self.start(["circulo 20 15 5"])
        page = self.open_page()
        page.pinch((20, 15), 4, 12)
        zoom = page.wait_state("zoom", lambda z: z > 2, "the pinch to zoom in")
        pw.wait_until(lambda: page.is_inked(20, 10), "the circle where its board point is", 5)
        page.settled()
        self.assertEqual(page.state("sent"), [], "two fingers never draw")
        page.driver.find_element("id", "ajustar").click()
        page.wait_state("zoom", lambda z: z == 1, "the fit")
        before = page.state("view")
        page.wheel(20, 15, 0, 120)
        moved = page.wait_state("view", lambda v: v["cy"] > before["cy"] + 1, "a scroll to move the board down")
        self.assertEqual(moved["zoom"], 1, "a scroll does not zoom")
        page.wheel(20, 15, 80, 0)
        page.wait_state("view", lambda v: v["cx"] > moved["cx"] + 1, "a sideways scroll to move it sideways")
        page.wheel(20, 15, 0, -200, control=True)
        page.wait_state("zoom", lambda z: z > 1.5, "the touchpad's pinch to zoom in")
        page.press("0")
        page.wait_state("zoom", lambda z: z == 1, "the fit by its key")
        self.assertLess(zoom, 20)
        for key, tool in (("l", "linea"), ("r", "rectangulo"), ("c", "circulo"), ("x", "texto"), ("b", "borrador"),
                          ("t", "trazo")):
            page.press(key)
            pressed = page.driver.find_element("css selector", '#herramientas button[aria-pressed="true"]')
            self.assertEqual(pressed.get_attribute("data-herramienta"), tool, key)
        page.drag([(5, 5), (10, 10)], lift=False)
        page.wait_state("drawing", lambda d: d, "a stroke in progress")
        from selenium.webdriver.common.keys import Keys
        page.press(Keys.ESCAPE)
        page.wait_state("drawing", lambda d: not d, "the stroke dropped")
        page.lift()
        page.settled()
        self.assertEqual(page.state("sent"), [], "a dropped stroke is not sent")

    def phone_checks(self, page, width, height):
        """At width x height: the board's share of the screen; no control
        past the screen's width, the tools' 44 px targets; a note where the
        person looks, over the board; "Más" within the screen."""
        page.emulate(width, height, mobile=True)
        driver = page.driver
        pw.wait_until(lambda: driver.execute_script("return document.documentElement.clientWidth") == width,
                      f"the {width}x{height} screen", 5)
        page.wait_state("view", lambda v: [v["width"], v["height"]] == [round(n) for n in page.canvas_box()[2:]],
                        "the view of the canvas's new size")
        page.wait_drawn()
        corners = [page.viewport_point(x, y) for x, y in ((0, 0), (40, 30))]
        pw.wait_until(lambda: page.is_inked(15, 10), "the drawing", 10)
        share = abs(corners[1][0] - corners[0][0]) * abs(corners[1][1] - corners[0][1]) / (width * height)
        controls = """return Array.from(document.querySelectorAll('#barra button, #barra input, #barra label'))
                        .map(b => b.getBoundingClientRect()).filter(r => r.width > 0)
                        .map(r => [r.left, r.right, r.top, r.bottom, r.width, r.height]);"""
        shown = driver.execute_script(controls)
        self.assertTrue(all(r[0] >= 0 and r[1] <= width + 0.5 and r[3] <= height for r in shown),
                        f"controls past the {width}x{height} screen: {shown}")
        targets = driver.execute_script(
            """return Array.from(document.querySelectorAll('#barra > button, #herramientas button, #color'))
                 .map(b => b.getBoundingClientRect()).filter(r => r.width > 0 && (r.width < 44 || r.height < 44))
                 .length""")
        self.assertEqual(targets, 0, "touch targets of 44 px")
        page.choose("texto")
        page.drag([(20, 15)], kind="touch")
        note = driver.find_element("id", "nota")
        pw.wait_until(note.is_displayed, "the note", 5)
        self.assertIn("Escribe primero", note.text)
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];",
                                    note)
        canvas = page.canvas_box()
        self.assertTrue(canvas[0] <= box[0] and box[2] <= canvas[0] + canvas[2] and canvas[1] <= box[1]
                        and box[3] <= canvas[1] + canvas[3], f"the note {box} over the board {canvas}")
        note.click()
        page.choose("trazo")
        driver.find_element("id", "verMas").click()
        more = driver.execute_script(controls.replace("#barra button, #barra input, #barra label", "#mas button, #mas input"))
        self.assertTrue(more and all(r[0] >= 0 and r[1] <= width + 0.5 and r[3] <= height for r in more),
                        f"'Más' past the screen: {more}")
        driver.find_element("id", "verMas").click()
        return share

    def test_phone_layout_gives_the_board_the_screen(self):
        """On a phone held upright (390x844) the board turns along the
        screen's length and takes most of it; lying (844x390) it keeps the
        height; either way every control is on screen, notes are over the
        board, and the list is behind a button."""
        self.start(README_EXAMPLE + README_EXTRA)
        page = self.open_page()
        upright = self.phone_checks(page, 390, 844)
        self.assertTrue(page.state("view")["turned"], "the board along the upright screen")
        self.assertGreater(upright, 0.55, "the board's share of the upright screen")
        shot = os.environ.get("PIZARRA_SCREENSHOT_PHONE")
        if shot:
            pw.wait_until(lambda: page.is_inked(15, 10) and page.is_inked(27, 8), "the drawing for the picture", 5)
            page.driver.save_screenshot(shot)
        lying = self.phone_checks(page, 844, 390)
        self.assertFalse(page.state("view")["turned"])
        self.assertGreater(lying, 0.5, "the board's share of the lying screen")
        side = page.driver.find_element("id", "lateral")
        self.assertFalse(side.is_displayed())
        page.driver.find_element("id", "verMas").click()
        page.driver.find_element("id", "verLista").click()
        self.assertTrue(side.is_displayed())
        self.assertIn("esto no es una figura", side.text)

    def test_a_copied_tab_takes_a_name_of_its_own(self):
        """A tab opened from another one copies its session storage, and
        with it the page's name: it sees the other tab and takes a new
        name, so that the bridge takes its figures too."""
        self.start()
        page = self.open_page()
        name = page.state("page")
        driver = page.driver
        first = driver.current_window_handle
        driver.execute_script("window.open(location.href, '_blank');")
        pw.wait_until(lambda: len(driver.window_handles) == 2, "the second tab")
        driver.switch_to.window([h for h in driver.window_handles if h != first][0])
        page.wait_state("status", lambda s: s == "connected", "the copy to connect")
        copy = page.wait_state("page", lambda n: n != name, "the copy to take a name of its own")
        page.choose("linea")
        page.drag([(5, 5), (35, 5)])
        self.wait_settled(page, 1, "the copy's line on the board")
        self.assertIn(f"n={copy}.1", self.board_lines()[0])
        driver.switch_to.window(first)
        self.assertEqual(page.state("page"), name, "the first tab keeps its name")
        page.wait_state("figures", lambda n: n == 1, "the copy's line on the first tab")

    def test_who_is_here_and_the_pages_words(self):
        """Every page shows how many pages the bridge has; a page speaks the
        browser's language, the figure language stays; a label's text is
        text; the status says why the bridge is gone and counts down, and
        never moves the board."""
        self.start()
        first, second = self.open_page(), self.open_page(language="en")
        for page in (first, second):
            page.wait_state("pages", lambda n: n == 2, "two pages")
        self.assertEqual(first.driver.find_element("id", "paginas").text, "2 páginas aquí")
        self.assertEqual(second.driver.find_element("id", "paginas").text, "2 pages here")
        self.assertEqual(second.driver.find_element("id", "estado").text, "Connected")
        self.assertEqual(second.driver.find_element("id", "deshacer").text.strip("↶ "), "Undo")
        second.choose("linea")
        second.drag([(5, 5), (10, 5)])
        self.assertTrue(second.wait_state("sent", lambda s: s, "the line")[0].startswith("linea "))
        first.choose("texto")
        for label in ("color=verde es mi color", "tamano=3", "-- guiones"):
            field = first.driver.find_element("id", "texto")
            field.clear()
            field.send_keys(label)
            first.drag([(3, 20)])
            line = first.wait_state("sent", lambda s: s[-1].endswith(label), f"'{label}' sent")[-1]
            second.wait_line(line)
            self.assertEqual(second.driver.execute_script(f"return window.pizarra.parse({line!r}).texto"), label)
            self.assertEqual(second.driver.execute_script(f"return window.pizarra.parse({line!r}).color"), "#000000")
        second.close()
        self.pages.remove(second)
        first.wait_state("pages", lambda n: n == 1, "one page")
        box = first.canvas_box()
        self.bridge.stop(signal.SIGKILL)
        first.wait_state("status", lambda s: s == "disconnected", "the bridge gone")
        status = first.driver.find_element("id", "estado")
        text = status.text
        self.assertRegex(text, r"^Desconectado: [^ ]", text)
        self.assertNotIn(" :", text)
        seconds = lambda: int(status.text.rsplit(" en ", 1)[1].split()[0])
        later = seconds()
        first.driver.execute_script(
            "document.getElementById('estado').textContent = 'x'.repeat(5000);")
        self.assertEqual(first.canvas_box(), box, "a long status does not move the board")
        closes = first.wait_state("closes", lambda c: len(c) >= 3, "attempts to reconnect", 20)
        first.wait_state("status", lambda s: s == "disconnected", "waiting for the next attempt")
        pw.wait_until(lambda: " en " in status.text and seconds() >= 2, "a wait of seconds", 20)
        at = seconds()
        pw.wait_until(lambda: " en " in status.text and seconds() < at, "the countdown", 5)
        self.assertTrue(closes and later >= 0)

    # ---- a board with keys ----

    def test_each_role_has_the_tools_its_key_gives(self):
        """A link's key gives the page its role, shown where the status is in
        the page's language; the key leaves the address bar at once, and a
        reload keeps the role. A viewer has no drawing tools, and neither its
        pointer nor its keys draw; a drawer draws and erases but has no
        "Borrar todo" and no moderation; a moderator has all of it."""
        keys = self.start_keyed(README_EXAMPLE)
        cases = [  # role, language, the role's words, drawing tools, "Borrar todo", moderation
            ("ver", "es", "Solo mirar", False, False, False),
            ("ver", "en", "View only", False, False, False),
            ("dibujar", "es", "Dibujar", True, False, False),
            ("dibujar", "en", "Draw", True, False, False),
            ("moderar", "es", "Moderar", True, True, True),
            ("moderar", "en", "Moderate", True, True, True),
        ]
        pages = []
        for role, language, words, tools, clear, moderation in cases:
            case = f"{role} ({language})"
            page = self.open_with_key(keys[role], language=language)
            pages.append(page)
            page.wait_state("role", lambda r: r == role, f"the role of {case}")
            self.assertNotIn(keys[role], page.driver.current_url, case)
            self.assertEqual(page.text("rol"), words, case)
            self.assertEqual(page.state("tools"), tools, case)
            for control in ("herramientas", "deshacer", "color"):
                self.assertEqual(page.shown(control), tools, f"{case}: #{control}")
            self.assertEqual(page.shown("vaciar"), clear, case)
            for control in ("bloquear", "verModeracion"):
                self.assertEqual(page.shown(control), moderation, f"{case}: #{control}")
        viewer, drawer = pages[0], pages[2]
        viewer.drag([(5, 20), (35, 20)])
        viewer.press("l")
        viewer.press_with_control("z")
        self.assertEqual(viewer.state("sent"), [], "a viewer's pointer and keys send nothing")
        self.assertFalse(viewer.state("drawing"))
        drawer.driver.execute_script("document.getElementById('vaciar').click();")
        self.assertEqual(drawer.state("sent"), [], "a drawer's hidden clear sends nothing, asks nothing")
        drawer.choose("linea")
        drawer.drag([(5, 25), (35, 25)])
        line = drawer.wait_state("sent", lambda s: s, "the drawer's line")[0]
        self.erase(drawer, [(1.8, 5), (2.2, 5)])
        kept = [README_EXAMPLE[0], README_EXAMPLE[1], README_EXAMPLE[3], line]
        for page in pages:
            page.wait_state("lines", lambda lines: lines == kept, "the line drawn, the rectangle erased")
        self.assertEqual(self.board_figures(), README_EXAMPLE + [line], "nothing of the viewer's")
        viewer.driver.refresh()
        viewer.wait_state("status", lambda s: s == "connected", "the viewer again")
        self.assertEqual(viewer.state("role"), "ver", "a reload keeps the key")
        self.assertEqual(viewer.driver.execute_script("return location.hash"), "")
        self.assertFalse(viewer.shown("herramientas"))
        self.assertEqual(viewer.state("lines"), kept)
        self.assertEqual([p.state("closes") for p in pages], [[]] * len(pages), "no page was refused anything")

    def test_a_moderator_takes_a_clear_back_in_one_action(self):
        """A moderator's page lists the removals still in effect, newest
        first, with what each took and whose it was. One press on a clear's
        "Reponer" puts the board back as it was on every page, live, without
        reading it again, and a page that reloads draws it too; an erase is
        taken back the same way."""
        keys = self.start_keyed(README_EXAMPLE)
        moderator = self.open_with_key(keys["moderar"])
        drawer = self.open_with_key(keys["dibujar"])
        viewer = self.open_with_key(keys["ver"], language="en")
        pages = (moderator, drawer, viewer)
        self.erase(drawer, [(1.8, 5), (2.2, 5)])
        kept = [README_EXAMPLE[0], README_EXAMPLE[1], README_EXAMPLE[3]]
        for page in pages:
            page.wait_state("lines", lambda lines: lines == kept, "the rectangle erased")
        moderator.driver.find_element("id", "vaciar").click()
        moderator.driver.switch_to.alert.accept()
        for page in pages:
            page.wait_state("figures", lambda n: n == 0, "the board cleared")
            page.wait_drawn()
            self.assertTrue(page.is_blank(15, 10), "the circle gone")
        moderator.driver.find_element("id", "verModeracion").click()
        removals = moderator.state("removals")
        self.assertEqual([(r["all"], r["figures"], r["page"]) for r in removals],
                         [(True, 3, moderator.state("page")), (False, 1, drawer.state("page"))], removals)
        items = pw.wait_until(lambda: moderator.driver.find_elements("css selector", "#borrados li"), "the list shown")
        self.assertEqual(len(items), 2)
        self.assertTrue(items[0].text.startswith("Borrar todo: 3 figuras\ntuyo, a las "), items[0].text)
        self.assertTrue(items[1].text.startswith(f"Borrado: 1 figura\nde {drawer.state('page')}, a las "), items[1].text)
        replays = [page.state("replays") for page in pages]
        items[0].find_element("css selector", "button").click()
        for page in pages:
            page.wait_state("lines", lambda lines: lines == kept, "the board back as before the clear")
            page.wait_drawn()
            self.assertTrue(page.is_inked(15, 10), "the circle drawn again")
            self.assertTrue(page.is_blank(2, 5), "the rectangle still erased")
        self.assertEqual([page.state("replays") for page in pages], replays, "applied live, the board not read again")
        clear = next(line for line in self.board_lines() if line.startswith("borrar todo "))
        self.assertEqual(self.board_lines()[-1].rsplit(" ", 1)[0], "reponer " + fingerprint(clear))
        drawer.driver.refresh()
        drawer.wait_state("status", lambda s: s == "connected", "the drawer again")
        drawer.wait_drawn()
        self.assertEqual(drawer.state("lines"), kept, "a reload draws it too")
        self.assertTrue(drawer.is_inked(15, 10))
        left = moderator.wait_state("removals", lambda r: len(r) == 1, "the clear off the list")
        self.assertEqual((left[0]["all"], left[0]["figures"]), (False, 1))
        pw.wait_until(lambda: len(moderator.driver.find_elements("css selector", "#borrados li")) == 1, "one shown")
        moderator.driver.find_element("css selector", "#borrados li button").click()
        for page in pages:
            page.wait_state("lines", lambda lines: lines == README_EXAMPLE, "the erase taken back too")
        moderator.wait_state("removals", lambda r: r == [], "nothing left to take back")
        pw.wait_until(lambda: moderator.shown("sinBorrados"), "the list says so")
        self.assertEqual([page.state("closes") for page in pages], [[]] * 3)

    def test_a_lock_stops_all_but_moderators_on_every_page(self):
        """A moderator locks the board: every page says so, in its words, and
        a drawer's tools are idle and draw nothing, while the moderator still
        draws; a page opened meanwhile is locked from the start. Unlocked,
        the drawer draws again."""
        keys = self.start_keyed()
        moderator = self.open_with_key(keys["moderar"])
        drawer = self.open_with_key(keys["dibujar"])
        english = self.open_with_key(keys["dibujar"], language="en")
        viewer = self.open_with_key(keys["ver"])
        pages = (moderator, drawer, english, viewer)
        self.assertFalse(drawer.shown("bloqueo"))
        moderator.driver.find_element("id", "bloquear").click()
        for page in pages:
            page.wait_state("locked", lambda locked: locked, "the lock on every page")
            self.assertTrue(page.shown("bloqueo"))
        self.assertEqual(drawer.text("bloqueo"), "Pizarra bloqueada")
        self.assertEqual(english.text("bloqueo"), "Board locked")
        self.assertEqual(moderator.text("bloquear"), "Desbloquear")
        for page in (drawer, english):
            self.assertFalse(page.state("tools"))
            buttons = page.driver.find_elements("css selector", "#herramientas button, #deshacer")
            self.assertTrue(buttons and not any(b.is_enabled() for b in buttons), "the tools idle")
        drawer.drag([(5, 5), (35, 5)])
        self.assertEqual(drawer.state("sent"), [], "a locked drawer's pointer draws nothing")
        pw.wait_until(lambda: "no puedes dibujar" in drawer.text("nota"), "the drawer told why")
        moderator.choose("linea")
        moderator.drag([(5, 10), (35, 10)])
        line = moderator.wait_state("sent", lambda s: s, "the moderator's line")[0]
        for page in pages:
            page.wait_line(line)
        later = self.open_with_key(keys["dibujar"])
        self.assertTrue(later.state("locked"), "a page opened while locked")
        self.assertFalse(later.state("tools"))
        moderator.driver.find_element("id", "bloquear").click()
        for page in pages + (later,):
            page.wait_state("locked", lambda locked: not locked, "the board open again")
            self.assertFalse(page.shown("bloqueo"))
        drawer.choose("linea")
        drawer.drag([(5, 15), (35, 15)])
        second = drawer.wait_state("sent", lambda s: s, "the drawer's line")[0]
        for page in pages + (later,):
            page.wait_state("lines", lambda lines: lines == [line, second], "both lines")
        self.assertEqual(self.board_figures(), [line, second])
        self.assertEqual(moderator.state("orders"), ["@bloquear", "@desbloquear"])
        self.assertEqual([page.state("closes") for page in pages], [[]] * 4, "no page refused")

    def test_new_keys_close_every_page_with_the_reason_and_no_retry(self):
        """New keys (`pizarra-web --new-keys` again) close every open page:
        each says why in its words, keeps its board drawn, offers a reload
        and tries no more. Reloaded, the old key is refused alike; the new
        link opens the board."""
        keys = self.start_keyed(README_EXAMPLE)
        first = self.open_with_key(keys["dibujar"])
        second = self.open_with_key(keys["moderar"], language="en")
        fresh = pw.new_keys(os.environ["PIZARRA_WEB_BIN"], self.keys_file)
        self.assertNotEqual(fresh, keys)
        changed = [{"code": 1008, "reason": "la clave ha cambiado"}]
        for page, words in ((first, "Desconectado: las claves de la pizarra han cambiado: pide el enlace nuevo"),
                            (second, "Disconnected: the board's keys have changed: ask for the new link")):
            page.wait_state("stopped", lambda stopped: stopped, "the page stopped")
            self.assertEqual(page.state("closes"), changed)
            self.assertFalse(page.state("live"), "no socket open and no attempt to come")
            self.assertEqual(page.text("estado"), words)
            self.assertTrue(page.shown("recargar"))
            self.assertEqual(page.state("lines"), README_EXAMPLE, "the last board stays drawn")
        first.driver.find_element("id", "recargar").click()
        refused = [{"code": 1008, "reason": "la clave no es de esta pizarra"}]
        pw.wait_until(lambda: first.state_if_loaded("closes") == refused, "the old key refused after the reload")
        self.assertTrue(first.state("stopped"))
        self.assertFalse(first.state("live"))
        self.assertEqual(first.text("estado"), "Desconectado: la clave del enlace no es de esta pizarra")
        first.driver.get(self.keyed_url(fresh["dibujar"]))
        first.wait_state("status", lambda s: s == "connected", "the new link's page")
        self.assertEqual(first.state("role"), "dibujar")
        self.assertFalse(first.shown("recargar"))
        first.choose("linea")
        first.drag([(5, 25), (35, 25)])
        self.wait_settled(first, len(README_EXAMPLE) + 1, "a line with the new key")
        self.assertEqual(second.state("closes"), changed, "the stopped page tried nothing meanwhile")
        self.assertEqual(self.bridge.out().count(" conectado desde "), 4,
                         "two pages, a reload and the new link: no other attempt")

    def test_a_banned_address_is_closed_and_refused(self):
        """A moderator bans an address from the page's form: its open page is
        closed with the reason shown, its attempts after are refused, and a
        page opened from it gets no board; what is no address sends
        nothing; other addresses draw on. (A browser reaches the bridge from
        127.0.0.3 through a relay: whatever loopback address it is pointed
        at, its connections come from 127.0.0.1.)"""
        keys = self.start_keyed(README_EXAMPLE)
        relay = pw.Relay(self.bridge.port, "127.0.0.3")
        self.clients.append(relay)
        moderator = self.open_with_key(keys["moderar"])
        banned = self.open_with_key(keys["dibujar"], relay.port)
        self.bridge.wait_for(" conectado desde 127.0.0.3:")
        moderator.driver.find_element("id", "verModeracion").click()
        field = moderator.driver.find_element("id", "vetoRed")
        for wrong in ("300.1.2.3", "127.0.0.3/33", "localhost", "127.0.0.03"):
            field.clear()
            field.send_keys(wrong, "\n")
            pw.wait_until(lambda: "IPv4" in moderator.text("nota"), f"'{wrong}' refused by the page")
            moderator.driver.find_element("id", "nota").click()
        self.assertEqual(moderator.state("orders"), [], "nothing sent for what is no address")
        from selenium.webdriver.support.ui import Select
        Select(moderator.driver.find_element("id", "vetoDuracion")).select_by_value("600")
        field.clear()
        field.send_keys("127.0.0.3")
        moderator.driver.find_element("css selector", "#veto button").click()
        self.assertIn("10 minutos", moderator.driver.switch_to.alert.text)
        moderator.driver.switch_to.alert.accept()
        self.assertEqual(moderator.state("orders"), ["@vetar 127.0.0.3 600"])
        closes = banned.wait_state("closes", lambda c: len(c) >= 2, "the close and a refused attempt", 20)
        self.assertEqual(closes[0], {"code": 1008, "reason": "direccion vetada en esta pizarra"}, closes)
        self.assertEqual(closes[1]["code"], 1006, "403 at the upgrade")
        self.bridge.wait_for("pagina rechazada desde 127.0.0.3: vetada")
        self.assertTrue(banned.state("live"), "a ban is a close that is tried again")
        self.assertEqual(banned.state("closeWords")[:2], ["dirección vetada en esta pizarra", "sin respuesta de la pasarela"])
        newcomer = pw.Page(self.keyed_url(keys["dibujar"], relay.port))
        self.pages.append(newcomer)
        newcomer.wait_state("closes", lambda c: c and c[0]["code"] == 1006, "a new page refused")
        self.assertEqual((newcomer.state("replays"), newcomer.state("figures")), (0, 0), "no board for it")
        self.assertEqual(banned.state("replays"), 1, "nor again for the banned page")
        other = self.open_with_key(keys["dibujar"])
        other.choose("linea")
        other.drag([(5, 25), (35, 25)])
        self.wait_settled(other, len(README_EXAMPLE) + 1, "another address draws on")
        self.assertEqual(moderator.state("closes"), [])


def main():
    missing = pw.missing_tools()
    if missing:
        print(f"skipped: the browser tests need {', '.join(missing)} (Debian packages)")
        return pw.SKIP
    for variable in ("PIZARRA_BIN", "PIZARRA_WEB_BIN"):
        if variable not in os.environ:
            print(f"{variable} must name the binary", file=sys.stderr)
            return 2
    program = unittest.main(exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
