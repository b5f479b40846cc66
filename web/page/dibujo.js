// Drawing figures on a 2D canvas: many at once from the packed form a tile
// is sent in (by the painters' threads, or the page's own when it has no
// worker), and one at a time as leerLinea reads it (a stroke being drawn,
// a line waiting for the board, what the eraser touches).

import { ANCHO, ALTO } from "./lenguaje.js";

export const GRIS = "#c8ccd0";  // around the board
export const BLANCO = "#ffffff";
export const LETRA = '"DejaVu Sans", sans-serif';

// m: [a, b, c, d, e, f], board units to the canvas's pixels, a scale and a
// quarter turn at most; s its scale.
export function enPizarra(c, m) {
  c.setTransform(m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The grey around the board and the board's white, over the whole canvas
// or the clip in force.
export function fondo(c, m) {
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.fillStyle = GRIS;
  c.fillRect(0, 0, c.canvas.width, c.canvas.height);
  enPizarra(c, m);
  c.fillStyle = BLANCO;
  c.fillRect(0, 0, ANCHO, ALTO);
}

function recortarAPizarra(c, m) {
  enPizarra(c, m);
  c.beginPath();
  c.rect(0, 0, ANCHO, ALTO);
  c.clip();
}

// A job: base (the tile as it was, or null), limpiar (start from the
// background), region ([x0, y0, x1, y1] cleared first, and the first
// `enRegion` figures drawn in it alone), then the figures in order:
// tipos (1 punto .. 6 texto), estilos, cuantos (numbers of each),
// numeros, textos (one for each label).
export function pintarTrabajo(c, t, estilos) {
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.globalAlpha = 1;
  if (t.base) {
    c.clearRect(0, 0, c.canvas.width, c.canvas.height);
    c.drawImage(t.base, 0, 0);
    if (typeof t.base.close === "function") t.base.close();
  }
  if (t.limpiar || !t.base) fondo(c, t.m);
  const pintor = new Pintor(c, t, estilos);
  if (t.region) {
    // Cleared in whole pixels: a clip's partly covered edge would leave a
    // trace of what was removed.
    const [x0, y0, x1, y1] = t.region;
    const m = t.m;
    const xs = [x0 * m[0] + y0 * m[2], x1 * m[0] + y1 * m[2]].map((v) => v + m[4]);
    const ys = [x0 * m[1] + y0 * m[3], x1 * m[1] + y1 * m[3]].map((v) => v + m[5]);
    const [px, py] = [Math.floor(Math.min(...xs)), Math.floor(Math.min(...ys))];
    c.save();
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.beginPath();
    c.rect(px, py, Math.ceil(Math.max(...xs)) - px, Math.ceil(Math.max(...ys)) - py);
    c.clip();
    fondo(c, t.m);
    recortarAPizarra(c, t.m);
    pintor.figuras(0, t.enRegion);
    c.restore();
  }
  c.save();
  recortarAPizarra(c, t.m);
  pintor.figuras(t.region ? t.enRegion : 0, t.tipos.length);
  c.restore();
}

class Pintor {
  constructor(c, t, estilos) {
    this.c = c;
    this.t = t;
    this.estilos = estilos;
    this.estilo = -1;
    this.letra = -1;
    this.p = 0;       // where the next figure's numbers begin
    this.etiqueta = 0;
  }

  figuras(desde, hasta) {
    const { c, t } = this;
    const m = t.m, s = t.s;
    c.lineCap = "round";
    c.lineJoin = "round";
    // A restore took back the colour, the width and the letters.
    this.estilo = -1;
    this.letra = -1;
    if (desde === 0) {
      this.p = 0;
      this.etiqueta = 0;
    }
    for (let k = desde; k < hasta; k++) {
      const n = t.cuantos[k];
      const v = t.numeros, p = this.p;
      this.p += n;
      const e = t.estilos[k];
      const [color, ancho] = this.estilos[e];
      if (e !== this.estilo) {
        c.strokeStyle = color;
        c.fillStyle = color;
        c.lineWidth = ancho;
        this.estilo = e;
      }
      c.beginPath();
      switch (t.tipos[k]) {
        case 1:
          c.arc(v[p], v[p + 1], ancho * 1.5, 0, 2 * Math.PI);
          c.fill();
          break;
        case 2:
          c.moveTo(v[p], v[p + 1]);
          c.lineTo(v[p + 2], v[p + 3]);
          c.stroke();
          break;
        case 3:
          c.rect(v[p], v[p + 1], v[p + 2], v[p + 3]);
          c.stroke();
          break;
        case 4:
          c.arc(v[p], v[p + 1], Math.abs(v[p + 2]), 0, 2 * Math.PI);
          c.stroke();
          break;
        case 5:
          c.moveTo(v[p], v[p + 1]);
          for (let i = 2; i + 1 < n; i += 2) c.lineTo(v[p + i], v[p + i + 1]);
          c.stroke();
          break;
        case 6: {
          // In pixels, so that small letters keep their shape at any scale.
          const texto = t.textos[this.etiqueta++];
          c.setTransform(m[0] / s, m[1] / s, m[2] / s, m[3] / s, m[4], m[5]);
          if (this.letra !== ancho) {
            c.font = `${ancho * s}px ${LETRA}`;
            c.textBaseline = "alphabetic";
            this.letra = ancho;
          }
          c.fillText(texto, v[p] * s, v[p + 1] * s);
          enPizarra(c, m);
          break;
        }
      }
    }
  }
}

// One figure as leerLinea reads it, with `m` and `s` as above; `resalte`
// draws it in that colour, a little wider; `tenue` lighter and dashed, as
// a line not yet on the board.
export function trazar(c, f, m, s, { resalte = null, tenue = false } = {}) {
  c.save();
  recortarAPizarra(c, m);
  const color = resalte || f.color;
  c.strokeStyle = color;
  c.fillStyle = color;
  c.lineWidth = resalte ? f.grosor + 0.3 : f.grosor;
  c.lineCap = "round";
  c.lineJoin = "round";
  if (tenue) {
    c.globalAlpha = 0.45;
    c.setLineDash([Math.max(f.grosor * 2, 0.3), Math.max(f.grosor * 2, 0.3)]);
  }
  const n = f.numeros;
  c.beginPath();
  switch (f.forma) {
    case "punto":
      c.arc(n[0], n[1], f.grosor * 1.5, 0, 2 * Math.PI);
      c.fill();
      break;
    case "linea":
      c.moveTo(n[0], n[1]);
      c.lineTo(n[2], n[3]);
      c.stroke();
      break;
    case "rectangulo":
      c.rect(n[0], n[1], n[2], n[3]);
      c.stroke();
      break;
    case "circulo":
      c.arc(n[0], n[1], Math.abs(n[2]), 0, 2 * Math.PI);
      c.stroke();
      break;
    case "trazo":
      c.moveTo(n[0], n[1]);
      for (let i = 2; i + 1 < n.length; i += 2) c.lineTo(n[i], n[i + 1]);
      c.stroke();
      break;
    case "texto":
      c.setTransform(m[0] / s, m[1] / s, m[2] / s, m[3] / s, m[4], m[5]);
      c.font = `${f.tamano * s}px ${LETRA}`;
      c.textBaseline = "alphabetic";
      c.fillText(f.texto, n[0] * s, n[1] * s);
      break;
  }
  c.restore();
}
