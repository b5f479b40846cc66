// The board as the page holds it: every line in the board's order, compact
// enough for a million (typed arrays of parsed numbers, the bytes as they
// came), what removals took and what their takings back gave back, a grid
// of where the figures lie (for what is on screen, the eraser and the
// places a removal touched), and the fingerprints of lines, computed only
// once a removal names one.

import { ANCHO, ALTO, huellaPartida, huellaTexto } from "./lenguaje.js";

// What a line is, as stored.
export const TIPO = Object.freeze({
  texto: 0, punto: 1, linea: 2, rectangulo: 3, circulo: 4, trazo: 5, etiqueta: 6, borrado: 7, cortada: 8,
  reposicion: 9,
});
const TIPO_DE_FORMA = { punto: 1, linea: 2, rectangulo: 3, circulo: 4, trazo: 5, texto: 6 };
export const FORMA_DE_TIPO = ["", "punto", "linea", "rectangulo", "circulo", "trazo", "texto"];

const CELDA = 2;                       // a grid cell, in board units
const COLUMNAS = ANCHO / CELDA, FILAS = ALTO / CELDA;
const CELDAS_DE_UNA_GRANDE = 24;       // a figure over more cells than this is listed once, apart

// A typed array that grows by half again: a board just past a power of two
// does not take twice its room.
function crecer(array, minimo) {
  if (array.length >= minimo) return array;
  let largo = Math.max(16, array.length);
  while (largo < minimo) largo = Math.ceil(largo * 1.5);
  const nuevo = new array.constructor(largo);
  nuevo.set(array);
  return nuevo;
}

class Lista {
  constructor() {
    this.datos = new Uint32Array(8);
    this.largo = 0;
  }
  poner(v) {
    if (this.largo === this.datos.length) this.datos = crecer(this.datos, this.largo + 1);
    this.datos[this.largo++] = v;
  }
}

const decodificador = new TextDecoder("utf-8", { ignoreBOM: true });

// Where a label's letters may reach, in ems, measured once per text.
const medidor = typeof OffscreenCanvas === "function" ? new OffscreenCanvas(1, 1).getContext("2d") : null;
if (medidor) medidor.font = '100px "DejaVu Sans", sans-serif';
function alcanceDeEtiqueta(texto) {
  let ascii = true;
  for (let i = 0; i < texto.length && ascii; i++) {
    const c = texto.charCodeAt(i);
    ascii = c >= 32 && c < 127;
  }
  // Printable ASCII: no letter of a sans-serif is wider than 1.1 em, above
  // its em or lower than 0.3 em below the line.
  if (ascii || !medidor) return [0.1, texto.length * 1.1, 1.05, 0.3];
  const m = medidor.measureText(texto);
  return [m.actualBoundingBoxLeft / 100 + 0.05, m.actualBoundingBoxRight / 100 + 0.05,
    m.actualBoundingBoxAscent / 100 + 0.05, m.actualBoundingBoxDescent / 100 + 0.05];
}

export class Tablero {
  constructor() {
    // Colours and widths outlive a cleared board: the painters keep them
    // by their numbers.
    this.estilos = [];                         // [colour, width]
    this.estiloDe = new Map();
    this.vaciar();
  }

  // Every line gone: a new board.
  vaciar() {
    this.trozos = [];                          // the bytes as they came, one per message
    this.n = 0;                                // lines held
    this.trozo = new Uint32Array(1024);        // which of `trozos` holds each line
    this.desde = new Uint32Array(1024);        // where the line begins there
    this.largo = new Uint32Array(1024);        // its bytes, without the LF
    this.tipo = new Uint8Array(1024);
    this.quitada = new Uint8Array(1024);
    this.estilo = new Uint32Array(1024);       // colour and width, an index of `estilos`
    this.geo = new Uint32Array(1024);          // where its numbers begin in `numeros`
    this.cuantos = new Uint32Array(1024);      // how many numbers
    this.caja = new Float32Array(4096);        // x0 y0 x1 y1, where its ink may reach
    this.numeros = new Float32Array(16384);
    this.enNumeros = 0;
    this.textos = new Map();                   // a label's text, or a listed line's
    this.figuras = 0;                          // figure lines still there
    this.celdas = Array.from({ length: COLUMNAS * FILAS }, () => new Lista());
    this.grandes = new Lista();
    this.marca = new Uint32Array(1024);
    this.marcaActual = 0;
    this.propias = [];                         // this tab's figure lines, oldest first
    this.propiasQuitadas = new Set();          // those of them let go from `propias` while taken
    this.huellas = null;                       // the fingerprints, once a removal needs them
    this.conHuella = 0;                        // lines fingerprinted so far
    this.tomadas = new Map();                  // a removal line -> the lines it took
    this.vigentes = new Map();                 // a removal's own fingerprint -> its lines still in effect, oldest first
    this.vivasDesde = 0;                       // no line before it is there
  }

  // The bytes of one message: kept, its lines taken by `anadir`.
  guardarTrozo(bytes) {
    this.trozos.push(bytes);
    return this.trozos.length - 1;
  }

  espacio(n) {
    if (this.trozo.length >= n) return;
    for (const k of ["trozo", "desde", "largo", "tipo", "quitada", "estilo", "geo", "cuantos", "marca"])
      this[k] = crecer(this[k], n);
    this.caja = crecer(this.caja, 4 * n);
  }

  indiceDeEstilo(color, ancho) {
    const clave = color + " " + ancho;
    let i = this.estiloDe.get(clave);
    if (i === undefined) {
      i = this.estilos.length;
      this.estilos.push([color, ancho]);
      this.estiloDe.set(clave, i);
    }
    return i;
  }

  // One line at its end, its text, where its bytes lie and what it is
  // (leerLinea's answer, or null for a cut line); `pagina` is this tab's
  // name. Its index.
  anadir(linea, leida, trozo, desde, largo, pagina) {
    const i = this.n;
    this.espacio(i + 1);
    this.n = i + 1;
    this.trozo[i] = trozo;
    this.desde[i] = desde;
    this.largo[i] = largo;
    this.quitada[i] = 0;
    this.cuantos[i] = 0;
    if (leida === null) {
      this.tipo[i] = TIPO.cortada;
      this.textos.set(i, this.textoPropio(i, 0));
    } else if (leida.figura) {
      this.ponerFigura(i, leida.figura, pagina, leida.n);
      // A label's words are the end of its line, after words all ASCII.
      if (this.tipo[i] === TIPO.etiqueta) this.textos.set(i, this.textoPropio(i, linea.length - leida.figura.texto.length));
    } else if (leida.borrado) {
      this.tipo[i] = TIPO.borrado;
    } else if (leida.reposicion) {
      this.tipo[i] = TIPO.reposicion;
    } else {
      this.tipo[i] = TIPO.texto;
      this.textos.set(i, this.textoPropio(i, 0));
    }
    if (this.huellas) this.ponerHuella(i);
    return i;
  }

  // The text of line `i` from byte `desde` on, decoded afresh: a piece of
  // the message's text would keep the whole message's text alive.
  textoPropio(i, desde) {
    return decodificador.decode(this.bytesDe(i).subarray(desde));
  }

  ponerFigura(i, f, pagina, n) {
    const tipo = TIPO_DE_FORMA[f.forma];
    this.tipo[i] = tipo;
    this.estilo[i] = this.indiceDeEstilo(f.color, tipo === TIPO.etiqueta ? f.tamano : f.grosor);
    const v = f.numeros;
    this.numeros = crecer(this.numeros, this.enNumeros + v.length);
    this.geo[i] = this.enNumeros;
    this.cuantos[i] = v.length;
    this.numeros.set(v, this.enNumeros);
    this.enNumeros += v.length;
    this.figuras += 1;
    if (n && n.pagina === pagina) this.propias.push(i);
    this.ponerCaja(i, tipo, f);
    this.ponerEnRejilla(i);
  }

  ponerCaja(i, tipo, f) {
    const v = f.numeros;
    const m = f.grosor / 2;
    let x0, y0, x1, y1;
    switch (tipo) {
      case TIPO.punto: {
        const r = f.grosor * 1.5;
        [x0, y0, x1, y1] = [v[0] - r, v[1] - r, v[0] + r, v[1] + r];
        break;
      }
      case TIPO.rectangulo:
        x0 = Math.min(v[0], v[0] + v[2]) - m;
        x1 = Math.max(v[0], v[0] + v[2]) + m;
        y0 = Math.min(v[1], v[1] + v[3]) - m;
        y1 = Math.max(v[1], v[1] + v[3]) + m;
        break;
      case TIPO.circulo: {
        const r = Math.abs(v[2]) + m;
        [x0, y0, x1, y1] = [v[0] - r, v[1] - r, v[0] + r, v[1] + r];
        break;
      }
      case TIPO.etiqueta: {
        const [izquierda, derecha, arriba, abajo] = alcanceDeEtiqueta(f.texto);
        [x0, y0, x1, y1] = [v[0] - izquierda * f.tamano, v[1] - arriba * f.tamano, v[0] + derecha * f.tamano,
          v[1] + abajo * f.tamano];
        break;
      }
      default:
        x0 = y0 = Infinity;
        x1 = y1 = -Infinity;
        for (let k = 0; k + 1 < v.length; k += 2) {
          x0 = Math.min(x0, v[k]);
          x1 = Math.max(x1, v[k]);
          y0 = Math.min(y0, v[k + 1]);
          y1 = Math.max(y1, v[k + 1]);
        }
        x0 -= m;
        y0 -= m;
        x1 += m;
        y1 += m;
    }
    const c = 4 * i;
    this.caja[c] = x0;
    this.caja[c + 1] = y0;
    this.caja[c + 2] = x1;
    this.caja[c + 3] = y1;
  }

  // The cells a box covers, clamped to the grid: figures off the board sit
  // in its edge cells.
  rangoDeCeldas(x0, y0, x1, y1) {
    const c = (v, tope) => Math.max(0, Math.min(tope - 1, Math.floor(v / CELDA)));
    return [c(x0, COLUMNAS), c(y0, FILAS), c(x1, COLUMNAS), c(y1, FILAS)];
  }

  ponerEnRejilla(i) {
    const c = 4 * i;
    const [x0, y0, x1, y1] = [this.caja[c], this.caja[c + 1], this.caja[c + 2], this.caja[c + 3]];
    if (!(Number.isFinite(x0) && Number.isFinite(y0) && Number.isFinite(x1) && Number.isFinite(y1))) return;
    const [a, b, d, e] = this.rangoDeCeldas(x0, y0, x1, y1);
    if ((d - a + 1) * (e - b + 1) > CELDAS_DE_UNA_GRANDE) {
      this.grandes.poner(i);
      return;
    }
    for (let y = b; y <= e; y++) for (let x = a; x <= d; x++) this.celdas[y * COLUMNAS + x].poner(i);
  }

  // The figures still there, of index below `hasta`, whose ink may reach
  // the box, in the board's order.
  enCaja(x0, y0, x1, y1, hasta = this.n) {
    const marca = ++this.marcaActual;
    if (marca === 0xffffffff) {
      this.marca.fill(0);
      this.marcaActual = 1;
    }
    const salida = new Lista();
    const mirar = (lista) => {
      const d = lista.datos;
      for (let k = 0; k < lista.largo; k++) {
        const i = d[k];
        if (i >= hasta || this.marca[i] === this.marcaActual) continue;
        this.marca[i] = this.marcaActual;
        if (this.quitada[i]) continue;
        const c = 4 * i;
        if (this.caja[c] <= x1 && this.caja[c + 2] >= x0 && this.caja[c + 1] <= y1 && this.caja[c + 3] >= y0)
          salida.poner(i);
      }
    };
    const [a, b, d, e] = this.rangoDeCeldas(x0, y0, x1, y1);
    for (let y = b; y <= e; y++) for (let x = a; x <= d; x++) mirar(this.celdas[y * COLUMNAS + x]);
    mirar(this.grandes);
    return salida.datos.subarray(0, salida.largo).sort();
  }

  esFigura(i) {
    const t = this.tipo[i];
    return t >= TIPO.punto && t <= TIPO.etiqueta;
  }

  bytesDe(i) {
    return this.trozos[this.trozo[i]].subarray(this.desde[i], this.desde[i] + this.largo[i]);
  }

  // ---- removals ----

  // Fingerprints are computed for every line held the first time a removal
  // names one, in steps of at most `presupuesto` ms; true once all are.
  prepararHuellas(presupuesto) {
    if (!this.huellas) {
      this.huellas = new Map();   // fingerprint -> newest line with it, or -1
      this.anterior = new Int32Array(this.trozo.length);
      this.conHuella = 0;
    }
    const hasta = performance.now() + presupuesto;
    while (this.conHuella < this.n) {
      this.ponerHuella(this.conHuella);
      if ((this.conHuella & 1023) === 0 && performance.now() > hasta) return false;
    }
    return true;
  }

  ponerHuella(i) {
    if (this.anterior.length <= i) this.anterior = crecer(this.anterior, this.trozo.length);
    if (this.conHuella !== i) return;  // the rest wait for prepararHuellas
    this.conHuella = i + 1;
    const t = this.tipo[i];
    if (t === TIPO.borrado || t === TIPO.cortada || t === TIPO.reposicion) {
      this.anterior[i] = -1;
      return;
    }
    const [alto, bajo] = huellaPartida(this.trozos[this.trozo[i]], this.desde[i], this.desde[i] + this.largo[i]);
    const clave = alto * 0x100000000 + bajo;  // not exact past 2^53: a key may stand for two fingerprints
    const previa = this.huellas.get(clave);
    this.anterior[i] = previa === undefined ? -1 : previa;
    this.huellas.set(clave, i);
  }

  // A removal's fingerprint: the newest earlier line with it still there,
  // or -1.
  buscar(huella) {
    const alto = parseInt(huella.slice(0, 8), 16), bajo = parseInt(huella.slice(8), 16);
    let i = this.huellas.get(alto * 0x100000000 + bajo);
    while (i !== undefined && i >= 0) {
      if (!this.quitada[i]) {
        const [a, b] = huellaPartida(this.trozos[this.trozo[i]], this.desde[i], this.desde[i] + this.largo[i]);
        if (a === alto && b === bajo) return i;
      }
      i = this.anterior[i];
    }
    return -1;
  }

  quitar(i, por) {
    this.quitada[i] = 1;
    if (this.esFigura(i)) this.figuras -= 1;
    por.push(i);
  }

  // Removal line `i` applied: for each fingerprint, the newest earlier line
  // with it still there; `todo` every earlier line. The lines it took.
  borrar(i, borrado) {
    const tomadas = [];
    if (borrado.todo) {
      for (let k = this.vivasDesde; k < i; k++) {
        const t = this.tipo[k];
        if (!this.quitada[k] && t !== TIPO.borrado && t !== TIPO.reposicion) this.quitar(k, tomadas);
      }
      this.vivasDesde = i;
    } else {
      for (const h of borrado.huellas) {
        const k = this.buscar(h);
        if (k >= 0) this.quitar(k, tomadas);
      }
    }
    this.tomadas.set(i, tomadas);
    const propia = huellaTexto(...huellaPartida(this.bytesDe(i)));
    const vigentes = this.vigentes.get(propia);
    if (vigentes) vigentes.push(i);
    else this.vigentes.set(propia, [i]);
    return tomadas;
  }

  // `reponer`: the newest earlier removal with that fingerprint still in
  // effect is taken back. Every line it took is still taken by it alone (a
  // removal takes only lines that are there, and only this gives them
  // back): the lines there again.
  reponer(huella) {
    const vigentes = this.vigentes.get(huella);
    if (!vigentes) return [];
    const borrado = vigentes.pop();
    if (vigentes.length === 0) this.vigentes.delete(huella);
    const vueltas = this.tomadas.get(borrado);
    this.tomadas.delete(borrado);
    for (const k of vueltas) {
      this.quitada[k] = 0;
      if (this.esFigura(k)) this.figuras += 1;
      if (k < this.vivasDesde) this.vivasDesde = k;
      if (this.propiasQuitadas.delete(k)) this.volverPropia(k);
    }
    return vueltas;
  }

  // A removal or a taking back, line `i` as leerLinea read it: the lines it
  // took, or gave back.
  aplicar(i, leida) {
    return leida.borrado ? this.borrar(i, leida.borrado) : this.reponer(leida.reposicion.huella);
  }

  // ---- what the page shows of it ----

  // The text of line `i`, decoded again from its bytes.
  textoDe(i, decodificador) {
    return decodificador.decode(this.bytesDe(i));
  }

  // This tab's newest figure still there, skipping `salvo`; -1 when none.
  ultimaPropia(salvo) {
    while (this.propias.length && this.quitada[this.propias[this.propias.length - 1]])
      this.propiasQuitadas.add(this.propias.pop());
    for (let k = this.propias.length - 1; k >= 0; k--) {
      const i = this.propias[k];
      if (!this.quitada[i] && !salvo.has(i)) return i;
    }
    return -1;
  }

  // One of this tab's figures given back, in its place among the others.
  volverPropia(i) {
    const p = this.propias;
    let k = p.length;
    while (k > 0 && p[k - 1] > i) k--;
    p.splice(k, 0, i);
  }

  // A figure as leerLinea gives it, from the stored numbers.
  figuraDe(i) {
    const [color, ancho] = this.estilos[this.estilo[i]];
    const forma = FORMA_DE_TIPO[this.tipo[i]];
    const numeros = Array.from(this.numeros.subarray(this.geo[i], this.geo[i] + this.cuantos[i]));
    return { forma, color, grosor: forma === "texto" ? 0.2 : ancho, tamano: forma === "texto" ? ancho : 1.5, numeros,
      texto: this.textos.get(i) };
  }
}
