#!/usr/bin/env python3
"""The page in a real browser: headless Chromium against the real bridge and
the real server, on free loopback ports with a board in a temporary
directory. Each test checks what the page shows (its drawing state and a few
canvas pixels), waiting on conditions.

    PIZARRA_BIN=<pizarra> PIZARRA_WEB_BIN=<pizarra-web> browser_test.py [BrowserTest.test_name]

Exits with 77 (skipped) when Chromium, its driver or Selenium is missing.
PIZARRA_SCREENSHOT names where the picture of the opened page goes."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pizarra_web as pw  # noqa: E402

README_EXAMPLE = ["circulo 10 10 5", "linea 0 0 20 20", "rectangulo 2 2 8 4", "punto 7 7"]
HOSTILE = "<img src=x onerror=alert(1)>"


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
        self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, self.server.port)

    def open_page(self, size=(1200, 800)):
        page = pw.Page(self.bridge.url, size)
        self.pages.append(page)
        page.wait_state("status", lambda s: s == "connected", "the page to connect")
        return page

    def raw_client(self):
        client = pw.RawClient(self.server.port)
        self.clients.append(client)
        return client

    def board_lines(self):
        with open(self.board, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def assertFigure(self, line, shape, numbers):
        """`line` is `shape` with `numbers`, each within a pixel's rounding."""
        words = line.split()
        self.assertEqual(words[0], shape, line)
        self.assertEqual(len(words), 1 + len(numbers), line)
        for got, expected in zip(words[1:], numbers):
            self.assertAlmostEqual(float(got), expected, delta=0.1, msg=line)

    # ---- the tests ----

    def test_readme_example_is_drawn_when_the_page_opens(self):
        """The README's figures (coordinates 0-20) are drawn where they
        belong as the page opens, at any window shape: the board keeps its
        shape, letterboxed; a line that is no figure is listed beside it."""
        extra = ["trazo 24 4 27 8 30 5 33 9 36 6 color=azul grosor=0.4", "texto 23 20 color=rojo tamano=2 Hola, pizarra",
                 "circulo 31 22 5 color=verde grosor=0.5", "esto no es una figura"]
        self.start(README_EXAMPLE + extra)
        page = self.open_page()
        self.assertEqual(page.state("lines"), README_EXAMPLE + extra[:3])
        self.assertEqual(page.state("listed"), ["esto no es una figura"])
        self.assertEqual(page.state("replayed"), len(README_EXAMPLE + extra))
        for size in ((1200, 800), (700, 900)):  # a wide window, then a tall one
            page.driver.set_window_size(*size)
            page.wait_state("figures", lambda n: n == 7, "the redraw")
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
            page.driver.set_window_size(1200, 800)
            page.wait_state("figures", lambda n: n == 7, "the redraw")
            pw.wait_until(lambda: page.is_inked(15, 10), "the redraw at 1200x800", 5)
            page.driver.save_screenshot(shot)

    def test_two_pages_see_each_others_figure_after_its_pause(self):
        """A line drawn with the mouse on one page and a circle drawn with a
        finger on another reach each other (after the server's 500 ms pause),
        are drawn there, and are in the board file as lines of the language."""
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

    def test_reload_draws_the_whole_board(self):
        """Figures sent without a pause are relayed only the newest at each
        pause; "Recargar toda la pizarra" reconnects and draws them all."""
        self.start()
        page = self.open_page()
        client = self.raw_client()
        burst = [f"punto {x} 15" for x in range(4, 40, 4)]
        for line in burst:
            client.send(line)
        page.wait_line(burst[-1])
        pw.wait_until(lambda: len(self.board_lines()) == len(burst), "the burst in the board file", 5)
        self.assertLess(page.state("figures"), len(burst), "the live relay skips figures of a burst")
        replays = page.state("replays")
        page.driver.find_element("id", "recargar").click()
        page.wait_state("replays", lambda n: n == replays + 1, "a new replay")
        page.wait_state("status", lambda s: s == "connected", "the end of the replay")
        self.assertEqual(page.state("lines"), burst)
        for x in range(4, 40, 4):
            self.assertTrue(page.is_inked(x, 15), f"the dot at ({x}, 15)")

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
        """The server closing before its first byte is "servidor lleno", and an
        address past its pages' share is told so: each as the page shows it."""
        import socket
        import threading
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(16)

        def refuse():
            while True:
                try:
                    conn, _ = full.accept()
                except OSError:
                    return
                conn.close()
        threading.Thread(target=refuse, daemon=True).start()
        try:
            self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, full.getsockname()[1])
            page = pw.Page(self.bridge.url)
            self.pages.append(page)
            closes = page.wait_state("closes", lambda c: len(c) >= 1, "the first close")
            self.assertEqual((closes[0]["code"], closes[0]["reason"]), (1013, "servidor lleno"), closes)
            pw.wait_until(lambda: "servidor lleno" in page.driver.find_element("id", "estado").text,
                          "the status to say so")
        finally:
            full.close()
        self.bridge.stop()
        self.start(README_EXAMPLE)
        self.bridge.stop()
        self.bridge = pw.Bridge(os.environ["PIZARRA_WEB_BIN"], self.dir, self.server.port,
                                ("--max-pages-per-address", "1"))
        self.open_page()
        second = pw.Page(self.bridge.url)
        self.pages.append(second)
        closes = second.wait_state("closes", lambda c: len(c) >= 1, "the second page's close")
        self.assertEqual(closes[0]["reason"], "demasiadas paginas desde esta direccion", closes)
        pw.wait_until(lambda: "demasiadas paginas" in second.driver.find_element("id", "estado").text,
                      "the status to say so")

    def test_server_stopped_and_started_again(self):
        """The page says the server has gone, tries again with back-off while
        it is down, and reconnects with the whole board once it is back."""
        self.start(README_EXAMPLE)
        page = self.open_page()
        port = self.server.port
        self.assertEqual(self.server.stop(signal.SIGTERM), 0)
        page.wait_state("status", lambda s: s in ("disconnected", "reconnecting"), "the page to see the stop")
        closes = page.wait_state("closes", lambda c: len(c) >= 2, "a failed attempt to reconnect", 15)
        self.assertEqual(closes[0]["code"], 1012, closes)
        self.assertIn("servidor", closes[1]["reason"], closes)
        self.assertEqual(page.state("lines"), README_EXAMPLE, "the last board stays drawn while disconnected")
        text = page.driver.find_element("id", "estado").text
        self.assertRegex(text, r"^(Desconectado|Reconectando)", text)
        replays = page.state("replays")
        self.server = pw.Server(os.environ["PIZARRA_BIN"], self.dir, self.board, port)
        page.wait_state("replays", lambda n: n > replays, "the page to reconnect", 20)
        page.wait_state("status", lambda s: s == "connected", "the replay to end")
        self.assertEqual(page.state("lines"), README_EXAMPLE)
        self.assertTrue(page.is_inked(15, 10), "the circle again")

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
        pw.wait_until(lambda: self.board_lines() == ["texto 5 5 cabe"], "the next label in the board file", 5)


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
