// The view: the board as large as the canvas lets it keep its shape, turned
// a quarter when the canvas stands upright on a narrow screen (a phone held
// upright shows the board along its length), zoomed and moved. Pixels are
// the canvas's own; the view moves in whole pixels, so that tiles drawn
// before land on whole pixels again.

import { ANCHO, ALTO } from "./lenguaje.js";

export const ZOOM_MINIMO = 0.5;
export const ZOOM_MAXIMO = 20;
const ANGOSTA = 600;  // CSS pixels: narrower than this, an upright canvas turns the board

export class Vista {
  constructor() {
    this.zoom = 1;
    this.cx = ANCHO / 2;  // the board point at the canvas centre
    this.cy = ALTO / 2;
    this.girada = false;
    this.ancho = 1;
    this.alto = 1;
    this.situar();
  }

  // The canvas's size in pixels and in CSS pixels.
  medir(ancho, alto, anchoCss) {
    this.ancho = ancho;
    this.alto = alto;
    this.girada = alto > ancho && anchoCss < ANGOSTA;
    this.situar();
  }

  situar() {
    const [a, b] = this.girada ? [ALTO, ANCHO] : [ANCHO, ALTO];
    this.escala = Math.min(this.ancho / a, this.alto / b) * this.zoom;
    // Where the board's origin would be in "world" pixels, whose grid the
    // tiles follow; the canvas shows them from (panX, panY).
    const [wx, wy] = this.mundo(this.cx, this.cy);
    this.panX = Math.round(wx - this.ancho / 2);
    this.panY = Math.round(wy - this.alto / 2);
  }

  // A board point in world pixels.
  mundo(x, y) {
    return this.girada ? [-y * this.escala, x * this.escala] : [x * this.escala, y * this.escala];
  }

  // Board units to canvas pixels, as [a, b, c, d, e, f].
  matriz(dx = -this.panX, dy = -this.panY) {
    const s = this.escala;
    return this.girada ? [0, s, -s, 0, dx, dy] : [s, 0, 0, s, dx, dy];
  }

  enLienzo(x, y) {
    const [wx, wy] = this.mundo(x, y);
    return [wx - this.panX, wy - this.panY];
  }

  enPizarra(px, py) {
    const wx = px + this.panX, wy = py + this.panY;
    return this.girada ? [wy / this.escala, -wx / this.escala] : [wx / this.escala, wy / this.escala];
  }

  // Zooms by `factor` keeping the board point under canvas pixel (px, py).
  ampliar(factor, px = this.ancho / 2, py = this.alto / 2) {
    const [bx, by] = this.enPizarra(px, py);
    this.zoom = Math.min(ZOOM_MAXIMO, Math.max(ZOOM_MINIMO, this.zoom * factor));
    this.situar();
    const [nx, ny] = this.enLienzo(bx, by);
    this.desplazar(px - nx, py - ny);
  }

  // Moves the board by (dx, dy) canvas pixels.
  desplazar(dx, dy) {
    const [ax, ay] = this.enPizarra(this.ancho / 2, this.alto / 2);
    const [bx, by] = this.enPizarra(this.ancho / 2 - dx, this.alto / 2 - dy);
    this.cx += bx - ax;
    this.cy += by - ay;
    this.situar();
  }

  ajustar() {
    this.zoom = 1;
    this.cx = ANCHO / 2;
    this.cy = ALTO / 2;
    this.situar();
  }
}
