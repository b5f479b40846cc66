// The board in the browser: reads the board pizarra-web follows, draws it,
// and sends what its user draws. The board comes as messages of many lines
// (`pizarra` begins one, `al dia` says it is all here, what follows is
// live); they are read in slices of a few milliseconds, so that the page
// never freezes however large the board, and drawn by the painters, what is
// on screen first. Figure text is data: it reaches the page only through
// canvas fillText, textContent and escaped SVG text, never as markup. On a
// board with keys the bridge says what this page's key lets it do (`rol`)
// and whether the board is locked; the page shows only the tools it may
// use, and a moderator's page the lock, the removals it may take back and
// the bans.

import { ANCHO, ALTO, leerLinea, huellaDe, SVG_CABECERA, SVG_PIE, elementoSvg } from "./lenguaje.js";
import { Tablero, TIPO } from "./tablero.js";
import { Vista } from "./vista.js";
import { Mosaico } from "./mosaico.js";
import { trazar } from "./dibujo.js";
import { T, idioma, traducirPagina } from "./textos.js";
import { Conexion, claveDeLaPizarra } from "./conexion.js";
import { Yo, Propias } from "./propias.js";
import { Herramientas } from "./herramientas.js";

const FIGURA_MAXIMA = 1 << 20;  // the server's cap on a line, in bytes
const LISTA_MAXIMA = 500;       // lines shown in the list; all are kept
const CABEZA_VISIBLE = 200;     // characters shown of a cut line
const PORCION = 8;              // ms of reading the board at once
const PNG_ESCALA = 40;          // pixels per board unit of the saved image
const BORRADOS_VISIBLES = 200;  // removals a moderator is shown, the newest

const clave = claveDeLaPizarra();  // first: the key leaves the address bar at once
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
  closeWords: [],           // and what the status said of it
  refused: [],              // why figures of this page were not sent
  pages: null,              // pages on this bridge, as it last said
  opened: null,             // when this connection opened, in ms of the page's clock
  alDiaAt: null,
  keyed: clave !== "",      // the board has keys: only what the role lets
  role: null,               // ver, dibujar or moderar, as the bridge last said
  locked: false,
  stopped: false,           // closed for a reason no retry mends
  orders: [],               // a moderator's orders sent, in order
};
const conexionActual = { rol: false, pizarras: 0 };  // what this connection has said
const recientes = [];       // own lines back from the board, until the tiles show them
const horaDeBorrado = new Map();  // a removal line -> when it came, in ms since the epoch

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
const elRol = el("rol"), elBloqueo = el("bloqueo"), elRecargar = el("recargar"), elBloquear = el("bloquear");
const elModeracion = el("moderacion"), elVerModeracion = el("verModeracion"), elBorrados = el("borrados");
const elSinBorrados = el("sinBorrados"), elMasBorrados = el("masBorrados");
const elVetoRed = el("vetoRed"), elVetoDuracion = el("vetoDuracion");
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

// ---- what this page may do ----

// On a board without keys every page draws and clears, as ever; with keys,
// what the role lets, and on a locked board only moderators draw.
function puedeDibujar() {
  return !estado.keyed || estado.role === "moderar" || (estado.role === "dibujar" && !estado.locked);
}

function puedeVaciar() {
  return !estado.keyed || estado.role === "moderar";
}

function esModerador() {
  return estado.keyed && estado.role === "moderar";
}

// Until the bridge names the role of a page with a key, it has no tools.
function mostrarPermisos() {
  const cuerpo = document.body.classList;
  cuerpo.toggle("mirando", estado.keyed && estado.role !== "dibujar" && estado.role !== "moderar");
  cuerpo.toggle("sinVaciar", !puedeVaciar());
  cuerpo.toggle("moderando", esModerador());
  herramientas.permitir(puedeDibujar());
  el("vaciar").disabled = !puedeVaciar();
  elRol.hidden = !(estado.keyed && estado.role);
  elRol.textContent = estado.keyed && estado.role ? T.roles[estado.role] : "";
  elBloqueo.hidden = !estado.locked;
  elBloquear.textContent = estado.locked ? T.desbloquear : T.bloquear;
  elBloquear.setAttribute("aria-pressed", String(estado.locked));
  if (!esModerador()) abrirModeracion(false);
}

function alNegar() {
  if (estado.locked) nota(T.sinPermiso);
}

// `rol ...` and `bloqueada ...`; true when the text was one of them.
function avisoDePermisos(texto) {
  if (texto.startsWith("rol ")) {
    const rol = texto.slice(4);
    if (!Object.prototype.hasOwnProperty.call(T.roles, rol)) return true;
    conexionActual.rol = true;
    Object.assign(estado, { keyed: true, role: rol, locked: false });  // `bloqueada si` follows when it is
  } else if (texto === "bloqueada si" || texto === "bloqueada no") {
    estado.locked = texto === "bloqueada si";
  } else {
    return false;
  }
  mostrarPermisos();
  enviarPropias();
  return true;
}

// A board begins: the first of a connection without a `rol` before it is a
// board without keys, whose bridge refuses a key; the next connection gives
// none.
function empiezaPizarra() {
  conexionActual.pizarras += 1;
  if (conexionActual.pizarras > 1 || conexionActual.rol) return;
  if (conexion.clave) conexion.olvidarClave();
  Object.assign(estado, { keyed: false, role: null, locked: false });
  mostrarPermisos();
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

// One line of the board, at its end: drawn, listed, or a removal or its
// taking back applied. False when it must wait: a removal waits for the
// fingerprints.
function recibir(linea, trozo, desde, largo, cortada) {
  const leida = cortada ? null : leerLinea(linea);
  if (leida && leida.borrado && !leida.borrado.todo && !tablero.prepararHuellas(PORCION / 2)) return false;
  const i = tablero.anadir(linea, leida, trozo, desde, largo, yo.pagina);
  if (leida && leida.borrado) horaDeBorrado.set(i, Date.now());
  if (estado.status === "replaying") estado.replayed += 1;
  if (leida && leida.n && leida.n.pagina === yo.pagina) volvioPropia(leida.n.numero, i, leida.figura);
  if (!leida || (!leida.figura && !leida.borrado && !leida.reposicion)) listar(i);
  else if (leida.figura) mosaico.anadida(i);
  else {
    aplicar(i, leida);
    programarBorrados();
  }
  return true;
}

// What a removal took goes, what a taking back gave back comes again: the
// places they touched drawn again, or the whole board blank for a clear.
function aplicar(i, leida) {
  const cambiadas = tablero.aplicar(i, leida);
  if (leida.reposicion && cambiadas.length === 0) return;
  mosaico.empezarRedibujo(leida.borrado ? "removal" : "restore");
  if (leida.borrado && leida.borrado.todo) {
    mosaico.vaciar();
    recientes.length = 0;
    relistar();
    return;
  }
  const figuras = cambiadas.filter((k) => tablero.esFigura(k));
  if (leida.borrado) for (const k of figuras) mosaico.quitada(k);
  else mosaico.repuestas(figuras);
  if (figuras.length < cambiadas.length) relistar();
}

function volvioPropia(numero, i, figura) {
  const propia = propias.llegada(numero);
  if (!propia) return;
  programarBorrados();
  if (figura) recientes.push([i, figura]);
  mostrarPendientes();
  dibujarBoceto();
}

// The bridge's own text messages.
function avisoDelPuente(texto) {
  if (avisoDePermisos(texto)) return;
  if (texto === "pizarra") {
    empiezaPizarra();
    horaDeBorrado.clear();
    programarBorrados();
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
    Object.assign(conexionActual, { rol: false, pizarras: 0 });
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
    estado.closeWords.push(motivo);
    ponerEstado("disconnected", motivo, hasta);
    // Trying again would be refused alike: a reload, or a new link, is the
    // person's to choose.
    estado.stopped = hasta === 0;
    elRecargar.hidden = !estado.stopped;
  },
  clave,
});
elRecargar.addEventListener("click", () => location.reload());
// A link with another key opened in this tab changes only the fragment:
// the page begins again, with it.
window.addEventListener("hashchange", () => {
  if (new URLSearchParams(location.hash.slice(1)).has("k")) location.reload();
});

let esperaDeEnvio = null;
function enviarPropias() {
  clearTimeout(esperaDeEnvio);
  // What waits while the board is locked goes once it is open again.
  if (!conexion.abierta() || !estado.alDia || !estado.writing || !puedeDibujar()) return;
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
  if (!puedeDibujar()) {
    alNegar();
    return;
  }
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
  programarBorrados();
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
  lienzo, vista, tablero, T, mover, nota, mandar, borrar, deshacer, puedeDibujar, alNegar,
  boceto: dibujarBoceto,
});

el("deshacer").addEventListener("click", deshacer);
el("vaciar").addEventListener("click", () => {
  if (puedeVaciar() && window.confirm(T.confirmarVaciar)) mandar((n) => `borrar todo ${n}`);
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

// ---- a moderator's page: the lock, the removals to take back, the bans ----

// An order to the bridge, not a line of the board: sent now or not at all.
function ordenar(orden) {
  if (!esModerador()) return false;
  if (!conexion.abierta()) {
    nota(T.sinConexionOrden);
    return false;
  }
  estado.orders.push(orden);
  conexion.mandar(orden);
  return true;
}

// The lock changes when the bridge says so, to every page alike.
elBloquear.addEventListener("click", () => ordenar(estado.locked ? "@desbloquear" : "@bloquear"));

function abrirModeracion(abierta) {
  elModeracion.classList.toggle("abierto", abierta);
  elVerModeracion.setAttribute("aria-expanded", String(abierta));
  if (abierta) pintarBorrados();
}
elVerModeracion.addEventListener("click", () => abrirModeracion(!elModeracion.classList.contains("abierto")));
el("cerrarModeracion").addEventListener("click", () => abrirModeracion(false));

// The removals a `reponer` of this page on its way names.
function reponiendo() {
  const salida = new Set();
  for (const propia of propias.lineas.values()) {
    const leida = leerLinea(propia.linea);
    if (leida.reposicion) salida.add(leida.reposicion.huella);
  }
  return salida;
}

// The removals of this page's board still in effect that took something,
// newest first, at most `tope` of them, and how many there are. A
// `reponer` names a removal by its own fingerprint and takes back the
// newest in effect with it, so of removals alike only the newest can go
// back now (`behind`: one behind another alike).
function borradosVigentes(tope = Infinity) {
  const enCamino = reponiendo();
  const vistas = new Set();
  const lineas = [...tablero.tomadas.keys()];
  const lista = [];
  let total = 0;
  for (let k = lineas.length - 1; k >= 0; k--) {
    const i = lineas[k];
    const tomadas = tablero.tomadas.get(i);
    if (tomadas.length === 0) continue;
    total += 1;
    if (lista.length >= tope) continue;
    const texto = tablero.textoDe(i, decodificador);
    const leida = leerLinea(texto);
    const huella = huellaDe(tablero.bytesDe(i));
    const figuras = tomadas.filter((t) => tablero.esFigura(t)).length;
    lista.push({
      line: texto, all: Boolean(leida.borrado && leida.borrado.todo), figures: figuras,
      others: tomadas.length - figuras, page: leida.n ? leida.n.pagina : null, at: horaDeBorrado.get(i) ?? null,
      fingerprint: huella, pending: enCamino.has(huella), behind: vistas.has(huella),
    });
    vistas.add(huella);
  }
  return { lista, total };
}

let borradosProgramados = false;
function programarBorrados() {
  if (borradosProgramados || !elModeracion.classList.contains("abierto")) return;
  borradosProgramados = true;
  setTimeout(() => {
    borradosProgramados = false;
    pintarBorrados();
  }, 50);
}

function pintarBorrados() {
  const { lista, total } = borradosVigentes(BORRADOS_VISIBLES);
  elBorrados.replaceChildren(...lista.map(elementoDeBorrado));
  elBorrados.start = total;
  elSinBorrados.hidden = total > 0;
  elMasBorrados.hidden = total <= lista.length;
  elMasBorrados.textContent = T.masBorrados(total - lista.length);
}

function hora(ms) {
  return new Date(ms).toLocaleTimeString(idioma, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function elementoDeBorrado(b) {
  const li = document.createElement("li");
  const que = document.createElement("span");
  que.className = "que";
  que.textContent = `${b.all ? T.borradoTodo : T.borradoSuelto}: ${T.tomadas(b.figures, b.others)}`;
  const quien = document.createElement("span");
  const pagina = b.page === null ? T.sinPagina : b.page === yo.pagina ? T.deEstaPagina : T.dePagina(b.page);
  quien.textContent = b.at === null ? pagina : `${pagina}, ${T.aLas(hora(b.at))}`;
  const boton = document.createElement("button");
  boton.type = "button";
  boton.textContent = b.pending ? T.reponiendo : T.reponer;
  boton.title = T.tReponer;
  boton.disabled = b.pending || b.behind;
  boton.addEventListener("click", () => reponer(b.fingerprint));
  li.append(que, quien, boton);
  return li;
}

function reponer(huella) {
  if (esModerador()) mandar((n) => `reponer ${huella} ${n}`);
}

// What the bridge takes: an IPv4 or IPv6 address, with /bits or alone.
function redValida(texto) {
  const partes = texto.split("/");
  if (partes.length > 2) return false;
  const [direccion, bits] = partes;
  let maximo = 0;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(direccion)) {
    if (!direccion.split(".").every((p) => Number(p) <= 255 && (p === "0" || !p.startsWith("0")))) return false;
    maximo = 32;
  } else if (/^[0-9a-f:.]+$/i.test(direccion) && direccion.includes(":")) {
    try {
      new URL(`http://[${direccion}]/`);
    } catch (error) {
      return false;
    }
    maximo = /^::ffff:\d/i.test(direccion) ? 32 : 128;  // an IPv4 address in IPv6 is read as IPv4
  } else {
    return false;
  }
  return bits === undefined || (/^\d{1,3}$/.test(bits) && Number(bits) <= maximo);
}

el("veto").addEventListener("submit", (evento) => {
  evento.preventDefault();
  const red = elVetoRed.value.trim();
  const durante = elVetoDuracion.selectedOptions[0];
  if (!redValida(red)) {
    nota(T.redNoValida);
    return;
  }
  if (!window.confirm(T.confirmarVeto(red, durante.textContent))) return;
  if (!ordenar(`@vetar ${red} ${durante.value}`)) return;
  nota(T.vetada(red, durante.textContent));
  elVetoRed.value = "";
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
  get closeWords() { return estado.closeWords.slice(); },
  get refused() { return estado.refused.slice(); },
  get pages() { return estado.pages; },
  // What this page's key lets it do: null on a board without keys.
  get role() { return estado.keyed ? estado.role : null; },
  get locked() { return estado.locked; },
  get tools() { return puedeDibujar(); },
  // A socket is open or being opened, or an attempt is to come.
  get live() { return conexion.viva; },
  get stopped() { return estado.stopped; },
  get orders() { return estado.orders.slice(); },
  get removals() { return borradosVigentes().lista; },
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
    const de = leida.figura || leida.borrado || leida.reposicion;
    return de ? JSON.parse(JSON.stringify(de)) : null;
  },
  fingerprint(linea) { return huellaDe(codificador.encode(String(linea))); },
  svg() { return svg(); },
  png() { return png().then((c) => c.toDataURL("image/png")); },
});
Object.defineProperty(window, "pizarra", { value: lectura, writable: false, configurable: false });

medir();
contar();
mostrarPermisos();
conexion.conectar();
