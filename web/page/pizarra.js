// The board in the browser: reads the board pizarra-web follows, draws it,
// and sends what its user draws. The board comes as messages of many lines
// (`pizarra` begins one, `al dia` says it is all here, what follows is
// live); they are read in slices of a few milliseconds, so that the page
// never freezes however large the board, and drawn by the painters, what is
// on screen first. Figure text is data: it reaches the page only through
// canvas fillText, textContent and escaped SVG text, never as markup.

import { ANCHO, ALTO, leerLinea, huellaDe, SVG_CABECERA, SVG_PIE, elementoSvg } from "./lenguaje.js";
import { Tablero, TIPO } from "./tablero.js";
import { Vista } from "./vista.js";
import { Mosaico } from "./mosaico.js";
import { trazar } from "./dibujo.js";
import { T, idioma, traducirPagina } from "./textos.js";
import { Conexion } from "./conexion.js";
import { Yo, Propias } from "./propias.js";
import { Herramientas } from "./herramientas.js";

const FIGURA_MAXIMA = 1 << 20;  // the server's cap on a line, in bytes
const LISTA_MAXIMA = 500;       // lines shown in the list; all are kept
const CABEZA_VISIBLE = 200;     // characters shown of a cut line
const PORCION = 8;              // ms of reading the board at once
const PNG_ESCALA = 40;          // pixels per board unit of the saved image

traducirPagina(document);

const lienzo = document.getElementById("pizarra");
const bocetoLienzo = document.getElementById("boceto");
const ctxBoceto = bocetoLienzo.getContext("2d");
const tablero = new Tablero();
const vista = new Vista();
const mosaico = new Mosaico(lienzo, tablero, vista);
const propias = new Propias();
const decodificador = new TextDecoder("utf-8", { ignoreBOM: true }); // invalid bytes become U+FFFD
const codificador = new TextEncoder();

const estado = {
  status: "disconnected",   // connecting, replaying, connected, disconnected, reconnecting
  writing: true,            // the bridge can write to the server
  alDia: false,             // this connection's board is all here
  listed: [],               // lines that are not figures, and cut lines, still there
  sent: [],                 // lines this page drew, in order
  replayed: 0,              // lines from `pizarra` to `al dia`
  replays: 0,               // boards begun
  closes: [],               // {code, reason} of each WebSocket close
  refused: [],              // why figures of this page were not sent
  pages: null,              // pages on this bridge, as it last said
  opened: null,             // when this connection opened, in ms of the page's clock
  alDiaAt: null,
};
const recientes = [];       // own lines back from the board, until the tiles show them

const yo = new Yo(() => {
  propias.olvidar();
  tablero.propias = [];
  nota(T.otraPestana);
  mostrarPendientes();
});

// ---- what the page shows ----

const el = (id) => document.getElementById(id);
const elEstado = el("estado"), elCuenta = el("cuenta"), elPaginas = el("paginas"), elPendientes = el("pendientes");
const elLista = el("lista"), elCuentaLista = el("cuentaLista"), elNota = el("nota");
const CLAVES = {
  connecting: "conectando", replaying: "reproduciendo", connected: "conectado",
  disconnected: "desconectado", reconnecting: "reconectando",
};

let cuentaAtras = null;
function ponerEstado(nuevo, motivo = "", hasta = 0) {
  estado.status = nuevo;
  clearInterval(cuentaAtras);
  const sinEscritura = !estado.writing && (nuevo === "connected" || nuevo === "replaying");
  elEstado.dataset.estado = sinEscritura ? "sinescritura" : CLAVES[nuevo];
  const mostrar = () => {
    const razon = motivo || (sinEscritura ? T.sinEscritura : "");
    const partes = [T[nuevo] + (razon ? `: ${razon}` : "")];
    if (hasta) partes.push(T.reintento(Math.max(0, Math.ceil((hasta - Date.now()) / 1000))));
    elEstado.textContent = partes.join(". ");
    elEstado.title = elEstado.textContent;
  };
  mostrar();
  if (hasta) cuentaAtras = setInterval(mostrar, 250);
}

function contar() {
  const replay = estado.status === "replaying" ? ` (${T.repeticion(estado.replayed)})` : "";
  elCuenta.textContent = T.figuras(tablero.figuras) + replay;
}

function mostrarPendientes() {
  elPendientes.hidden = propias.cuantas === 0;
  elPendientes.textContent = T.pendientes(propias.cuantas);
}

function nota(texto) {
  elNota.textContent = texto;
  elNota.hidden = texto === "";
}
elNota.addEventListener("click", () => nota(""));

function textoListado(i) {
  const texto = tablero.textos.get(i);
  return tablero.tipo[i] === TIPO.cortada ? `${T.cortada} ${texto.slice(0, CABEZA_VISIBLE)}…` : texto;
}

function listar(i) {
  estado.listed.push(textoListado(i));
  const li = document.createElement("li");
  li.textContent = textoListado(i);
  if (tablero.tipo[i] === TIPO.cortada) li.className = "cortada";
  elLista.appendChild(li);
  while (elLista.childElementCount > LISTA_MAXIMA) elLista.firstElementChild.remove();
  elCuentaLista.textContent = `(${estado.listed.length})`;
}

function relistar() {
  estado.listed = [];
  elLista.replaceChildren();
  elCuentaLista.textContent = "";
  for (const i of tablero.textos.keys()) {
    const t = tablero.tipo[i];
    if ((t === TIPO.texto || t === TIPO.cortada) && !tablero.quitada[i]) listar(i);
  }
}

// ---- the overlay: the stroke being drawn, own lines not on the board yet ----

function dibujarBoceto() {
  ctxBoceto.setTransform(1, 0, 0, 1, 0, 0);
  ctxBoceto.clearRect(0, 0, bocetoLienzo.width, bocetoLienzo.height);
  const m = vista.matriz(), s = vista.escala;
  for (const propia of propias.lineas.values()) {
    if (propia.figura) trazar(ctxBoceto, propia.figura, m, s, { tenue: true });
    for (const f of propia.quita || []) trazar(ctxBoceto, f, m, s, { resalte: "rgba(255, 255, 255, 0.75)" });
  }
  for (let k = recientes.length - 1; k >= 0; k--) {
    const [i, f] = recientes[k];
    if (tablero.quitada[i] || mosaico.pintada(i)) recientes.splice(k, 1);
    else trazar(ctxBoceto, f, m, s);
  }
  const curso = herramientas.enCurso;
  if (curso && curso.forma === "borrador") {
    for (const f of curso.tocadas.values()) trazar(ctxBoceto, f, m, s, { resalte: "rgba(255, 160, 0, 0.6)" });
  } else {
    const f = herramientas.boceto();
    if (f) trazar(ctxBoceto, f, m, s);
  }
}
mosaico.alCambiar = () => {
  if (recientes.length) dibujarBoceto();
};

// ---- the view ----

function medir() {
  const ppp = window.devicePixelRatio || 1;
  const ancho = Math.max(1, Math.round(lienzo.clientWidth * ppp));
  const alto = Math.max(1, Math.round(lienzo.clientHeight * ppp));
  vista.medir(ancho, alto, lienzo.clientWidth);
  if (bocetoLienzo.width !== ancho) bocetoLienzo.width = ancho;
  if (bocetoLienzo.height !== alto) bocetoLienzo.height = alto;
  mosaico.mover(ancho, alto);
  dibujarBoceto();
}
new ResizeObserver(medir).observe(lienzo);

function mover() {
  mosaico.mover(lienzo.width, lienzo.height);
  dibujarBoceto();
}

// ---- reading the board ----

const llegadas = [];       // messages not read yet, in order
let primeraLlegada = 0;
let enLectura = null;      // {bytes, texto, pb, ps, trozo, cortada}: the message being read
let siguienteCortada = false;
let lecturaProgramada = false;
const pulso = new MessageChannel();  // a task right away, where setTimeout would wait 4 ms
pulso.port1.onmessage = leer;

function programarLectura() {
  if (lecturaProgramada) return;
  lecturaProgramada = true;
  pulso.port2.postMessage(0);
}

function leer() {
  lecturaProgramada = false;
  const hasta = performance.now() + PORCION;
  while (enLectura || primeraLlegada < llegadas.length) {
    if (!enLectura) {
      const data = llegadas[primeraLlegada];
      llegadas[primeraLlegada++] = undefined;
      if (typeof data === "string") avisoDelPuente(data);
      else empezarMensaje(data);
      continue;
    }
    if (!leerMensaje(hasta) || performance.now() > hasta) break;
  }
  if (primeraLlegada === llegadas.length) {
    llegadas.length = 0;
    primeraLlegada = 0;
  }
  if (enLectura || primeraLlegada < llegadas.length) programarLectura();
  contar();
}

function empezarMensaje(data) {
  const bytes = new Uint8Array(data);
  enLectura = { bytes, texto: decodificador.decode(bytes), pb: 0, ps: 0, trozo: tablero.guardarTrozo(bytes),
    cortada: siguienteCortada };
  siguienteCortada = false;
}

// The lines of the message being read, until the slice is over; false then.
function leerMensaje(hasta) {
  const L = enLectura;
  let vueltas = 0;
  while (L.pb < L.bytes.length) {
    let fb = L.bytes.indexOf(10, L.pb);
    if (fb < 0) fb = L.bytes.length;
    let fs = L.texto.indexOf("\n", L.ps);
    if (fs < 0) fs = L.texto.length;
    if (tablero.trozos[L.trozo] !== L.bytes) L.trozo = tablero.guardarTrozo(L.bytes);  // the board was cleared
    if (!recibir(L.texto.slice(L.ps, fs), L.trozo, L.pb, fb - L.pb, L.cortada)) return false;
    L.pb = fb + 1;
    L.ps = fs + 1;
    if ((++vueltas & 63) === 0 && performance.now() > hasta) return false;
  }
  enLectura = null;
  return true;
}

// One line of the board, at its end: drawn, listed, or a removal applied.
// False when it must wait: a removal waits for the fingerprints.
function recibir(linea, trozo, desde, largo, cortada) {
  const leida = cortada ? null : leerLinea(linea);
  if (leida && leida.borrado && !leida.borrado.todo && !tablero.prepararHuellas(PORCION / 2)) return false;
  const i = tablero.anadir(linea, leida, trozo, desde, largo, yo.pagina);
  if (estado.status === "replaying") estado.replayed += 1;
  if (leida && leida.n && leida.n.pagina === yo.pagina) volvioPropia(leida.n.numero, i, leida.figura);
  if (!leida || (!leida.figura && !leida.borrado)) listar(i);
  else if (leida.figura) mosaico.anadida(i);
  else aplicar(leida.borrado);
  return true;
}

// A removal takes, for each fingerprint, the newest earlier line with it
// still there; `todo` every earlier line.
function aplicar(borrado) {
  mosaico.empezarRedibujo("removal");
  if (borrado.todo) {
    tablero.vaciar();
    mosaico.vaciar();
    recientes.length = 0;
    relistar();
    return;
  }
  let deLaLista = false;
  for (const h of borrado.huellas) {
    const i = tablero.buscar(h);
    if (i < 0) continue;
    tablero.quitar(i);
    if (tablero.esFigura(i)) mosaico.quitada(i);
    else deLaLista = true;
  }
  if (deLaLista) relistar();
}

function volvioPropia(numero, i, figura) {
  const propia = propias.llegada(numero);
  if (!propia) return;
  if (figura) recientes.push([i, figura]);
  mostrarPendientes();
  dibujarBoceto();
}

// The bridge's own text messages.
function avisoDelPuente(texto) {
  if (texto === "pizarra") {
    estado.replays += 1;
    estado.replayed = 0;
    estado.alDia = false;
    tablero.vaciar();
    mosaico.empezar();
    recientes.length = 0;
    relistar();
    ponerEstado("replaying");
  } else if (texto === "al dia") {
    estado.alDia = true;
    estado.alDiaAt = performance.now();
    mosaico.terminarDeLeer();
    conexion.bien();
    ponerEstado("connected");
    enviarPropias();
  } else if (texto === "cortada") {
    siguienteCortada = true;
  } else if (texto === "escritura no" || texto === "escritura si") {
    estado.writing = texto === "escritura si";
    ponerEstado(estado.status);
    if (estado.writing) enviarPropias();
  } else if (/^paginas \d+$/.test(texto)) {
    estado.pages = Number(texto.slice(8));
    elPaginas.textContent = T.paginas(Math.max(1, estado.pages));
  }
}

// ---- the connection ----

const conexion = new Conexion({
  alIntentar(primera) {
    ponerEstado(primera ? "connecting" : "reconnecting");
  },
  alAbrir() {
    estado.opened = performance.now();
    estado.alDia = false;
    estado.writing = true;
    siguienteCortada = false;
  },
  alMensaje(data) {
    llegadas.push(data);
    programarLectura();
  },
  alCerrar(cierre, hasta) {
    estado.closes.push(cierre);
    estado.alDia = false;
    const motivo = cierre.reason ? T.motivos[cierre.reason] || cierre.reason : cierre.code === 1006 ? T.sinRespuesta : "";
    ponerEstado("disconnected", motivo, hasta);
  },
});

let esperaDeEnvio = null;
function enviarPropias() {
  clearTimeout(esperaDeEnvio);
  if (!conexion.abierta() || !estado.alDia || !estado.writing) return;
  const espera = propias.enviar(conexion.numero, (linea) => conexion.mandar(linea));
  if (espera) esperaDeEnvio = setTimeout(enviarPropias, espera);
}

setInterval(() => {
  const perdidas = propias.caducar();
  if (perdidas) {
    nota(T.perdidas(perdidas));
    mostrarPendientes();
    dibujarBoceto();
  }
}, 1000);

// ---- this page's lines ----

// Numbers a line, shows it pending and sends it when it can: `construir`
// makes the line from its n=PAGINA.NUMERO. `quita`: the figures a removal
// takes, shown as going meanwhile.
function mandar(construir, quita = null) {
  const numero = yo.numerar();
  const linea = construir(`n=${yo.pagina}.${numero}`);
  const bytes = codificador.encode(linea).length;
  let motivo = null;
  if (/[\r\n]/.test(linea)) motivo = T.saltoDeLinea;
  else if (bytes > FIGURA_MAXIMA) motivo = T.demasiado(bytes);
  else if (!propias.cabe(bytes)) motivo = T.colaLlena(propias.cuantas);
  if (motivo) {
    yo.devolver(numero);
    estado.refused.push(motivo);
    nota(T.noEnviada(motivo));
    return;
  }
  if (!conexion.abierta()) nota(T.sinConexion);
  else if (!estado.writing) nota(T.esperando);
  else nota("");
  propias.poner(numero, linea, bytes, leerLinea(linea).figura || null);
  if (quita) propias.lineas.get(numero).quita = quita.map((i) => tablero.figuraDe(i));
  if (quita) propias.lineas.get(numero).quitaIndices = quita;
  estado.sent.push(linea);
  mostrarPendientes();
  dibujarBoceto();
  enviarPropias();
}

function borrar(indices) {
  if (indices.length) mandar((n) => ["borrar", ...indices.map((i) => huellaDe(tablero.bytesDe(i))), n].join(" "), indices);
}

// Undo takes back this page's newest figure still there (this tab's,
// across reloads), whoever drew after it, and not one a removal of this
// page already on its way takes.
function deshacer() {
  const yendo = new Set();
  for (const propia of propias.lineas.values()) for (const i of propia.quitaIndices || []) yendo.add(i);
  const i = tablero.ultimaPropia(yendo);
  if (i < 0) nota(T.nadaQueDeshacer);
  else borrar([i]);
}

const herramientas = new Herramientas({
  lienzo, vista, tablero, T, mover, nota, mandar, borrar, deshacer,
  boceto: dibujarBoceto,
});

el("deshacer").addEventListener("click", deshacer);
el("vaciar").addEventListener("click", () => {
  if (window.confirm(T.confirmarVaciar)) mandar((n) => `borrar todo ${n}`);
});
el("acercar").addEventListener("click", () => {
  vista.ampliar(1.25);
  mover();
});
el("alejar").addEventListener("click", () => {
  vista.ampliar(0.8);
  mover();
});
el("ajustar").addEventListener("click", () => {
  vista.ajustar();
  mover();
});

function desplegable(boton, panel, alAbrir = () => {}) {
  boton.addEventListener("click", () => {
    const abierto = panel.classList.toggle("abierto");
    boton.setAttribute("aria-expanded", String(abierto));
    if (abierto) alAbrir();
  });
}
// "Más" opens beside the bar, over the board, never over the bar itself.
function situarMas() {
  const barra = el("barra").getBoundingClientRect();
  const mas = el("mas").style;
  const columna = barra.height > barra.width;
  mas.top = `${columna ? 4 : barra.bottom + 4}px`;
  mas.left = columna ? `${barra.right + 4}px` : "auto";
  mas.right = columna ? "auto" : "4px";
}
desplegable(el("verLista"), el("lateral"));
desplegable(el("verMas"), el("mas"), situarMas);
lienzo.addEventListener("pointerdown", () => {
  el("mas").classList.remove("abierto");
  el("verMas").setAttribute("aria-expanded", "false");
});

// ---- the saved image: the drawing alone, as PNG or SVG ----

// Every figure still there, read again from its bytes, as `pizarra-board
// render` writes it; in slices, so that a large board does not freeze.
async function svg() {
  const partes = [SVG_CABECERA];
  let hasta = performance.now() + PORCION;
  for (let i = 0; i < tablero.n; i++) {
    if (!tablero.esFigura(i) || tablero.quitada[i]) continue;
    const f = leerLinea(tablero.textoDe(i, decodificador)).figura;
    if (f) partes.push(elementoSvg(f) + "\n");
    if (performance.now() > hasta) {
      await new Promise((listo) => setTimeout(listo, 0));
      hasta = performance.now() + PORCION;
    }
  }
  partes.push(SVG_PIE);
  return partes.join("");
}

function png() {
  return mosaico.exportar(PNG_ESCALA);
}

function descargar(blob, nombre) {
  const enlace = document.createElement("a");
  enlace.href = URL.createObjectURL(blob);
  enlace.download = nombre;
  document.body.appendChild(enlace);
  enlace.click();
  enlace.remove();
  setTimeout(() => URL.revokeObjectURL(enlace.href), 60000);
}

el("guardarSvg").addEventListener("click", async () => {
  descargar(new Blob([await svg()], { type: "image/svg+xml" }), "pizarra.svg");
});
el("guardarPng").addEventListener("click", async () => {
  const imagen = await png();
  imagen.toBlob((blob) => descargar(blob, "pizarra.png"), "image/png");
});

// ---- for tests and the curious: what the page shows, read-only ----

const lectura = Object.freeze({
  get status() { return estado.status; },
  get writing() { return estado.writing; },
  get figures() { return tablero.figuras; },
  get lines() {
    const salida = [];
    for (let i = 0; i < tablero.n; i++) if (tablero.esFigura(i) && !tablero.quitada[i]) salida.push(tablero.textoDe(i, decodificador));
    return salida;
  },
  get listed() { return estado.listed.slice(); },
  get sent() { return estado.sent.slice(); },
  get pending() { return propias.cuantas; },
  get pendingLines() { return [...propias.lineas.values()].map((p) => p.linea); },
  get lost() { return propias.perdidas; },
  get replayed() { return estado.replayed; },
  get replays() { return estado.replays; },
  get closes() { return estado.closes.map((c) => ({ ...c })); },
  get refused() { return estado.refused.slice(); },
  get pages() { return estado.pages; },
  get page() { return yo.pagina; },
  get language() { return idioma; },
  get zoom() { return vista.zoom; },
  get view() {
    return { zoom: vista.zoom, cx: vista.cx, cy: vista.cy, turned: vista.girada, width: vista.ancho, height: vista.alto };
  },
  get board() { return { width: ANCHO, height: ALTO }; },
  get drawing() { return herramientas.enCurso !== null; },
  // Every line read is drawn on screen, and nothing is waiting to be read.
  get onScreen() { return !enLectura && primeraLlegada === llegadas.length && mosaico.enPantalla(); },
  // How the board was read and drawn: lines held, the first screen with
  // figures and how many lines were read then, when the board as it stood
  // was on screen whole, and what the last redraw drew; times in ms of the
  // page's clock (performance.now()).
  get progress() {
    const c = mosaico.contador;
    return {
      parsed: tablero.n, board: estado.alDia ? estado.replayed : null, opened: estado.opened, alDia: estado.alDiaAt,
      firstScreen: c.primera ? { ...c.primera } : null, whole: c.entera, lastRedraw: { ...c.redibujo },
      painters: mosaico.painters, jobs: c.trabajos,
    };
  },
  // Where a board point falls on the canvas, in its own pixels.
  canvasPoint(x, y) {
    const [px, py] = vista.enLienzo(x, y);
    return { x: Math.round(px), y: Math.round(py) };
  },
  parse(linea) {
    const leida = leerLinea(String(linea));
    return leida.figura || leida.borrado ? JSON.parse(JSON.stringify(leida.figura || leida.borrado)) : null;
  },
  fingerprint(linea) { return huellaDe(codificador.encode(String(linea))); },
  svg() { return svg(); },
  png() { return png().then((c) => c.toDataURL("image/png")); },
});
Object.defineProperty(window, "pizarra", { value: lectura, writable: false, configurable: false });

medir();
contar();
conexion.conectar();
