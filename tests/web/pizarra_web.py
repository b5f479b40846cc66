"""What the browser tests share: the real server and the real bridge, each
started on a free port with its console in a file, headless Chromium pages,
a raw TCP client like nc, and bounded waits on conditions.

Every process started here is stopped by its pid."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
GREETING = b"hola servidor pizarra\n"


def missing_tools():
    """What the browser tests need and this machine lacks, as Debian packages."""
    missing = []
    if not os.access(CHROMIUM, os.X_OK):
        missing.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        missing.append("chromium-driver")
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing


def wait_until(condition, what, limit=10.0):
    """Polls `condition` every 20 ms for at most `limit` seconds; its last
    value when true, an AssertionError naming `what` otherwise."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.02)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def new_keys(binary, path):
    """A board's three keys made with `pizarra-web --new-keys`, their hashes
    written to `path` (over any there before): {role: key}."""
    made = subprocess.run([binary, "--new-keys", path], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=10, check=True)
    return dict(line.split(" ", 1) for line in made.stdout.splitlines())


class FullServer:
    """A stand-in for a server whose sessions are all taken: it closes every
    connection before its first byte, as the real one does then. Closed on
    leaving a with block."""

    def __init__(self):
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._refuse, daemon=True).start()

    def _refuse(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.listener.close()


class Relay:
    """A client of another address: what connects to it on 127.0.0.1 reaches
    127.0.0.1:`port` from `source` (another loopback address), byte for
    byte both ways. A browser pointed at it is that address to the bridge.
    Closed on leaving a with block, or by close()."""

    def __init__(self, port, source):
        import threading
        self.target, self.source = port, source
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import threading
        while True:
            try:
                inner, _ = self.listener.accept()
            except OSError:
                return
            try:
                outer = socket.create_connection(("127.0.0.1", self.target), timeout=5,
                                                 source_address=(self.source, 0))
                outer.settimeout(None)
            except OSError:
                inner.close()
                continue
            with self.lock:
                self.sockets += [inner, outer]
            for source, sink in ((inner, outer), (outer, inner)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Process:
    """A program in its own session, its standard output and error in files."""

    def __init__(self, argv, directory, name):
        self.out_path = os.path.join(directory, name + ".out")
        self.err_path = os.path.join(directory, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(argv, cwd=directory, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=err, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, limit=10.0):
        wait_until(lambda: text in self.out() or self.popen.poll() is not None, f"'{text}' on the console", limit)
        if text not in self.out():
            raise AssertionError(f"exited with {self.popen.returncode} before '{text}':\n{self.out()}{self.err()}")

    def stop(self, sig=signal.SIGTERM, limit=5.0):
        """Sends `sig` and waits for the exit; kills it after `limit`. The exit status."""
        if self.popen.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.popen.wait(limit)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
        return self.popen.returncode


class Server(Process):
    """The pizarra server on `port` (a free one when None) with `board`."""

    def __init__(self, binary, directory, board, port=None):
        for _ in range(10):
            self.port = port or free_port()
            super().__init__([binary, str(self.port), board], directory, "server")
            wait_until(lambda: "Esperando peticion..." in self.out() or "Error en la ejecucion" in self.out()
                       or self.popen.poll() is not None, "the server to listen", 30)
            if "Esperando peticion..." in self.out():
                return
            self.stop(signal.SIGKILL)
            if port:
                break
        raise AssertionError("the server did not start listening:\n" + self.out())


class Bridge(Process):
    """pizarra-web on a port of the system's choice, writing to the server on
    `server_port` and following `board`, the server's own board; on `port`
    when it is not 0 (the same port again, after a stop)."""

    def __init__(self, binary, directory, server_port, board, options=(), port=0):
        super().__init__([binary, *options, str(port), f"localhost:{server_port}", board], directory, "bridge")
        self.wait_for("Esperando navegadores...")
        line = next(l for l in self.out().splitlines() if l.startswith("Puerto HTTP: "))
        self.port = int(line.split(": ")[1])
        self.url = f"http://127.0.0.1:{self.port}/"


def png_pixels(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    import struct
    import zlib
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    step = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(idat), width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * step:x * step + 3])


class RawClient:
    """A client of the server's own protocol, as a person with nc is."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(GREETING)

    def send(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\n")

    def close(self):
        self.sock.close()


class Page:
    """One headless Chromium with the page open at `url`."""

    def __init__(self, url, size=(1200, 800), language="es", downloads=None, flags=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="pizarra-chromium-")
        options = Options()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--force-device-scale-factor=1", f"--window-size={size[0]},{size[1]}",
                     f"--user-data-dir={self.profile}", f"--lang={language}", *flags):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        if not os.access("/dev/shm", os.W_OK):
            options.add_argument("--disable-dev-shm-usage")
        self.service = Service(executable_path=CHROMEDRIVER)
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_script_timeout(10)
        if downloads:
            self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        self.driver.get(url)

    def close(self):
        try:
            self.driver.quit()
        finally:
            process = getattr(self.service, "process", None)
            if process is not None and process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
            shutil.rmtree(self.profile, ignore_errors=True)

    def state(self, name):
        """A field of the page's read-only drawing state, window.pizarra."""
        return self.driver.execute_script(f"return window.pizarra.{name};")

    def state_if_loaded(self, name):
        """The same, or None while a page loading has no state yet."""
        return self.driver.execute_script(f"return window.pizarra ? window.pizarra.{name} : null;")

    def shown(self, element_id):
        return self.driver.find_element("id", element_id).is_displayed()

    def text(self, element_id):
        return self.driver.find_element("id", element_id).text

    def wait_state(self, name, test, what, limit=30.0):
        """The field's value once `test` holds for it."""
        seen = []

        def holds():
            seen[:] = [self.state(name)]
            return test(seen[0])

        try:
            wait_until(holds, f"{what} (pizarra.{name})", limit)
        except AssertionError as error:
            raise AssertionError(f"{error}, last {str(seen[:1])[:300]}") from None
        return seen[0]

    def wait_line(self, line, limit=10.0):
        self.wait_state("lines", lambda lines: line in lines, f"'{line}' drawn", limit)
        self.wait_drawn(limit)

    def wait_drawn(self, limit=10.0):
        """Until every line the page has read is drawn on its screen."""
        self.wait_state("onScreen", lambda drawn: drawn, "the board drawn on screen", limit)

    def darkest(self, x, y, around=3):
        """The darkest pixel of the board canvas near board point (x, y), as
        (r, g, b): figures are dark or coloured, the board is white."""
        return tuple(self.driver.execute_script(
            """const [x, y, d] = arguments;
               const p = window.pizarra.canvasPoint(x, y);
               const c = document.getElementById('pizarra').getContext('2d');
               const data = c.getImageData(p.x - d, p.y - d, 2 * d + 1, 2 * d + 1).data;
               let best = [255, 255, 255], sum = 765;
               for (let i = 0; i < data.length; i += 4) {
                 const s = data[i] + data[i + 1] + data[i + 2];
                 if (s < sum) { sum = s; best = [data[i], data[i + 1], data[i + 2]]; }
               }
               return best;""", x, y, around))

    def is_inked(self, x, y):
        return sum(self.darkest(x, y)) < 450

    def is_blank(self, x, y):
        return sum(self.darkest(x, y)) >= 750

    def viewport_point(self, x, y):
        """Board point (x, y) in the window's CSS pixels, for pointer input."""
        return self.driver.execute_script(
            """const p = window.pizarra.canvasPoint(arguments[0], arguments[1]);
               const r = document.getElementById('pizarra').getBoundingClientRect();
               const k = window.devicePixelRatio || 1;
               return [Math.round(r.left + p.x / k), Math.round(r.top + p.y / k)];""", x, y)

    def emulate(self, width, height, mobile=False):
        """The viewport at exactly width x height CSS pixels, one device pixel each."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def canvas_box(self):
        return self.driver.execute_script(
            "const r = document.getElementById('pizarra').getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height];")

    def wheel(self, x, y, dx, dy, control=False):
        """A wheel turned over board point (x, y) by (dx, dy) pixels, as a
        touchpad's two fingers scroll; with ctrl, as its pinch."""
        vx, vy = self.viewport_point(x, y)
        self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": "mouseWheel", "x": vx, "y": vy, "deltaX": dx, "deltaY": dy, "modifiers": 2 if control else 0})

    def settled(self):
        """Waits until the page has run what the input dispatched so far
        queued: its next frame, then a task after it. A line the input drew
        is in `sent` by then."""
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => setTimeout(done, 0));")

    def press(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(*keys).perform()

    def press_with_control(self, key):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()

    def pinch(self, centre, start, end):
        """Two fingers `start` board units apart about board point `centre`,
        moved to `end` apart, then lifted."""
        from selenium.webdriver.common.actions import interaction
        from selenium.webdriver.common.actions.action_builder import ActionBuilder

        actions = ActionBuilder(self.driver)
        fingers = [actions.add_pointer_input(interaction.POINTER_TOUCH, f"finger{i}") for i in (1, 2)]
        for finger, side in zip(fingers, (-1, 1)):
            x, y = self.viewport_point(centre[0] + side * start / 2, centre[1])
            finger.create_pointer_move(x=x, y=y)
            finger.create_pointer_down()
            x, y = self.viewport_point(centre[0] + side * end / 2, centre[1])
            finger.create_pointer_move(duration=300, x=x, y=y)
            finger.create_pointer_up(0)
        actions.perform()

    def choose(self, tool):
        self.driver.find_element("css selector", f'#herramientas button[data-herramienta="{tool}"]').click()

    def drag(self, points, kind="mouse", lift=True, duration=250):
        """Presses at the first board point, moves through the others and
        lifts (unless told not to), with a mouse, a pen or a finger."""
        from selenium.webdriver.common.actions import interaction
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        from selenium.webdriver.common.actions.pointer_input import PointerInput

        kinds = {"mouse": interaction.POINTER_MOUSE, "pen": interaction.POINTER_PEN,
                 "touch": interaction.POINTER_TOUCH}
        actions = ActionBuilder(self.driver, mouse=PointerInput(kinds[kind], kind), duration=duration)
        first, *rest = [self.viewport_point(x, y) for x, y in points]
        actions.pointer_action.move_to_location(*first).pointer_down()
        for point in rest:
            actions.pointer_action.move_to_location(*point)
        if lift:
            actions.pointer_action.pointer_up()
        actions.perform()

    def lift(self):
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        actions = ActionBuilder(self.driver)
        actions.pointer_action.pointer_up()
        actions.perform()
