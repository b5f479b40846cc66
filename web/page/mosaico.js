// The drawing on screen, in tiles, the way map viewers draw: each tile of
// 256 pixels at the view's scale is drawn by one of a few painter threads
// and kept as a bitmap. What is on screen is drawn first; a new figure is
// drawn on the tiles it touches; a removal, or its taking back, redraws
// only the part of a tile it touched; a zoom or a move shows at once what
// was on screen, scaled or moved, and then the tiles of the new view as
// they come.

import { ANCHO, ALTO } from "./lenguaje.js";
import { fondo, pintarTrabajo } from "./dibujo.js";

const LADO = 256;              // a tile, in canvas pixels
const POR_TRABAJO = 6000;      // figures a painter is given at once, at most
const ESPERA_QUIETA = 90;      // ms after the view last moved before its tiles are drawn
const PRESUPUESTO = 8;         // ms of the page's thread spent handing out work at once
const MARGEN = 2;              // pixels of antialiasing around a figure's box
const GUARDADAS = 3;           // tiles kept per tile on screen, for a move back

function clave(i, j) {
  return (i + 32768) * 65536 + (j + 32768);
}

class Lista {
  constructor() {
    this.datos = new Uint32Array(64);
    this.largo = 0;
  }
  poner(v) {
    if (this.largo === this.datos.length) {
      const nuevo = new Uint32Array(this.datos.length * 2);
      nuevo.set(this.datos);
      this.datos = nuevo;
    }
    this.datos[this.largo++] = v;
  }
}

function cerrar(bitmap) {
  if (bitmap && typeof bitmap.close === "function") bitmap.close();
}

// The affine map a ∘ b.
function componer(a, b) {
  return [a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3], a[1] * b[2] + a[3] * b[3],
    a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]];
}

function inversa(m) {
  const d = m[0] * m[3] - m[1] * m[2];
  return [m[3] / d, -m[1] / d, -m[2] / d, m[0] / d, (m[2] * m[5] - m[3] * m[4]) / d, (m[1] * m[4] - m[0] * m[5]) / d];
}

// A layer of tiles at one scale and turn.
class Capa {
  constructor(id, s, girada, exporta = false) {
    this.id = id;
    this.s = s;
    this.girada = girada;
    this.exporta = exporta;
    this.tiles = new Map();
    this.orden = [];
    this.limites = [Infinity, Infinity, -Infinity, -Infinity];  // of the tiles' i and j
  }

  // Board units to the pixels of tile (i, j).
  matriz(i, j) {
    const s = this.s;
    return this.girada ? [0, s, -s, 0, -i * LADO, -j * LADO] : [s, 0, 0, s, -i * LADO, -j * LADO];
  }

  // The board box that tile (i, j) shows, with the antialiasing margin.
  caja(i, j) {
    const s = this.s;
    const a = (i * LADO - MARGEN) / s, b = ((i + 1) * LADO + MARGEN) / s;
    const c = (j * LADO - MARGEN) / s, d = ((j + 1) * LADO + MARGEN) / s;
    return this.girada ? [c, -b, d, -a] : [a, c, b, d];
  }

  // The tiles' i and j that a board box reaches.
  alcance(x0, y0, x1, y1) {
    const s = this.s;
    const [w0, w1, h0, h1] = this.girada ? [-y1 * s, -y0 * s, x0 * s, x1 * s] : [x0 * s, x1 * s, y0 * s, y1 * s];
    const l = this.limites;
    return [Math.max(l[0], Math.floor((w0 - MARGEN) / LADO)), Math.max(l[1], Math.floor((h0 - MARGEN) / LADO)),
      Math.min(l[2], Math.floor((w1 + MARGEN) / LADO)), Math.min(l[3], Math.floor((h1 + MARGEN) / LADO))];
  }

  crear(i, j, dibujadas) {
    const tile = {
      i, j, capa: this, bitmap: null, gen: 0,
      dibujadas,          // every figure before this index that reaches the tile is drawn, or in `pendientes`
      construir: true,    // its figures before `dibujadas` are still to be looked up
      pendientes: null, cursor: 0,
      nuevas: new Lista(), // figures from `dibujadas` on, in order
      region: null,       // a board box to draw again
      limpiar: false,
      lista: false,       // what it shows is the board (all but the figures still to come)
      enVuelo: false, visible: false, vistaEn: 0, descartada: false,
      pintada: 0,         // `dibujadas` of the bitmap on screen
    };
    this.tiles.set(clave(i, j), tile);
    const l = this.limites;
    [l[0], l[1], l[2], l[3]] = [Math.min(l[0], i), Math.min(l[1], j), Math.max(l[2], i), Math.max(l[3], j)];
    return tile;
  }

  soltar(tile) {
    this.tiles.delete(clave(tile.i, tile.j));
    tile.descartada = true;
    cerrar(tile.bitmap);
    tile.bitmap = null;
  }
}

// The painters: threads of their own where the browser has OffscreenCanvas
// in workers, the page's thread otherwise. A painter's thread keeps memory
// it drew with until it ends, so each is made anew after a share of work,
// and all but a few are let go while there is nothing to draw; they are
// made again, when needed, in a few milliseconds.
const RECICLAR = 25000;    // figures a painter's thread draws before it is made anew
const DESPIERTOS = 2;      // painters' threads kept while there is nothing to draw
const DORMIR_TRAS = 1500;  // ms without work before the others are let go

function conHilos() {
  return typeof OffscreenCanvas === "function" && "transferToImageBitmap" in OffscreenCanvas.prototype;
}

function crearPintores(alVolver, alCaer, estilos, soloLocal = false) {
  const cuantos = Math.max(1, Math.min(12, (navigator.hardwareConcurrency || 4) - 2));
  if (conHilos() && !soloLocal) {
    try {
      const pintores = Array.from({ length: cuantos }, () => ({ worker: null, libre: true, conocidos: 0, local: false,
        hechas: 0 }));
      for (const pintor of pintores) despertar(pintor, alVolver, alCaer);
      return pintores;
    } catch (error) { /* the page's own thread draws */ }
  }
  const local = { libre: true, conocidos: 0, local: true, hechas: 0 };
  local.worker = {
    postMessage(trabajo) {
      setTimeout(() => {
        const lienzo = document.createElement("canvas");
        lienzo.width = trabajo.ancho;
        lienzo.height = trabajo.alto;
        pintarTrabajo(lienzo.getContext("2d"), trabajo, estilos);
        alVolver(local, { id: trabajo.id, bitmap: lienzo, buffer: trabajo.numeros.buffer });
      }, 0);
    },
    terminate() {},
  };
  return [local];
}

function despertar(pintor, alVolver, alCaer) {
  const worker = new Worker(new URL("dibujante.js", import.meta.url), { type: "module" });
  worker.onmessage = ({ data }) => alVolver(pintor, data);
  worker.onerror = () => alCaer(pintor);
  Object.assign(pintor, { worker, conocidos: 0, hechas: 0 });
}

function dormir(pintor) {
  pintor.worker.terminate();
  pintor.worker = null;
}

export class Mosaico {
  constructor(lienzo, tablero, vista) {
    this.lienzo = lienzo;
    this.ctx = lienzo.getContext("2d", { alpha: false });
    this.tablero = tablero;
    this.vista = vista;
    this.alVolver = (pintor, datos) => this.vuelto(pintor, datos);
    this.alCaer = (pintor) => this.caido(pintor);
    this.pintores = crearPintores(this.alVolver, this.alCaer, tablero.estilos);
    this.sueno = null;                       // the timer that lets idle painters go
    this.trabajos = new Map();
    this.buffers = [];                       // jobs' buffers back from the painters, smallest first
    this.siguienteId = 1;
    this.capas = 0;
    this.capa = new Capa(++this.capas, vista.escala, vista.girada);
    this.mostrada = vista.matriz();         // board units to the canvas, as it shows now
    this.previa = document.createElement("canvas");
    this.previaMatriz = this.mostrada;      // what `previa` holds, in the same terms
    this.exacta = true;                     // the screen shows the board as the tiles draw it
    this.exportaciones = [];
    this.quietaEn = 0;
    this.porPintar = new Set();
    this.pidiendoCuadro = false;
    this.programado = null;
    this.alDia = false;                      // the board as it stood is all read
    this.alCambiar = () => {};
    this.contador = {
      primera: null,                         // {at, lines}: the first screen with figures
      entera: null,                          // when the whole board as it stood was on screen
      redibujo: { causa: "", figuras: 0 },   // figures the last redraw drew
      trabajos: 0,
    };
    fondo(this.ctx, this.mostrada);
  }

  get painters() {
    return this.pintores.length;
  }

  // ---- what the board says ----

  // A figure was added at index `i`: drawn on the tiles it reaches.
  anadida(i) {
    const capa = this.capa;
    if (capa.tiles.size === 0) return;
    const c = this.tablero.caja;
    const [a, b, d, e] = capa.alcance(c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3]);
    for (let y = b; y <= e; y++) {
      for (let x = a; x <= d; x++) {
        const tile = capa.tiles.get(clave(x, y));
        if (tile) tile.nuevas.poner(i);
      }
    }
    this.programar();
  }

  // A figure was removed: the part of each tile it reached is drawn again.
  quitada(i) {
    const capa = this.capa;
    const c = this.tablero.caja;
    const caja = [c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3]];
    if (!caja.every(Number.isFinite)) return;
    const [a, b, d, e] = capa.alcance(...caja);
    for (let y = b; y <= e; y++) {
      for (let x = a; x <= d; x++) {
        const tile = capa.tiles.get(clave(x, y));
        if (!tile || tile.construir) continue;
        const r = tile.region;
        tile.region = r ? [Math.min(r[0], caja[0]), Math.min(r[1], caja[1]), Math.max(r[2], caja[2]),
          Math.max(r[3], caja[3])] : caja.slice();
      }
    }
    this.programar();
  }

  // Figures given back: the part of each tile they reach is drawn again, as
  // for a removal; so many that they would make one painter's job too large
  // (a clear taken back) build every tile again, in jobs of their share.
  repuestas(indices) {
    if (indices.length <= POR_TRABAJO) {
      for (const i of indices) this.quitada(i);
      return;
    }
    for (const capa of [this.capa, ...this.exportaciones]) {
      for (const tile of capa.tiles.values()) {
        tile.gen += 1;
        Object.assign(tile, { construir: true, dibujadas: this.tablero.n, pendientes: null, nuevas: new Lista(),
          region: null, limpiar: true, lista: false });
      }
    }
    this.programar();
  }

  empezarRedibujo(causa) {
    this.contador.redibujo = { causa, figuras: 0 };
  }

  // Every figure gone: the board blank at once, every tile too.
  vaciar() {
    for (const capa of [this.capa, ...this.exportaciones]) {
      for (const tile of capa.tiles.values()) {
        tile.gen += 1;
        cerrar(tile.bitmap);
        tile.bitmap = null;
        // Every figure before `dibujadas` is gone, but may be given back.
        Object.assign(tile, { construir: false, pendientes: null, region: null, limpiar: true, lista: true,
          nuevas: new Lista(), dibujadas: this.tablero.n, pintada: 0 });
      }
    }
    this.ctx.setTransform(1, 0, 0, 1, 0, 0);
    fondo(this.ctx, this.mostrada);
    this.programar();
  }

  // A new board begins: its first screen and its end are counted afresh.
  empezar() {
    this.alDia = false;
    this.contador.primera = null;
    this.contador.entera = null;
    this.vaciar();
  }

  terminarDeLeer() {
    this.alDia = true;
    this.programar();
  }

  // ---- the view ----

  // The view moved, zoomed, turned or the canvas changed size: what was on
  // screen is shown where the view puts it now, then tiles replace it.
  mover(ancho, alto) {
    const v = this.vista;
    const c = this.ctx;
    // What the screen showed when it last showed the board exactly: a pinch
    // scales that, not the blur of its own previous steps.
    const previa = this.previa;
    if (this.exacta) {
      if (previa.width !== this.lienzo.width || previa.height !== this.lienzo.height) {
        previa.width = this.lienzo.width;
        previa.height = this.lienzo.height;
      }
      previa.getContext("2d").drawImage(this.lienzo, 0, 0);
      this.previaMatriz = this.mostrada;
      this.exacta = false;
    }
    if (this.lienzo.width !== ancho || this.lienzo.height !== alto) {
      this.lienzo.width = ancho;
      this.lienzo.height = alto;
    }
    this.mostrada = v.matriz();
    fondo(c, this.mostrada);
    const m = componer(this.mostrada, inversa(this.previaMatriz));
    c.setTransform(m[0], m[1], m[2], m[3], m[4], m[5]);
    c.imageSmoothingEnabled = true;
    c.drawImage(previa, 0, 0);
    c.setTransform(1, 0, 0, 1, 0, 0);
    if (this.capa.s !== v.escala || this.capa.girada !== v.girada) {
      for (const tile of [...this.capa.tiles.values()]) this.capa.soltar(tile);
      this.capa = new Capa(++this.capas, v.escala, v.girada);
      this.empezarRedibujo("view");
    } else {
      for (const tile of this.capa.tiles.values()) if (tile.lista && tile.bitmap) this.porPintar.add(tile);
    }
    // The first view, or one of a board with nothing on it yet, is drawn at
    // once; a moving one once it rests.
    this.quietaEn = this.tablero.n === 0 ? 0 : performance.now() + ESPERA_QUIETA;
    this.pedirCuadro();
    this.programar();
  }

  // The tiles on screen, made when missing, nearest the centre first; the
  // oldest of those off screen let go.
  asegurarTiles() {
    const v = this.vista;
    const capa = this.capa;
    const [i0, i1] = [Math.floor(v.panX / LADO), Math.floor((v.panX + v.ancho - 1) / LADO)];
    const [j0, j1] = [Math.floor(v.panY / LADO), Math.floor((v.panY + v.alto - 1) / LADO)];
    const ahora = performance.now();
    for (const tile of capa.tiles.values()) tile.visible = false;
    const visibles = [];
    for (let j = j0; j <= j1; j++) {
      for (let i = i0; i <= i1; i++) {
        const tile = capa.tiles.get(clave(i, j)) || capa.crear(i, j, this.tablero.n);
        tile.visible = true;
        tile.vistaEn = ahora;
        visibles.push(tile);
      }
    }
    const [cx, cy] = [v.panX + v.ancho / 2, v.panY + v.alto / 2];
    const distancia = (t) => Math.hypot((t.i + 0.5) * LADO - cx, (t.j + 0.5) * LADO - cy);
    visibles.sort((a, b) => distancia(a) - distancia(b));
    const ocultas = [...capa.tiles.values()].filter((t) => !t.visible).sort((a, b) => b.vistaEn - a.vistaEn);
    for (const tile of ocultas.splice(GUARDADAS * visibles.length)) capa.soltar(tile);
    capa.orden = visibles.concat(ocultas);
    this.vistas = visibles;
  }

  // ---- handing out work ----

  programar() {
    if (this.programado !== null) return;
    const espera = Math.max(0, this.quietaEn - performance.now());
    this.programado = setTimeout(() => {
      this.programado = null;
      this.despachar();
    }, espera);
  }

  necesita(tile) {
    return !tile.enVuelo && (tile.construir || tile.pendientes !== null || tile.region !== null ||
      tile.nuevas.largo > 0 || tile.limpiar);
  }

  despachar() {
    if (performance.now() < this.quietaEn) {
      this.programar();
      return;
    }
    this.asegurarTiles();
    const hasta = performance.now() + PRESUPUESTO;
    const orden = this.capa.orden.concat(...this.exportaciones.map((capa) => capa.orden));
    let k = 0;
    for (const pintor of this.pintores) {
      if (!pintor.libre) continue;
      while (k < orden.length && !this.necesita(orden[k])) k++;
      if (k === orden.length) break;
      clearTimeout(this.sueno);
      this.sueno = null;
      if (!pintor.worker) despertar(pintor, this.alVolver, this.alCaer);
      this.mandar(pintor, orden[k++]);
      if (performance.now() > hasta) {
        this.programar();
        break;
      }
    }
    if (this.trabajos.size === 0 && this.sueno === null) this.sueno = setTimeout(() => this.dormirOciosos(), DORMIR_TRAS);
    this.mirarSiEntera();
  }

  dormirOciosos() {
    this.sueno = null;
    if (this.trabajos.size > 0) return;
    const hilos = this.pintores.filter((p) => !p.local && p.worker);
    for (const pintor of hilos.slice(DESPIERTOS)) dormir(pintor);
  }

  mandar(pintor, tile) {
    const tb = this.tablero;
    const capa = tile.capa;
    const caja = capa.caja(tile.i, tile.j);
    let limpiar = tile.limpiar || !tile.bitmap;
    tile.limpiar = false;
    const indices = [];
    let ultimo = false;
    if (tile.construir) {
      tile.pendientes = tb.enCaja(caja[0], caja[1], caja[2], caja[3], tile.dibujadas);
      tile.cursor = 0;
      tile.construir = false;
      limpiar = true;
      if (!capa.exporta) this.contador.redibujo.figuras += tile.pendientes.length;
    }
    if (tile.pendientes) {
      const p = tile.pendientes;
      while (tile.cursor < p.length && indices.length < POR_TRABAJO) {
        const i = p[tile.cursor++];
        if (!tb.quitada[i]) indices.push(i);
      }
      if (tile.cursor === p.length) {
        tile.pendientes = null;
        ultimo = true;
      }
    }
    let region = null, enRegion = 0;
    if (!tile.pendientes && tile.region) {
      const r = tile.region, orla = MARGEN / capa.s;
      region = [Math.max(r[0] - orla, caja[0]), Math.max(r[1] - orla, caja[1]), Math.min(r[2] + orla, caja[2]),
        Math.min(r[3] + orla, caja[3])];
      tile.region = null;
      if (region[0] < region[2] && region[1] < region[3]) {
        const dentro = tb.enCaja(region[0] - orla, region[1] - orla, region[2] + orla, region[3] + orla, tile.dibujadas);
        for (const i of dentro) indices.push(i);
        enRegion = dentro.length;
        this.contador.redibujo.figuras += enRegion;
      } else {
        region = null;
      }
    }
    if (!tile.pendientes) {
      const nuevas = tile.nuevas;
      let k = 0;
      while (k < nuevas.largo && indices.length < POR_TRABAJO + enRegion) {
        const i = nuevas.datos[k++];
        if (!tb.quitada[i]) indices.push(i);
      }
      if (k === nuevas.largo) {
        tile.nuevas = new Lista();
        tile.dibujadas = tb.n;
      } else {
        tile.dibujadas = nuevas.datos[k];
        tile.nuevas.datos = nuevas.datos.slice(k, nuevas.largo);
        tile.nuevas.largo = nuevas.largo - k;
      }
    }
    const trabajo = this.empaquetar(indices);
    Object.assign(trabajo, {
      id: this.siguienteId++, ancho: LADO, alto: LADO, m: capa.matriz(tile.i, tile.j), s: capa.s,
      base: limpiar ? null : tile.bitmap, limpiar, region, enRegion,
      estilosNuevos: tb.estilos.slice(pintor.conocidos).map((e, k) => [pintor.conocidos + k, e]),
    });
    if (limpiar) cerrar(tile.bitmap);
    tile.bitmap = null;
    pintor.conocidos = tb.estilos.length;
    pintor.libre = false;
    tile.enVuelo = true;
    this.trabajos.set(trabajo.id, { tile, pintor, gen: tile.gen, ultimo, dibujadas: tile.dibujadas,
      figuras: indices.length });
    this.contador.trabajos += 1;
    const transferir = [trabajo.numeros.buffer];
    if (trabajo.base && !pintor.local) transferir.push(trabajo.base);
    pintor.worker.postMessage(trabajo, pintor.local ? undefined : transferir);
  }

  // The figures of a job, packed in one buffer that goes to the painter
  // and comes back with the tile, to be used again: a painter's thread then
  // holds no buffers waiting for its collector.
  empaquetar(indices) {
    const tb = this.tablero;
    const n = indices.length;
    let total = 0;
    for (let k = 0; k < n; k++) total += tb.cuantos[indices[k]];
    const buffer = this.buffer(4 * (total + 2 * n) + n);
    const numeros = new Float32Array(buffer, 0, total);
    const estilos = new Uint32Array(buffer, 4 * total, n), cuantos = new Uint32Array(buffer, 4 * (total + n), n);
    const tipos = new Uint8Array(buffer, 4 * (total + 2 * n), n);
    const textos = [];
    let p = 0;
    for (let k = 0; k < n; k++) {
      const i = indices[k];
      tipos[k] = tb.tipo[i];
      estilos[k] = tb.estilo[i];
      const c = tb.cuantos[i];
      cuantos[k] = c;
      const g = tb.geo[i];
      for (let q = 0; q < c; q++) numeros[p + q] = tb.numeros[g + q];
      p += c;
      if (tipos[k] === 6) textos.push(tb.textos.get(i));
    }
    return { tipos, estilos, cuantos, numeros, textos };
  }

  buffer(bytes) {
    const libres = this.buffers;
    for (let k = 0; k < libres.length; k++) {
      if (libres[k].byteLength >= bytes) return libres.splice(k, 1)[0];
    }
    let largo = 64 * 1024;
    while (largo < bytes) largo *= 2;
    return new ArrayBuffer(largo);
  }

  devolverBuffer(buffer) {
    if (!buffer || buffer.byteLength === 0) return;
    this.buffers.push(buffer);
    this.buffers.sort((a, b) => a.byteLength - b.byteLength);
    if (this.buffers.length > 2 * this.pintores.length + 2) this.buffers.shift();
  }

  vuelto(pintor, { id, bitmap, buffer }) {
    pintor.libre = true;
    this.devolverBuffer(buffer);
    const trabajo = this.trabajos.get(id);
    this.trabajos.delete(id);
    pintor.hechas += trabajo.figuras;
    if (!pintor.local && pintor.hechas > RECICLAR) {
      dormir(pintor);
      despertar(pintor, this.alVolver, this.alCaer);
    }
    const tile = trabajo.tile;
    tile.enVuelo = false;
    if (tile.descartada || trabajo.gen !== tile.gen) {
      cerrar(bitmap);
      if (!tile.descartada) tile.limpiar = true;
    } else {
      tile.bitmap = bitmap;
      if (trabajo.ultimo) tile.lista = true;
      if (tile.lista) {
        tile.pintada = trabajo.dibujadas;
        if (tile.capa === this.capa) this.porPintar.add(tile);
        else if (tile.capa.exporta) this.mirarExportacion(tile.capa);
      }
      this.pedirCuadro();
    }
    this.programar();
  }

  // A painter's thread failed (its script did not load, or it died): its
  // work is drawn again by the others, or by the page's own thread.
  caido(pintor) {
    pintor.worker.terminate();
    this.pintores = this.pintores.filter((p) => p !== pintor);
    if (this.pintores.length === 0) this.pintores = crearPintores(this.alVolver, () => {}, this.tablero.estilos, true);
    for (const [id, trabajo] of this.trabajos) {
      if (trabajo.pintor !== pintor) continue;
      this.trabajos.delete(id);
      const tile = trabajo.tile;
      Object.assign(tile, { enVuelo: false, construir: true, dibujadas: this.tablero.n, pendientes: null,
        nuevas: new Lista(), region: null, lista: false });
    }
    this.programar();
  }

  // ---- the screen ----

  pedirCuadro() {
    if (this.pidiendoCuadro) return;
    this.pidiendoCuadro = true;
    requestAnimationFrame(() => this.cuadro());
  }

  cuadro() {
    this.pidiendoCuadro = false;
    const v = this.vista;
    const c = this.ctx;
    c.setTransform(1, 0, 0, 1, 0, 0);
    let conFiguras = false;
    for (const tile of this.porPintar) {
      if (tile.descartada || tile.capa !== this.capa || !tile.bitmap || !tile.lista) continue;
      c.drawImage(tile.bitmap, tile.i * LADO - v.panX, tile.j * LADO - v.panY);
      if (tile.pintada > 0) conFiguras = true;
    }
    this.porPintar.clear();
    if (!this.exacta && this.enPantalla()) this.exacta = true;
    if (conFiguras && !this.contador.primera && this.tablero.figuras > 0)
      this.contador.primera = { at: performance.now(), lines: this.tablero.n, alDia: this.alDia };
    this.mirarSiEntera();
    this.alCambiar();
  }

  // Every tile on screen shows every figure read: the board as it stood
  // is drawn whole once that holds after `al dia`.
  mirarSiEntera() {
    if (!this.alDia || this.contador.entera || !this.vistas || performance.now() < this.quietaEn) return;
    for (const tile of this.vistas) {
      if (!tile.lista || tile.enVuelo || this.necesita(tile) || tile.pintada < tile.dibujadas || this.porPintar.has(tile))
        return;
    }
    this.contador.entera = performance.now();
  }

  // Everything read is on screen, and the view rests.
  enPantalla() {
    if (!this.vistas || performance.now() < this.quietaEn || this.pidiendoCuadro) return false;
    return this.vistas.every((t) => t.lista && !t.enVuelo && !this.necesita(t) && !this.porPintar.has(t));
  }

  // Figure `i` is on screen wherever it is on screen: every tile it reaches
  // shows it, or it reaches none.
  pintada(i) {
    if (!this.vistas || performance.now() < this.quietaEn) return false;
    const c = this.tablero.caja;
    const [a, b, d, e] = this.capa.alcance(c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3]);
    for (const tile of this.vistas) {
      if (tile.i < a || tile.i > d || tile.j < b || tile.j > e) continue;
      const alDia = tile.lista && !tile.enVuelo && !this.necesita(tile) && !this.porPintar.has(tile);
      if (!alDia && !(tile.lista && tile.pintada > i)) return false;
    }
    return true;
  }

  // ---- the saved image ----

  // The whole board at `escala` pixels a unit, drawn by the painters as
  // tiles, on a canvas of its own.
  exportar(escala) {
    const capa = new Capa(++this.capas, escala, false, true);
    const [ancho, alto] = [ANCHO * escala, ALTO * escala];
    for (let j = 0; j * LADO < alto; j++) for (let i = 0; i * LADO < ancho; i++) capa.crear(i, j, this.tablero.n);
    capa.orden = [...capa.tiles.values()];
    this.exportaciones.push(capa);
    const hecha = new Promise((resolver) => {
      capa.hecha = resolver;
    });
    this.programar();
    this.mirarExportacion(capa);
    return hecha.then(() => {
      const lienzo = document.createElement("canvas");
      lienzo.width = ancho;
      lienzo.height = alto;
      const c = lienzo.getContext("2d");
      for (const tile of capa.tiles.values()) c.drawImage(tile.bitmap, tile.i * LADO, tile.j * LADO);
      for (const tile of [...capa.tiles.values()]) capa.soltar(tile);
      return lienzo;
    });
  }

  mirarExportacion(capa) {
    for (const tile of capa.tiles.values()) if (!tile.lista || tile.enVuelo || this.necesita(tile)) return;
    this.exportaciones = this.exportaciones.filter((c) => c !== capa);
    capa.hecha();
  }
}
