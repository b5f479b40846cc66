// This tab's own lines: its name on the board and the number of each line
// it draws (n=PAGINA.NUMERO), and the lines it drew that the board has not
// brought back yet. Those are shown pending until they come in the board's
// stream, kept in a bounded queue while the server is away, and sent again,
// in order, on a new connection. The bridge takes each (PAGINA, NUMERO)
// once, so a line sent again is never stored twice; for the same reason a
// copy of this tab (its session storage copied) takes a name of its own.

export const COLA_LINEAS = 1000;          // lines waiting at most
export const COLA_BYTES = 4 << 20;        // and their bytes
// Sending paced below the bridge's own flood limits (20 figures a second,
// bursts of 100; 256 KiB a second, bursts of 4 MiB), which close a page
// that passes them: a queue sent at once must not.
const FIGURAS_POR_SEGUNDO = 15, RAFAGA_DE_FIGURAS = 60;
const BYTES_POR_SEGUNDO = 200 * 1024, RAFAGA_DE_BYTES = 3 << 20;
// A line sent again on a new connection and still not back after this long
// is given up: the board took it and lost it since (removed, or replaced).
const ESPERA_DE_REENVIADA = 30000;

const LETRAS = "abcdefghijklmnopqrstuvwxyz0123456789";
const NOMBRE = /^[a-z0-9]{1,16}$/;

function nombreNuevo() {
  return Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => LETRAS[b % 36]).join("");
}

// This tab's name and the number of its next line, kept across a reload so
// that undo still finds its figures.
export class Yo {
  constructor(alRenombrar) {
    let guardado = null;
    try {
      guardado = JSON.parse(sessionStorage.getItem("pizarra") || "null");
    } catch (error) {
      guardado = null;
    }
    if (guardado && NOMBRE.test(guardado.pagina) && Number.isSafeInteger(guardado.siguiente) && guardado.siguiente > 0) {
      this.pagina = guardado.pagina;
      this.siguiente = guardado.siguiente;
    } else {
      this.pagina = nombreNuevo();
      this.siguiente = 1;
    }
    this.alRenombrar = alRenombrar;
    this.guardar();
    this.vigilarCopias();
  }

  guardar() {
    try {
      sessionStorage.setItem("pizarra", JSON.stringify({ pagina: this.pagina, siguiente: this.siguiente }));
    } catch (error) { /* a page without storage numbers afresh */ }
  }

  numerar() {
    const numero = this.siguiente;
    this.siguiente += 1;
    this.guardar();
    return numero;
  }

  // The number of a line that was not sent goes to the next one.
  devolver(numero) {
    if (numero === this.siguiente - 1) {
      this.siguiente = numero;
      this.guardar();
    }
  }

  // Tabs of this browser that share a name tell each other: the one that
  // came later (by when it was opened, then by a coin) takes a new name.
  vigilarCopias() {
    if (typeof BroadcastChannel !== "function") return;
    this.abierta = Date.now();
    this.moneda = Math.random();
    this.canal = new BroadcastChannel("pizarra-paginas");
    this.canal.onmessage = ({ data }) => {
      if (!data || data.pagina !== this.pagina) return;
      const suya = [data.abierta, data.moneda], mia = [this.abierta, this.moneda];
      const soyLaNueva = mia[0] > suya[0] || (mia[0] === suya[0] && mia[1] > suya[1]);
      if (soyLaNueva) this.renombrar();
      else this.canal.postMessage({ pagina: this.pagina, abierta: this.abierta, moneda: this.moneda });
    };
    this.canal.postMessage({ pagina: this.pagina, abierta: this.abierta, moneda: this.moneda });
  }

  renombrar() {
    this.pagina = nombreNuevo();
    this.siguiente = 1;
    this.guardar();
    this.alRenombrar();
  }
}

// The lines this tab drew that the board has not brought back.
export class Propias {
  constructor() {
    this.lineas = new Map();     // numero -> {linea, bytes, figura, enviadaPor, reenviadaEn}
    this.bytes = 0;
    this.figuras = RAFAGA_DE_FIGURAS;
    this.octetos = RAFAGA_DE_BYTES;
    this.llenadoEn = performance.now();
    this.perdidas = 0;
  }

  get cuantas() {
    return this.lineas.size;
  }

  // Whether one more line of `bytes` fits the queue.
  cabe(bytes) {
    return this.lineas.size < COLA_LINEAS && this.bytes + bytes <= COLA_BYTES;
  }

  poner(numero, linea, bytes, figura) {
    this.lineas.set(numero, { linea, bytes, figura, enviadaPor: null, reenviadaEn: 0 });
    this.bytes += bytes;
  }

  // The board brought line `numero` back: it is a board figure now.
  llegada(numero) {
    const propia = this.lineas.get(numero);
    if (!propia) return null;
    this.lineas.delete(numero);
    this.bytes -= propia.bytes;
    return propia;
  }

  // Sends, in order, what connection `socket` has not been given yet: every
  // line never sent, and those sent on an earlier connection. `mandar`
  // sends one line; the wait, in ms, before the pace lets more go, or 0.
  enviar(socket, mandar) {
    this.rellenar();
    for (const propia of this.lineas.values()) {
      if (propia.enviadaPor === socket) continue;
      if (this.figuras < 1 || this.octetos < propia.bytes) {
        const falta = Math.max((1 - this.figuras) / FIGURAS_POR_SEGUNDO, (propia.bytes - this.octetos) / BYTES_POR_SEGUNDO);
        return Math.max(50, Math.ceil(falta * 1000));
      }
      this.figuras -= 1;
      this.octetos -= propia.bytes;
      if (propia.enviadaPor !== null) propia.reenviadaEn = performance.now();
      propia.enviadaPor = socket;
      mandar(propia.linea);
    }
    return 0;
  }

  rellenar() {
    const ahora = performance.now();
    const segundos = (ahora - this.llenadoEn) / 1000;
    this.llenadoEn = ahora;
    this.figuras = Math.min(RAFAGA_DE_FIGURAS, this.figuras + segundos * FIGURAS_POR_SEGUNDO);
    this.octetos = Math.min(RAFAGA_DE_BYTES, this.octetos + segundos * BYTES_POR_SEGUNDO);
  }

  // Lines sent again long ago and still not back are given up; how many.
  caducar() {
    const limite = performance.now() - ESPERA_DE_REENVIADA;
    let cuantas = 0;
    for (const [numero, propia] of this.lineas) {
      if (propia.reenviadaEn && propia.reenviadaEn < limite) {
        this.llegada(numero);
        cuantas += 1;
      }
    }
    this.perdidas += cuantas;
    return cuantas;
  }

  // The name changed: nothing of the old name is this tab's any more.
  olvidar() {
    this.lineas.clear();
    this.bytes = 0;
  }
}
