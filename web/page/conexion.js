// The page's WebSocket to pizarra-web, opened again with back-off when it
// ends. Every message is handed on as it comes, without work: the bridge's
// keep-alive pings are only answered while the browser keeps reading, so
// reading never waits for the drawing.

const ESPERA_MINIMA = 500;
const ESPERA_MAXIMA = 10000;

export function direccion() {
  const url = new URL("ws", location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.search = "";
  url.hash = "";
  return url.href;
}

export class Conexion {
  // alAbrir(socket), alMensaje(data, socket), alCerrar({code, reason}, hasta).
  constructor({ alAbrir, alMensaje, alCerrar, alIntentar }) {
    Object.assign(this, { alAbrir, alMensaje, alCerrar, alIntentar });
    this.ws = null;
    this.numero = 0;     // which socket, counted from 1
    this.intentos = 0;
    this.reintento = null;
  }

  abierta() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  conectar() {
    this.reintento = null;
    this.alIntentar(this.numero === 0);
    const socket = new WebSocket(direccion());
    socket.binaryType = "arraybuffer";
    this.ws = socket;
    const numero = ++this.numero;
    socket.onopen = () => {
      if (this.ws === socket) this.alAbrir(numero);
    };
    socket.onmessage = (evento) => {
      if (this.ws === socket) this.alMensaje(evento.data, numero);
    };
    socket.onclose = (evento) => {
      if (this.ws !== socket) return;
      this.ws = null;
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
