// The tools and the hand: mouse, pen and fingers draw (one finger draws,
// two zoom and move), the eraser removes what it passes near, the wheel or
// two fingers on a touchpad move the board and a pinch (ctrl+wheel) zooms,
// and the keys choose tools.

import { COLORES, GROSOR, TAMANO, MEDIDA_MAXIMA, atributo, palabras, leerLinea } from "./lenguaje.js";
import { LETRA } from "./dibujo.js";

const TOLERANCIA = 0.5;  // how near the eraser must pass, in board units
const TECLAS = { t: "trazo", l: "linea", r: "rectangulo", c: "circulo", x: "texto", b: "borrador" };
const PIXELES_POR_LINEA = 16;  // a wheel that counts in lines

function distanciaASegmento(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const largo = dx * dx + dy * dy;
  const t = largo ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / largo)) : 0;
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

const medidor = document.createElement("canvas").getContext("2d");

// Whether the eraser at (x, y) touches figure f.
export function toca(f, x, y) {
  const v = f.numeros;
  const cerca = TOLERANCIA + f.grosor / 2;
  switch (f.forma) {
    case "punto": return Math.hypot(x - v[0], y - v[1]) <= cerca + f.grosor * 1.5;
    case "linea": return distanciaASegmento(x, y, v[0], v[1], v[2], v[3]) <= cerca;
    case "circulo": return Math.abs(Math.hypot(x - v[0], y - v[1]) - Math.abs(v[2])) <= cerca;
    case "rectangulo": {
      const [a, b, c, d] = [v[0], v[1], v[0] + v[2], v[1] + v[3]];
      return [[a, b, c, b], [c, b, c, d], [c, d, a, d], [a, d, a, b]].some((s) => distanciaASegmento(x, y, ...s) <= cerca);
    }
    case "trazo":
      for (let i = 0; i + 3 < v.length; i += 2) if (distanciaASegmento(x, y, v[i], v[i + 1], v[i + 2], v[i + 3]) <= cerca) return true;
      return false;
    case "texto": {
      medidor.font = `${f.tamano * 100}px ${LETRA}`;
      const ancho = medidor.measureText(f.texto).width / 100;
      return x >= v[0] - TOLERANCIA && x <= v[0] + ancho + TOLERANCIA &&
        y >= v[1] - f.tamano - TOLERANCIA && y <= v[1] + 0.3 * f.tamano + TOLERANCIA;
    }
  }
  return false;
}

// p: {lienzo, vista, tablero, mover(), boceto(), mandar(linea sin n, conNumero), borrar(indices), deshacer(),
// nota(texto), T, puedeDibujar(), alNegar()}: what the page's key lets it do
// is the page's to say; the hand only asks.
export class Herramientas {
  constructor(p) {
    this.p = p;
    this.herramienta = "trazo";
    this.enCurso = null;          // {forma, puntos, tocadas}
    this.punteros = new Map();    // pointerId -> [clientX, clientY]
    this.gesto = null;            // {distancia, medio} while two fingers are down
    this.arrastre = null;         // [clientX, clientY] while the middle button moves the view
    this.campos = {
      color: document.getElementById("color"), grosor: document.getElementById("grosor"),
      texto: document.getElementById("texto"), tamano: document.getElementById("tamano"),
      muestras: document.getElementById("muestras"),
    };
    this.botones = document.querySelectorAll("#herramientas button");
    for (const boton of this.botones) boton.addEventListener("click", () => this.elegir(boton.dataset.herramienta));
    this.prepararColores();
    this.prepararPunteros();
    this.prepararTeclas();
  }

  // Whether the tools work: idle, and any stroke in progress dropped, while
  // the page may not draw.
  permitir(puede) {
    for (const control of document.querySelectorAll("button.dibujo, input.dibujo, .dibujo button, .dibujo input"))
      control.disabled = !puede;
    if (!puede && this.enCurso) this.cancelar();
  }

  elegir(nombre) {
    this.herramienta = nombre;
    for (const b of this.botones) b.setAttribute("aria-pressed", String(b.dataset.herramienta === nombre));
    document.body.classList.toggle("conTexto", nombre === "texto");
  }

  prepararColores() {
    const { color, muestras } = this.campos;
    for (const [nombre, hex] of Object.entries(COLORES)) {
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.color = nombre;
      b.title = nombre;
      b.setAttribute("aria-label", nombre);
      b.style.background = hex;
      b.addEventListener("click", () => {
        color.value = hex;
        this.marcarMuestra();
      });
      muestras.appendChild(b);
    }
    color.addEventListener("input", () => this.marcarMuestra());
    this.marcarMuestra();
  }

  marcarMuestra() {
    const { color, muestras } = this.campos;
    for (const b of muestras.children) b.setAttribute("aria-pressed", String(COLORES[b.dataset.color] === color.value));
  }

  // ---- the lines the tools write ----

  medida(valor, porDefecto) {
    const n = Number(valor);
    return n > 0 && n <= MEDIDA_MAXIMA ? Math.round(n * 100) / 100 : porDefecto;
  }

  // A named colour goes by its name, which a person with nc reads.
  atributos(deTexto) {
    const partes = [];
    const c = this.campos.color.value.toLowerCase();
    const nombre = Object.keys(COLORES).find((k) => COLORES[k] === c);
    if (c !== COLORES.negro) partes.push(`color=${nombre || c}`);
    if (deTexto) {
      const t = this.medida(this.campos.tamano.value, TAMANO);
      if (t !== TAMANO) partes.push(`tamano=${t}`);
    } else {
      const g = this.medida(this.campos.grosor.value, GROSOR);
      if (g !== GROSOR) partes.push(`grosor=${g}`);
    }
    return partes;
  }

  // A label's text is text: `--` goes before it when it would otherwise
  // read as an attribute (or as the `--` itself).
  lineaDeTexto(punto, texto, numeracion) {
    const primera = palabras(texto)[0] || "";
    const ambigua = primera === "--" || atributo({}, primera, true);
    return ["texto", ...punto, numeracion, ...this.atributos(true), ...(ambigua ? ["--"] : []), texto].join(" ");
  }

  lineaDe(trazo, numeracion) {
    const p = trazo.puntos;
    const [x0, y0] = p[0];
    const [x1, y1] = p[p.length - 1];
    const r = (v) => Math.round(v * 100) / 100;
    let numeros;
    switch (trazo.forma) {
      case "trazo": numeros = p.flat(); if (p.length === 1) numeros.push(x0, y0); break;
      case "linea": numeros = [x0, y0, x1, y1]; break;
      case "rectangulo": numeros = [Math.min(x0, x1), Math.min(y0, y1), r(Math.abs(x1 - x0)), r(Math.abs(y1 - y0))]; break;
      case "circulo": numeros = [x0, y0, r(Math.hypot(x1 - x0, y1 - y0))]; break;
    }
    return [trazo.forma, ...numeros, ...this.atributos(false), ...(numeracion ? [numeracion] : [])].join(" ");
  }

  // What the stroke in progress would be, for the sketch.
  boceto() {
    if (!this.enCurso || this.enCurso.forma === "borrador") return null;
    return leerLinea(this.lineaDe(this.enCurso, null)).figura || null;
  }

  // ---- the eraser ----

  // Along the eraser's path, in steps no longer than its reach.
  borrarHacia(punto) {
    const { tablero } = this.p;
    const curso = this.enCurso;
    const ultimo = curso.puntos[curso.puntos.length - 1];
    const pasos = Math.max(1, Math.ceil(Math.hypot(punto[0] - ultimo[0], punto[1] - ultimo[1]) / (TOLERANCIA / 2)));
    for (let i = 1; i <= pasos; i++) {
      const x = ultimo[0] + ((punto[0] - ultimo[0]) * i) / pasos;
      const y = ultimo[1] + ((punto[1] - ultimo[1]) * i) / pasos;
      const cerca = tablero.enCaja(x - TOLERANCIA, y - TOLERANCIA, x + TOLERANCIA, y + TOLERANCIA);
      for (const k of cerca) {
        if (curso.tocadas.has(k)) continue;
        const f = tablero.figuraDe(k);
        if (toca(f, x, y)) curso.tocadas.set(k, f);
      }
    }
    curso.puntos.push(punto);
  }

  // ---- mouse, pen and fingers ----

  aPizarra(evento) {
    const { lienzo, vista } = this.p;
    const caja = lienzo.getBoundingClientRect();
    const ppp = lienzo.width / Math.max(1, caja.width);
    const [x, y] = vista.enPizarra((evento.clientX - caja.left) * ppp, (evento.clientY - caja.top) * ppp);
    return [Math.round(x * 100) / 100, Math.round(y * 100) / 100];
  }

  enLienzo(clientX, clientY) {
    const { lienzo } = this.p;
    const caja = lienzo.getBoundingClientRect();
    const ppp = lienzo.width / Math.max(1, caja.width);
    return [(clientX - caja.left) * ppp, (clientY - caja.top) * ppp, ppp];
  }

  dosDedos() {
    const [a, b] = [...this.punteros.values()];
    return { distancia: Math.hypot(a[0] - b[0], a[1] - b[1]), medio: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] };
  }

  cancelar() {
    this.enCurso = null;
    this.p.boceto();
  }

  prepararPunteros() {
    const { lienzo } = this.p;
    lienzo.addEventListener("pointerdown", (e) => this.alBajar(e));
    lienzo.addEventListener("pointermove", (e) => this.alMover(e));
    lienzo.addEventListener("pointerup", (e) => this.alSoltar(e));
    lienzo.addEventListener("pointercancel", (e) => this.alSoltar(e));
    // Two fingers on a touchpad scroll: the board moves. A pinch on it
    // comes as ctrl+wheel, and so does ctrl with a mouse's wheel: a zoom.
    lienzo.addEventListener("wheel", (e) => {
      e.preventDefault();
      const unidad = e.deltaMode === 1 ? PIXELES_POR_LINEA : e.deltaMode === 2 ? lienzo.clientHeight : 1;
      const [px, py, ppp] = this.enLienzo(e.clientX, e.clientY);
      if (e.ctrlKey) this.p.vista.ampliar(Math.exp((-e.deltaY * unidad) / 200), px, py);
      else this.p.vista.desplazar(-e.deltaX * unidad * ppp, -e.deltaY * unidad * ppp);
      this.p.mover();
    }, { passive: false });
  }

  alBajar(evento) {
    const { lienzo, T } = this.p;
    this.punteros.set(evento.pointerId, [evento.clientX, evento.clientY]);
    lienzo.setPointerCapture(evento.pointerId);
    if (this.punteros.size === 2) {
      this.cancelar();   // the first finger was not drawing after all
      this.gesto = this.dosDedos();
      return;
    }
    if (this.punteros.size > 2 || this.gesto) return;
    if (evento.button === 1) {
      this.arrastre = [evento.clientX, evento.clientY];
      return;
    }
    if (!evento.isPrimary || evento.button > 0) return;
    if (!this.p.puedeDibujar()) {
      this.p.alNegar();
      return;
    }
    const punto = this.aPizarra(evento);
    if (this.herramienta === "texto") {
      const texto = this.campos.texto.value;
      if (texto.trim() === "") {
        this.p.nota(T.escribePrimero);
        this.campos.texto.focus();
        return;
      }
      this.p.mandar((n) => this.lineaDeTexto(punto, texto, n));
      return;
    }
    this.enCurso = { forma: this.herramienta, puntos: [punto], tocadas: new Map() };
    if (this.herramienta === "borrador") this.borrarHacia(punto);
    this.p.boceto();
  }

  alMover(evento) {
    if (!this.punteros.has(evento.pointerId)) return;
    this.punteros.set(evento.pointerId, [evento.clientX, evento.clientY]);
    const { vista } = this.p;
    if (this.gesto && this.punteros.size === 2) {
      const ahora = this.dosDedos();
      const [mx, my, ppp] = this.enLienzo(ahora.medio[0], ahora.medio[1]);
      vista.ampliar(this.gesto.distancia > 0 ? ahora.distancia / this.gesto.distancia : 1, mx, my);
      vista.desplazar((ahora.medio[0] - this.gesto.medio[0]) * ppp, (ahora.medio[1] - this.gesto.medio[1]) * ppp);
      this.gesto = ahora;
      this.p.mover();
      return;
    }
    if (this.arrastre) {
      const [, , ppp] = this.enLienzo(0, 0);
      vista.desplazar((evento.clientX - this.arrastre[0]) * ppp, (evento.clientY - this.arrastre[1]) * ppp);
      this.arrastre = [evento.clientX, evento.clientY];
      this.p.mover();
      return;
    }
    if (!this.enCurso || !evento.isPrimary) return;
    const eventos = evento.getCoalescedEvents ? evento.getCoalescedEvents() : [];
    for (const e of eventos.length ? eventos : [evento]) {
      const punto = this.aPizarra(e);
      const curso = this.enCurso;
      const ultimo = curso.puntos[curso.puntos.length - 1];
      if (curso.forma === "borrador") this.borrarHacia(punto);
      else if (curso.forma !== "trazo") curso.puntos[1] = punto;
      else if (Math.hypot(punto[0] - ultimo[0], punto[1] - ultimo[1]) >= 0.05) curso.puntos.push(punto);
    }
    this.p.boceto();
  }

  alSoltar(evento) {
    if (!this.punteros.delete(evento.pointerId)) return;
    if (this.gesto) {
      if (this.punteros.size === 0) this.gesto = null;  // the last finger up: the next touch draws
      return;
    }
    this.arrastre = null;
    if (!this.enCurso || !evento.isPrimary) return;
    if (evento.type === "pointerup" && this.enCurso.forma === "borrador") this.borrarHacia(this.aPizarra(evento));
    const trazo = this.enCurso;
    this.enCurso = null;
    this.p.boceto();
    if (evento.type !== "pointerup") return;
    if (trazo.forma === "borrador") {
      this.p.borrar([...trazo.tocadas.keys()]);
      return;
    }
    const punto = this.aPizarra(evento);
    if (trazo.forma !== "trazo") trazo.puntos[1] = punto;
    else trazo.puntos.push(punto);
    this.p.mandar((n) => this.lineaDe(trazo, n));
  }

  // Keys: a tool each, undo, zoom; Esc drops a stroke in progress. Not
  // while typing in a field of the bar.
  prepararTeclas() {
    document.addEventListener("keydown", (evento) => {
      const enCampo = evento.target instanceof HTMLInputElement && evento.target.type !== "color";
      if (evento.key === "Escape") {
        if (this.enCurso) this.cancelar();
        return;
      }
      if ((evento.ctrlKey || evento.metaKey) && !evento.shiftKey && evento.key.toLowerCase() === "z") {
        if (enCampo) return;
        evento.preventDefault();
        if (this.p.puedeDibujar()) this.p.deshacer();
        return;
      }
      if (enCampo || evento.ctrlKey || evento.metaKey || evento.altKey) return;
      const tecla = evento.key.toLowerCase();
      const { vista } = this.p;
      if (Object.prototype.hasOwnProperty.call(TECLAS, tecla)) {
        if (this.p.puedeDibujar()) this.elegir(TECLAS[tecla]);
        return;
      }
      if (tecla === "+" || tecla === "=") vista.ampliar(1.25);
      else if (tecla === "-") vista.ampliar(0.8);
      else if (tecla === "0") vista.ajustar();
      else return;
      this.p.mover();
    });
  }
}
