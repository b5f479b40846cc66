// The figure language the pizarra server carries, as lines of text: what a
// line is, its fingerprint, and the SVG that `pizarra-board render` writes
// for it. Read one character at a time, without regular expressions or
// splitting, so that a board of a million lines reads in well under a second.

// The board's own coordinates, whatever the window: 40 wide, 30 high, x to
// the right and y downwards from the top left corner.
export const ANCHO = 40;
export const ALTO = 30;
export const GROSOR = 0.2;  // line width, in board units
export const TAMANO = 1.5;  // a label's letter height
export const MEDIDA_MAXIMA = 20;

export const COLORES = Object.freeze({
  negro: "#000000", blanco: "#ffffff", gris: "#808080", rojo: "#d01010",
  verde: "#138a13", azul: "#1040e0", amarillo: "#e6c000", naranja: "#f07800",
  morado: "#8020a0", rosa: "#f060a0", marron: "#804010", cian: "#00a0b0",
});
const NOMBRES_DE_COLOR = new Map(Object.entries(COLORES));
const FORMAS = new Map([
  ["punto", "punto"], ["linea", "linea"], ["línea", "linea"], ["rectangulo", "rectangulo"],
  ["rectángulo", "rectangulo"], ["circulo", "circulo"], ["círculo", "circulo"], ["trazo", "trazo"],
  ["texto", "texto"],
]);
const ARIDAD = { punto: 2, linea: 4, rectangulo: 4, circulo: 3 };
const NADA = Object.freeze({});
// Exact powers of ten: a decimal of at most 15 digits divided by one of
// them is the double Number() reads.
const POTENCIAS = Array.from({ length: 16 }, (_, k) => 10 ** k);

const ESPACIO = 32, TAB = 9, PUNTO = 46, MAS = 43, MENOS = 45, CERO = 48, NUEVE = 57;

function blanco(c) {
  return c === ESPACIO || c === TAB;
}

function saltarBlancos(s, i) {
  while (i < s.length && blanco(s.charCodeAt(i))) i++;
  return i;
}

function finDeToken(s, i) {
  while (i < s.length && !blanco(s.charCodeAt(i))) i++;
  return i;
}

// [-+]?(digits[.digits?] | .digits), no exponent: its value, or NaN.
export function numeroDe(s, i = 0, j = s.length) {
  let k = i;
  let c = s.charCodeAt(k);
  const negativo = c === MENOS;
  if (c === MAS || c === MENOS) k++;
  let mantisa = 0, cifras = 0, decimales = 0;
  while (k < j && (c = s.charCodeAt(k)) >= CERO && c <= NUEVE) {
    mantisa = mantisa * 10 + (c - CERO);
    cifras++;
    k++;
  }
  if (k < j && s.charCodeAt(k) === PUNTO) {
    k++;
    while (k < j && (c = s.charCodeAt(k)) >= CERO && c <= NUEVE) {
      mantisa = mantisa * 10 + (c - CERO);
      cifras++;
      decimales++;
      k++;
    }
  }
  if (k !== j || cifras === 0) return NaN;
  if (cifras > 15) return Number(s.slice(i, j));
  const valor = decimales ? mantisa / POTENCIAS[decimales] : mantisa;
  return negativo ? -valor : valor;
}

function esHex(c) {
  return (c >= CERO && c <= NUEVE) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);
}

// A name of the twelve, or #rgb / #rrggbb as written; null otherwise.
export function colorDe(valor) {
  const nombrado = NOMBRES_DE_COLOR.get(valor);
  if (nombrado !== undefined) return nombrado;
  if ((valor.length !== 4 && valor.length !== 7) || valor.charCodeAt(0) !== 35) return null;
  for (let i = 1; i < valor.length; i++) if (!esHex(valor.charCodeAt(i))) return null;
  return valor;
}

// n=PAGINA.NUMERO: 1-16 of a-z and 0-9, a dot, 1-15 digits not starting with 0.
function numeracionDe(valor) {
  const punto = valor.indexOf(".");
  if (punto < 1 || punto > 16 || valor.length - punto - 1 < 1 || valor.length - punto - 1 > 15) return null;
  for (let i = 0; i < punto; i++) {
    const c = valor.charCodeAt(i);
    if (!((c >= 97 && c <= 122) || (c >= CERO && c <= NUEVE))) return null;
  }
  if (valor.charCodeAt(punto + 1) === CERO) return null;
  for (let i = punto + 1; i < valor.length; i++) {
    const c = valor.charCodeAt(i);
    if (c < CERO || c > NUEVE) return null;
  }
  return { pagina: valor.slice(0, punto), numero: Number(valor.slice(punto + 1)) };
}

// key=value: color (a name or #rgb/#rrggbb), n (the sending page and its
// number there) and grosor or, for labels, tamano (above 0, up to 20).
// False when it is not one of them.
export function atributo(figura, token, deTexto) {
  const igual = token.indexOf("=");
  if (igual <= 0) return false;
  const clave = token.slice(0, igual);
  const valor = token.slice(igual + 1);
  if (clave === "color") {
    const c = colorDe(valor);
    if (c === null) return false;
    figura.color = c;
    return true;
  }
  if (clave === "n") {
    const n = numeracionDe(valor);
    if (n === null) return false;
    figura.n = n;
    return true;
  }
  if (clave !== (deTexto ? "tamano" : "grosor")) return false;
  const n = numeroDe(valor);
  if (!(n > 0 && n <= MEDIDA_MAXIMA)) return false;
  figura[clave] = n;
  return true;
}

// Spaces and tabs part the words of a line.
export function palabras(texto) {
  const salida = [];
  let i = saltarBlancos(texto, 0);
  while (i < texto.length) {
    const j = finDeToken(texto, i);
    salida.push(texto.slice(i, j));
    i = saltarBlancos(texto, j);
  }
  return salida;
}

// What a line is: {figura}, {borrado: {todo, huellas}}, {reposicion:
// {huella}} (a removal taken back, named by its own fingerprint), or {} for
// text that is not of the language; with n when it carries its page's number.
export function leerLinea(linea) {
  const i = saltarBlancos(linea, 0);
  if (i === linea.length) return NADA;
  const j = finDeToken(linea, i);
  const cabeza = linea.slice(i, j);
  if (cabeza === "borrar") return leerBorrado(linea, j);
  if (cabeza === "reponer") return leerReposicion(linea, j);
  const forma = FORMAS.get(cabeza);
  if (forma === undefined) return NADA;
  const figura = { forma, color: COLORES.negro, grosor: GROSOR, tamano: TAMANO, numeros: [] };
  if (forma === "texto") return leerTexto(figura, linea, j);
  let atributos = false;
  let k = saltarBlancos(linea, j);
  while (k < linea.length) {
    const fin = finDeToken(linea, k);
    const valor = atributos ? NaN : numeroDe(linea, k, fin);
    if (valor === valor) figura.numeros.push(valor);
    else if (atributo(figura, linea.slice(k, fin), false)) atributos = true;
    else return NADA;
    k = saltarBlancos(linea, fin);
  }
  const n = figura.numeros.length;
  if (forma === "trazo" ? n < 4 || n % 2 !== 0 : n !== ARIDAD[forma]) return NADA;
  for (const v of figura.numeros) if (!Number.isFinite(v)) return NADA;
  return { figura, n: figura.n };
}

// texto x y [attributes] [--] the label, which runs to the end: `--` ends
// the attributes, so that a label may begin with what reads as one.
function leerTexto(figura, linea, desde) {
  let i = saltarBlancos(linea, desde);
  if (i === desde) return NADA;
  let j = finDeToken(linea, i);
  const x = numeroDe(linea, i, j);
  const k = saltarBlancos(linea, j);
  if (k === j || k === linea.length) return NADA;
  const fin = finDeToken(linea, k);
  const y = numeroDe(linea, k, fin);
  if (x !== x || y !== y) return NADA;
  figura.numeros = [x, y];
  let resto = fin;
  for (;;) {
    i = saltarBlancos(linea, resto);
    if (i === resto || i === linea.length) break;
    j = finDeToken(linea, i);
    const token = linea.slice(i, j);
    if (token === "--") {
      resto = j;
      break;
    }
    if (!atributo(figura, token, true)) break;
    resto = j;
  }
  figura.texto = linea.slice(saltarBlancos(linea, resto));
  return figura.texto === "" ? NADA : { figura, n: figura.n };
}

// borrar HUELLA... | borrar todo, then n= at most.
function leerBorrado(linea, desde) {
  const borrado = { todo: false, huellas: [] };
  const otro = {};
  let atributos = false;
  let i = saltarBlancos(linea, desde);
  while (i < linea.length) {
    const j = finDeToken(linea, i);
    const token = linea.slice(i, j);
    if (token === "todo" && !atributos && !borrado.todo && borrado.huellas.length === 0) borrado.todo = true;
    else if (esHuella(token) && !atributos && !borrado.todo) borrado.huellas.push(token.toLowerCase());
    else if (token.startsWith("n=") && atributo(otro, token, false)) atributos = true;
    else return NADA;
    i = saltarBlancos(linea, j);
  }
  if (!borrado.todo && borrado.huellas.length === 0) return NADA;
  return { borrado, n: otro.n };
}

// reponer HUELLA, then n= at most.
function leerReposicion(linea, desde) {
  const otro = {};
  let i = saltarBlancos(linea, desde);
  let j = finDeToken(linea, i);
  const huella = linea.slice(i, j);
  if (!esHuella(huella)) return NADA;
  for (i = saltarBlancos(linea, j); i < linea.length; i = saltarBlancos(linea, j)) {
    j = finDeToken(linea, i);
    const token = linea.slice(i, j);
    if (!token.startsWith("n=") || !atributo(otro, token, false)) return NADA;
  }
  return { reposicion: { huella: huella.toLowerCase() }, n: otro.n };
}

function esHuella(token) {
  if (token.length !== 16) return false;
  for (let i = 0; i < 16; i++) if (!esHex(token.charCodeAt(i))) return false;
  return true;
}

// FNV-1a of a line's bytes, 64 bits in two halves: the name a removal gives
// a line (pizarra-board computes the same). [high, low].
export function huellaPartida(bytes, desde = 0, hasta = bytes.length) {
  let alto = 0xcbf29ce4, bajo = 0x84222325;
  for (let i = desde; i < hasta; i++) {
    bajo = (bajo ^ bytes[i]) >>> 0;
    const porBajo = bajo * 0x1b3;
    const porAlto = alto * 0x1b3 + Math.floor(porBajo / 0x100000000) + ((bajo << 8) >>> 0);
    bajo = porBajo >>> 0;
    alto = porAlto >>> 0;
  }
  return [alto, bajo];
}

export function huellaTexto(alto, bajo) {
  return alto.toString(16).padStart(8, "0") + bajo.toString(16).padStart(8, "0");
}

export function huellaDe(bytes) {
  const [alto, bajo] = huellaPartida(bytes);
  return huellaTexto(alto, bajo);
}

// ---- the saved image, as `pizarra-board render` writes it ----

// A number to a thousandth, halves up.
export function cifra(v) {
  const k = Math.round(Math.max(-1e9, Math.min(1e9, v)) * 1000);
  if (k === 0) return "0";
  const m = Math.abs(k);
  const resto = m % 1000;
  const decimales = resto ? "." + String(resto).padStart(3, "0").replace(/0+$/, "") : "";
  return `${k < 0 ? "-" : ""}${Math.floor(m / 1000)}${decimales}`;
}

function xml(texto) {
  let salida = "";
  for (const ch of texto) {
    const c = ch.codePointAt(0);
    if (ch === "&") salida += "&amp;";
    else if (ch === "<") salida += "&lt;";
    else if (ch === ">") salida += "&gt;";
    else if (ch === '"') salida += "&quot;";
    else if ((c < 0x20 && c !== 9) || c === 0xfffe || c === 0xffff || (c >= 0xd800 && c <= 0xdfff)) salida += "\ufffd";
    else salida += ch;
  }
  return salida;
}

export const SVG_CABECERA = `<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="900" viewBox="0 0 ${ANCHO} ${ALTO}">\n` +
  `<rect width="${ANCHO}" height="${ALTO}" fill="#ffffff"/>\n`;
export const SVG_PIE = "</svg>\n";

export function elementoSvg(f) {
  const v = f.numeros;
  const trazo = `stroke="${f.color}" stroke-width="${cifra(f.grosor)}"`;
  switch (f.forma) {
    case "punto":
      return `<circle cx="${cifra(v[0])}" cy="${cifra(v[1])}" r="${cifra(f.grosor * 1.5)}" fill="${f.color}"/>`;
    case "linea":
      return `<line x1="${cifra(v[0])}" y1="${cifra(v[1])}" x2="${cifra(v[2])}" y2="${cifra(v[3])}" ${trazo} stroke-linecap="round"/>`;
    case "rectangulo":
      return `<rect x="${cifra(v[2] < 0 ? v[0] + v[2] : v[0])}" y="${cifra(v[3] < 0 ? v[1] + v[3] : v[1])}" ` +
        `width="${cifra(Math.abs(v[2]))}" height="${cifra(Math.abs(v[3]))}" fill="none" ${trazo} stroke-linejoin="round"/>`;
    case "circulo":
      return `<circle cx="${cifra(v[0])}" cy="${cifra(v[1])}" r="${cifra(Math.abs(v[2]))}" fill="none" ${trazo}/>`;
    case "trazo": {
      const puntos = [];
      for (let i = 0; i + 1 < v.length; i += 2) puntos.push(`${cifra(v[i])},${cifra(v[i + 1])}`);
      return `<polyline points="${puntos.join(" ")}" fill="none" ${trazo} stroke-linecap="round" stroke-linejoin="round"/>`;
    }
    case "texto":
      return `<text x="${cifra(v[0])}" y="${cifra(v[1])}" font-size="${cifra(f.tamano)}" ` +
        `font-family="DejaVu Sans, sans-serif" fill="${f.color}" xml:space="preserve">${xml(f.texto)}</text>`;
  }
  return "";
}
