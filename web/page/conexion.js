// The page's WebSocket to pizarra-web, opened again with back-off when it
// ends. Every message is handed on as it comes, without work: the bridge's
// keep-alive pings are only answered while the browser keeps reading, so
// reading never waits for the drawing. A board with owners is opened with
// the key its link carried after `#k=`, the first thing each connection
// says; the fragment never reaches a server, and the page takes it out of
// the address bar at once, so that a screenshot or a copied address does not
// pass it on.

const ESPERA_MINIMA = 500;
const ESPERA_MAXIMA = 10000;
// Closes that trying again cannot mend: the page says why and waits for a
// reload, or a new link, rather than knocking forever.
export const SIN_REINTENTO = new Set([
  "la clave ha cambiado", "la clave no es de esta pizarra", "hace falta la clave de la pizarra",
]);
const CLAVE = /^[!-~]{1,256}$/;  // one word the bridge reads after `@clave`
const GUARDADA = "pizarra-clave ";  // then the board's path: a tab may open several boards

// The key of this board: the link's, taken out of the address bar and kept
// in this tab (a reload still opens it), or the one kept before; "" when
// there is none.
export function claveDeLaPizarra() {
  const donde = GUARDADA + location.pathname;
  const fragmento = new URLSearchParams(location.hash.slice(1));
  const dada = fragmento.get("k");
  if (dada !== null) {
    fragmento.delete("k");
    const resto = fragmento.toString();
    history.replaceState(history.state, "", location.pathname + location.search + (resto ? `#${resto}` : ""));
    if (CLAVE.test(dada)) {
      try {
        sessionStorage.setItem(donde, dada);
      } catch (error) { /* a tab without storage has it until a reload */ }
      return dada;
    }
  }
  try {
    const guardada = sessionStorage.getItem(donde) || "";
    return CLAVE.test(guardada) ? guardada : "";
  } catch (error) {
    return "";
  }
}

function olvidarClaveGuardada() {
  try {
    sessionStorage.removeItem(GUARDADA + location.pathname);
  } catch (error) { /* nothing kept */ }
}

export function direccion() {
  const url = new URL("ws", location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.search = "";
  url.hash = "";
  return url.href;
}

export class Conexion {
  // alAbrir(socket), alMensaje(data, socket), alCerrar({code, reason}, hasta),
  // where `hasta` is when the next attempt comes, or 0 for none. `clave`:
  // the board's key, or "".
  constructor({ alAbrir, alMensaje, alCerrar, alIntentar, clave = "" }) {
    Object.assign(this, { alAbrir, alMensaje, alCerrar, alIntentar, clave });
    this.ws = null;
    this.numero = 0;     // which socket, counted from 1
    this.intentos = 0;
    this.reintento = null;
  }

  abierta() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // Whether a socket is open or being opened, or an attempt is to come.
  get viva() {
    return this.ws !== null || this.reintento !== null;
  }

  // The board has no keys after all: its bridge refuses a key, so the next
  // connections give none.
  olvidarClave() {
    this.clave = "";
    olvidarClaveGuardada();
  }

  conectar() {
    this.reintento = null;
    this.alIntentar(this.numero === 0);
    const socket = new WebSocket(direccion());
    socket.binaryType = "arraybuffer";
    this.ws = socket;
    const numero = ++this.numero;
    socket.onopen = () => {
      if (this.ws !== socket) return;
      if (this.clave) socket.send(`@clave ${this.clave}`);
      this.alAbrir(numero);
    };
    socket.onmessage = (evento) => {
      if (this.ws === socket) this.alMensaje(evento.data, numero);
    };
    socket.onclose = (evento) => {
      if (this.ws !== socket) return;
      this.ws = null;
      if (SIN_REINTENTO.has(evento.reason)) {
        this.alCerrar({ code: evento.code, reason: evento.reason }, 0);
        return;
      }
      const espera = Math.min(ESPERA_MAXIMA, ESPERA_MINIMA * 2 ** this.intentos) * (0.75 + Math.random() * 0.5);
      this.intentos += 1;
      this.reintento = setTimeout(() => this.conectar(), espera);
      this.alCerrar({ code: evento.code, reason: evento.reason }, Date.now() + espera);
    };
  }

  // The board came whole: the next loss starts the back-off afresh.
  bien() {
    this.intentos = 0;
  }

  mandar(linea) {
    this.ws.send(linea);
  }
}
