// The board in the browser: draws the figure language the pizarra server
// carries, and sends what its user draws, through pizarra-web's WebSocket.
// Figure text is data: it reaches the page only through canvas fillText,
// textContent and escaped SVG text, never as markup.
"use strict";

(() => {
  // The board's own coordinates, whatever the window: 40 wide, 30 high, x
  // to the right and y downwards from the top left corner.
  const ANCHO = 40;
  const ALTO = 30;
  const GROSOR = 0.2;         // line width, in board units
  const TAMANO = 1.5;         // a label's letter height
  const FIGURA_MAXIMA = 1 << 20;  // the server's cap on a line, in bytes
  const SILENCIO_DE_REPLAY = 400; // ms without a line that end the replay
  const ESPERA_MINIMA = 500;
  const ESPERA_MAXIMA = 10000;
  const LISTA_MAXIMA = 500;   // lines shown in the list; all are kept
  const CABEZA_VISIBLE = 200; // characters shown of a cut line
  // Filling gaps: a background replay at most this often, only while the
  // last replay was under this size, and cut short past it or this time.
  const RELLENO_CADA = 10000;
  const RELLENO_TRAS_HUECO = 1000;
  const RELLENO_MAXIMO = 4 << 20;
  const RELLENO_DURACION = 15000;
  const ZOOM_MINIMO = 0.5;
  const ZOOM_MAXIMO = 20;
  const TOLERANCIA = 0.5;     // how near the eraser must pass, in board units
  const PNG_ESCALA = 40;      // pixels per board unit of the saved image

  const COLORES = {
    negro: "#000000", blanco: "#ffffff", gris: "#808080", rojo: "#d01010",
    verde: "#138a13", azul: "#1040e0", amarillo: "#e6c000", naranja: "#f07800",
    morado: "#8020a0", rosa: "#f060a0", marron: "#804010", cian: "#00a0b0",
  };
  const FORMAS = {
    punto: "punto", linea: "linea", "línea": "linea", rectangulo: "rectangulo",
    "rectángulo": "rectangulo", circulo: "circulo", "círculo": "circulo",
    trazo: "trazo", texto: "texto",
  };
  const ARIDAD = { punto: 2, linea: 4, rectangulo: 4, circulo: 3 };
  const NUMERO = /^[-+]?(?:\d+(?:\.\d*)?|\.\d+)$/;
  const HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
  const NUMERACION = /^([a-z0-9]{1,16})\.([1-9][0-9]{0,14})$/;
  const HUELLA = /^[0-9a-fA-F]{16}$/;
  const propio = (objeto, clave) => Object.prototype.hasOwnProperty.call(objeto, clave);

  // ---- the page's words, after the browser's language ----

  const TEXTOS = {
    es: {
      herramienta: "Herramienta", trazo: "Trazo", linea: "Línea", rectangulo: "Rectángulo", circulo: "Círculo",
      texto: "Texto", borrador: "Borrador", deshacer: "Deshacer", vaciar: "Borrar todo", color: "Color",
      grosor: "Grosor", textoEtiqueta: "Texto", textoAyuda: "escribe y pulsa en la pizarra", tamano: "Tamaño",
      ajustar: "Ajustar", guardarImagen: "Guardar imagen", recargar: "Recargar toda la pizarra", lista: "Lista",
      pizarra: "La pizarra", noFiguras: "Líneas que no son figuras",
      aviso: "En directo, el servidor pasa a cada página sólo la figura más reciente de cada pausa de 500 ms; " +
        "la página pide luego las que le faltan de otras páginas. «Recargar toda la pizarra» las dibuja todas.",
      tTrazo: "Mano alzada (T)", tLinea: "Línea (L)", tRectangulo: "Rectángulo (R)", tCirculo: "Círculo (C)",
      tTexto: "Texto (X)", tBorrador: "Borrador: borra lo que toca (B)", tDeshacer: "Deshace tu última figura (Ctrl+Z)",
      tVaciar: "Borra toda la pizarra", tAlejar: "Alejar (-)", tAcercar: "Acercar (+)",
      tAjustar: "Toda la pizarra en la ventana (0)", tGuardar: "Guardar imagen de la pizarra",
      tRecargar: "Vuelve a conectar y dibuja toda la pizarra",
      connecting: "Conectando…", replaying: "Recibiendo la pizarra…", connected: "Conectado",
      disconnected: "Desconectado", reconnecting: "Reconectando…",
      reintento: (s) => `Nuevo intento en ${s} s`, sinRespuesta: "sin respuesta de la pasarela",
      figuras: (n) => `${n} ${n === 1 ? "figura" : "figuras"}`, repeticion: (n) => `repetición: ${n}`,
      paginas: (n) => `${n} ${n === 1 ? "página" : "páginas"} aquí`,
      cortada: "[línea de más de 1 MiB, cortada]",
      saltoDeLinea: "la figura tiene un salto de línea, que el servidor tomaría por varias",
      demasiado: (b) => `la figura ocupa ${b} bytes, más de 1 MiB, el límite del servidor`,
      sinConexion: "no hay conexión con la pizarra", noEnviada: (m) => `No se ha enviado: ${m}.`,
      noDibujar: "No se puede dibujar sin conexión con la pizarra.",
      escribePrimero: "Escribe primero el texto en la barra, y pulsa luego donde va.",
      nadaQueDeshacer: "No hay figuras tuyas que deshacer.", confirmarVaciar: "¿Borrar toda la pizarra para todos?",
      motivos: {},
    },
    en: {
      herramienta: "Tool", trazo: "Stroke", linea: "Line", rectangulo: "Rectangle", circulo: "Circle",
      texto: "Text", borrador: "Eraser", deshacer: "Undo", vaciar: "Clear all", color: "Colour",
      grosor: "Width", textoEtiqueta: "Text", textoAyuda: "type, then tap the board", tamano: "Size",
      ajustar: "Fit", guardarImagen: "Save image", recargar: "Reload the whole board", lista: "List",
      pizarra: "The board", noFiguras: "Lines that are not figures",
      aviso: "Live, the server passes each page only the newest figure of each 500 ms pause; the page then " +
        "asks for those it lacks from other pages. “Reload the whole board” draws them all.",
      tTrazo: "Freehand (T)", tLinea: "Line (L)", tRectangulo: "Rectangle (R)", tCirculo: "Circle (C)",
      tTexto: "Text (X)", tBorrador: "Eraser: removes what it touches (B)", tDeshacer: "Takes back your last figure (Ctrl+Z)",
      tVaciar: "Clears the whole board", tAlejar: "Zoom out (-)", tAcercar: "Zoom in (+)",
      tAjustar: "The whole board in the window (0)", tGuardar: "Save an image of the board",
      tRecargar: "Reconnects and draws the whole board",
      connecting: "Connecting…", replaying: "Receiving the board…", connected: "Connected",
      disconnected: "Disconnected", reconnecting: "Reconnecting…",
      reintento: (s) => `Trying again in ${s} s`, sinRespuesta: "no answer from the bridge",
      figuras: (n) => `${n} ${n === 1 ? "figure" : "figures"}`, repeticion: (n) => `replay: ${n}`,
      paginas: (n) => `${n} ${n === 1 ? "page" : "pages"} here`,
      cortada: "[line of more than 1 MiB, cut]",
      saltoDeLinea: "the figure holds a line break, which the server would take as several",
      demasiado: (b) => `the figure takes ${b} bytes, over 1 MiB, the server's limit`,
      sinConexion: "there is no connection to the board", noEnviada: (m) => `Not sent: ${m}.`,
      noDibujar: "There is no drawing without a connection to the board.",
      escribePrimero: "Type the text in the bar first, then tap where it goes.",
      nadaQueDeshacer: "There are no figures of yours to take back.", confirmarVaciar: "Clear the whole board for everyone?",
      motivos: {
        "servidor lleno": "server full", "el servidor cerro la conexion": "the server closed the connection",
        "la pasarela se detiene": "the bridge is stopping",
        "demasiadas paginas desde esta direccion": "too many pages from this address",
        "demasiadas figuras por segundo": "too many figures a second",
      },
    },
  };
  const idiomas = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""];
  const idioma = String(idiomas[0]).toLowerCase().startsWith("es") ? "es" : "en";
  const T = TEXTOS[idioma];
  document.documentElement.lang = idioma;
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = T[el.dataset.t];
  for (const el of document.querySelectorAll("[data-t-title]")) el.title = T[el.dataset.tTitle];
  for (const el of document.querySelectorAll("[data-t-aria]")) el.setAttribute("aria-label", T[el.dataset.tAria]);
  for (const el of document.querySelectorAll("[data-t-placeholder]")) el.placeholder = T[el.dataset.tPlaceholder];

  // ---- the figure language ----

  // Spaces and tabs part the words of a line.
  function palabras(texto) {
    return texto.split(/[ \t]+/).filter((t) => t !== "");
  }

  function color(valor) {
    if (propio(COLORES, valor)) return COLORES[valor];
    return HEX.test(valor) ? valor : null;
  }

  // key=value: color (a name or #rgb/#rrggbb), n (the sending page and its
  // number there) and grosor or, for labels, tamano (up to 20). False when
  // it is not one of them.
  function atributo(figura, token, deTexto) {
    const igual = token.indexOf("=");
    if (igual <= 0) return false;
    const clave = token.slice(0, igual);
    const valor = token.slice(igual + 1);
    if (clave === "color") {
      const c = color(valor);
      if (c === null) return false;
      figura.color = c;
      return true;
    }
    if (clave === "n") {
      const m = NUMERACION.exec(valor);
      if (!m) return false;
      figura.n = { pagina: m[1], numero: Number(m[2]) };
      return true;
    }
    if (clave !== (deTexto ? "tamano" : "grosor") || !NUMERO.test(valor)) return false;
    const n = Number(valor);
    if (!(n > 0 && n <= 20)) return false;
    figura[clave] = n;
    return true;
  }

  // What a line is: {figura}, {borrado: {todo, huellas}}, or {} for text
  // that is not of the language; with n when it carries its page's number.
  function leerLinea(linea) {
    const cabeza = /^[ \t]*([^ \t]+)/.exec(linea);
    if (!cabeza) return {};
    const resto = linea.slice(cabeza[0].length);
    if (cabeza[1] === "borrar") return leerBorrado(resto);
    if (!propio(FORMAS, cabeza[1])) return {};
    const forma = FORMAS[cabeza[1]];
    const figura = { forma, color: COLORES.negro, grosor: GROSOR, tamano: TAMANO, numeros: [] };
    if (forma === "texto") return leerTexto(figura, resto);
    let atributos = false;
    for (const token of palabras(resto)) {
      if (NUMERO.test(token) && !atributos) figura.numeros.push(Number(token));
      else if (atributo(figura, token, false)) atributos = true;
      else return {};
    }
    const n = figura.numeros.length;
    if (forma === "trazo" ? n < 4 || n % 2 !== 0 : n !== ARIDAD[forma]) return {};
    if (figura.numeros.some((v) => !Number.isFinite(v))) return {};
    return { figura, n: figura.n };
  }

  // texto x y [attributes] [--] the label, which runs to the end: `--` ends
  // the attributes, so that a label may begin with what reads as one.
  function leerTexto(figura, resto) {
    let m = /^[ \t]+([^ \t]+)[ \t]+([^ \t]+)/.exec(resto);
    if (!m || !NUMERO.test(m[1]) || !NUMERO.test(m[2])) return {};
    figura.numeros = [Number(m[1]), Number(m[2])];
    resto = resto.slice(m[0].length);
    while ((m = /^[ \t]+([^ \t]+)/.exec(resto))) {
      if (m[1] === "--") {
        resto = resto.slice(m[0].length);
        break;
      }
      if (!atributo(figura, m[1], true)) break;
      resto = resto.slice(m[0].length);
    }
    figura.texto = resto.replace(/^[ \t]+/, "");
    return figura.texto === "" ? {} : { figura, n: figura.n };
  }

  // borrar HUELLA... | borrar todo, then n= at most.
  function leerBorrado(resto) {
    const borrado = { todo: false, huellas: [] };
    const otro = {};
    let atributos = false;
    for (const token of palabras(resto)) {
      if (token === "todo" && !atributos && !borrado.todo && borrado.huellas.length === 0) borrado.todo = true;
      else if (HUELLA.test(token) && !atributos && !borrado.todo) borrado.huellas.push(token.toLowerCase());
      else if (token.startsWith("n=") && atributo(otro, token, false)) atributos = true;
      else return {};
    }
    if (!borrado.todo && borrado.huellas.length === 0) return {};
    return { borrado, n: otro.n };
  }

  // FNV-1a of a line's bytes, 64 bits in two halves: the name a removal
  // gives a line (pizarra-board computes the same).
  function huellaDe(bytes) {
    let alto = 0xcbf29ce4, bajo = 0x84222325;
    for (const b of bytes) {
      bajo = (bajo ^ b) >>> 0;
      const porBajo = bajo * 0x1b3;
      const porAlto = alto * 0x1b3 + Math.floor(porBajo / 0x100000000) + ((bajo << 8) >>> 0);
      bajo = porBajo >>> 0;
      alto = porAlto >>> 0;
    }
    return alto.toString(16).padStart(8, "0") + bajo.toString(16).padStart(8, "0");
  }

  // ---- the board: every line in order, and what removals took ----

  // {linea, bytes, figura, borrado, n, quitada, cortada, h (its fingerprint, once asked)}
  let entradas = [];
  let figuras = [];           // the figures still there, in order

  function huella(entrada) {
    if (entrada.h === undefined) entrada.h = huellaDe(entrada.bytes);
    return entrada.h;
  }

  function entradaDe(bytes, linea) {
    const leida = leerLinea(linea);
    return { linea, bytes, figura: leida.figura || null, borrado: leida.borrado || null, n: leida.n || null,
      quitada: false, cortada: false };
  }

  // A removal takes, for each fingerprint, the newest earlier line with it
  // still there; `todo` every earlier line. True when it took any.
  function aplicar(borrado, hasta) {
    let alguna = false;
    if (borrado.todo) {
      for (let i = 0; i < hasta; i++) {
        const e = entradas[i];
        if (!e.borrado && !e.quitada) e.quitada = alguna = true;
      }
      return alguna;
    }
    for (const h of borrado.huellas) {
      for (let i = hasta - 1; i >= 0; i--) {
        const e = entradas[i];
        if (!e.borrado && !e.quitada && !e.cortada && huella(e) === h) {
          e.quitada = alguna = true;
          break;
        }
      }
    }
    return alguna;
  }

  function rehacer() {
    for (const e of entradas) e.quitada = false;
    entradas.forEach((e, i) => { if (e.borrado) aplicar(e.borrado, i); });
    figuras = entradas.filter((e) => e.figura && !e.quitada).map((e) => e.figura);
    relistar();
    pedirRedibujo();
  }

  // ---- the view: the board fitted to the window, zoomed and moved ----

  const lienzo = document.getElementById("pizarra");
  const boceto = document.getElementById("boceto");
  const ctx = lienzo.getContext("2d");
  const ctxBoceto = boceto.getContext("2d");
  const vista = { zoom: 1, cx: ANCHO / 2, cy: ALTO / 2 };  // the board point at the canvas centre
  let escala = 1, margenX = 0, margenY = 0, ppp = 1;

  function medir() {
    ppp = window.devicePixelRatio || 1;
    const ancho = Math.max(1, Math.round(lienzo.clientWidth * ppp));
    const alto = Math.max(1, Math.round(lienzo.clientHeight * ppp));
    for (const c of [lienzo, boceto]) {
      if (c.width !== ancho) c.width = ancho;
      if (c.height !== alto) c.height = alto;
    }
    situar();
  }

  // The whole board, as large as it fits, keeping its shape, at zoom 1.
  function situar() {
    escala = Math.min(lienzo.width / ANCHO, lienzo.height / ALTO) * vista.zoom;
    margenX = lienzo.width / 2 - vista.cx * escala;
    margenY = lienzo.height / 2 - vista.cy * escala;
  }

  function enPizarraPixel(px, py) {
    return [(px - margenX) / escala, (py - margenY) / escala];
  }

  // Zooms by `factor` keeping the board point under canvas pixel (px, py).
  function ampliar(factor, px = lienzo.width / 2, py = lienzo.height / 2) {
    const [bx, by] = enPizarraPixel(px, py);
    vista.zoom = Math.min(ZOOM_MAXIMO, Math.max(ZOOM_MINIMO, vista.zoom * factor));
    situar();
    desplazar(px - (margenX + bx * escala), py - (margenY + by * escala));
  }

  function desplazar(dx, dy) {
    vista.cx -= dx / escala;
    vista.cy -= dy / escala;
    situar();
    pedirRedibujo();
  }

  function ajustar() {
    vista.zoom = 1;
    vista.cx = ANCHO / 2;
    vista.cy = ALTO / 2;
    situar();
    pedirRedibujo();
  }

  // ---- drawing ----

  function enPizarra(c, v) {
    c.setTransform(v.escala, 0, 0, v.escala, v.x, v.y);
    c.lineCap = "round";
    c.lineJoin = "round";
  }

  function aqui() {
    return { escala, x: margenX, y: margenY };
  }

  function fondo(c, v) {
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.fillStyle = "#c8ccd0";
    c.fillRect(0, 0, c.canvas.width, c.canvas.height);
    enPizarra(c, v);
    c.fillStyle = "#ffffff";
    c.fillRect(0, 0, ANCHO, ALTO);
  }

  function trazar(c, f, v = aqui(), resalte = null) {
    enPizarra(c, v);
    c.save();
    c.beginPath();
    c.rect(0, 0, ANCHO, ALTO);
    c.clip();
    c.strokeStyle = resalte || f.color;
    c.fillStyle = resalte || f.color;
    c.lineWidth = resalte ? f.grosor + 0.3 : f.grosor;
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
        for (let i = 2; i < n.length; i += 2) c.lineTo(n[i], n[i + 1]);
        c.stroke();
        break;
      case "texto":
        // In pixels, so that small letters keep their shape at any scale.
        c.setTransform(1, 0, 0, 1, 0, 0);
        c.font = `${f.tamano * v.escala}px "DejaVu Sans", sans-serif`;
        c.textBaseline = "alphabetic";
        c.fillText(f.texto, v.x + n[0] * v.escala, v.y + n[1] * v.escala);
        break;
    }
    c.restore();
  }

  let pendienteDeRedibujo = false;
  function redibujar() {
    pendienteDeRedibujo = false;
    medir();
    fondo(ctx, aqui());
    for (const f of figuras) trazar(ctx, f);
    dibujarBoceto();
  }
  function pedirRedibujo() {
    if (pendienteDeRedibujo) return;
    pendienteDeRedibujo = true;
    requestAnimationFrame(redibujar);
  }
  new ResizeObserver(pedirRedibujo).observe(lienzo);

  // ---- the saved image: the drawing alone, as PNG or SVG ----

  // A number as the SVG writes it: to a thousandth, halves up, as
  // `pizarra-board render` writes it.
  function cifra(v) {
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

  function elementoSvg(f) {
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

  function svg() {
    const lineas = [
      `<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="900" viewBox="0 0 ${ANCHO} ${ALTO}">`,
      `<rect width="${ANCHO}" height="${ALTO}" fill="#ffffff"/>`,
      ...figuras.map(elementoSvg),
      "</svg>",
    ];
    return lineas.join("\n") + "\n";
  }

  function pngLienzo() {
    const c = document.createElement("canvas");
    c.width = ANCHO * PNG_ESCALA;
    c.height = ALTO * PNG_ESCALA;
    const v = { escala: PNG_ESCALA, x: 0, y: 0 };
    const contexto = c.getContext("2d");
    fondo(contexto, v);
    for (const f of figuras) trazar(contexto, f, v);
    return c;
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

  document.getElementById("guardarSvg").addEventListener("click", () => {
    descargar(new Blob([svg()], { type: "image/svg+xml" }), "pizarra.svg");
  });
  document.getElementById("guardarPng").addEventListener("click", () => {
    pngLienzo().toBlob((blob) => descargar(blob, "pizarra.png"), "image/png");
  });

  // ---- what the page shows ----

  const estado = {
    status: "disconnected",   // connecting, replaying, connected, disconnected, reconnecting
    listed: [],               // lines that are not figures, and cut lines, still there
    sent: [],                 // lines this page sent
    replayed: 0,              // lines of the last replay
    replays: 0,               // replays started
    fills: [],                // {lines, bytes, found, lost} of each background replay
    closes: [],               // {code, reason} of each WebSocket close
    refused: [],              // why figures of this page were not sent
    pages: null,              // pages on this bridge, as it last said
  };
  const elEstado = document.getElementById("estado");
  const elCuenta = document.getElementById("cuenta");
  const elPaginas = document.getElementById("paginas");
  const elLista = document.getElementById("lista");
  const elCuentaLista = document.getElementById("cuentaLista");
  const elNota = document.getElementById("nota");
  const CLAVES = {
    connecting: "conectando", replaying: "reproduciendo", connected: "conectado",
    disconnected: "desconectado", reconnecting: "reconectando",
  };

  let cuentaAtras = null;
  function ponerEstado(nuevo, motivo = "", hasta = 0) {
    estado.status = nuevo;
    clearInterval(cuentaAtras);
    elEstado.dataset.estado = CLAVES[nuevo];
    const mostrar = () => {
      const partes = [T[nuevo] + (motivo ? `: ${motivo}` : "")];
      if (hasta) partes.push(T.reintento(Math.max(0, Math.ceil((hasta - Date.now()) / 1000))));
      elEstado.textContent = partes.join(". ");
      elEstado.title = elEstado.textContent;
    };
    mostrar();
    if (hasta) cuentaAtras = setInterval(mostrar, 250);
    lienzo.style.cursor = puedeDibujar() ? "crosshair" : "not-allowed";
  }

  function contar() {
    const replay = estado.status === "replaying" ? ` (${T.repeticion(estado.replayed)})` : "";
    elCuenta.textContent = T.figuras(figuras.length) + replay;
  }

  function nota(texto) {
    elNota.textContent = texto;
  }

  function textoListado(e) {
    return e.cortada ? `${T.cortada} ${e.linea.slice(0, CABEZA_VISIBLE)}…` : e.linea;
  }

  function listar(e) {
    estado.listed.push(textoListado(e));
    const li = document.createElement("li");
    li.textContent = textoListado(e);
    if (e.cortada) li.className = "cortada";
    elLista.appendChild(li);
    while (elLista.childElementCount > LISTA_MAXIMA) elLista.firstElementChild.remove();
    elCuentaLista.textContent = `(${estado.listed.length})`;
  }

  function relistar() {
    estado.listed = [];
    elLista.replaceChildren();
    elCuentaLista.textContent = "";
    for (const e of entradas) if (!e.figura && !e.borrado && !e.quitada) listar(e);
  }

  function vaciar() {
    entradas = [];
    figuras = [];
    numeros.clear();
    estado.replayed = 0;
    relistar();
    pedirRedibujo();
    contar();
  }

  // A line of the board, at its end: drawn, listed, or a removal applied.
  function recibir(entrada) {
    entradas.push(entrada);
    anotarNumero(entrada);
    if (entrada.figura) {
      figuras.push(entrada.figura);
      trazar(ctx, entrada.figura);
    } else if (entrada.borrado) {
      if (aplicar(entrada.borrado, entradas.length - 1)) rehacer();
    } else {
      listar(entrada);
    }
    contar();
  }

  // ---- the numbers pages give their lines, and the gaps between them ----

  // This tab's name on the board and the number of its next line: kept
  // across a reload, so that undo still finds its figures.
  const yo = (() => {
    let guardado = null;
    try {
      guardado = JSON.parse(sessionStorage.getItem("pizarra") || "null");
    } catch (e) { guardado = null; }
    if (guardado && /^[a-z0-9]{1,16}$/.test(guardado.pagina) && Number.isSafeInteger(guardado.siguiente))
      return guardado;
    const pagina = Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36]).join("");
    return { pagina, siguiente: 1 };
  })();
  function numerar() {
    const n = `n=${yo.pagina}.${yo.siguiente}`;
    yo.siguiente += 1;
    try { sessionStorage.setItem("pizarra", JSON.stringify(yo)); } catch (e) { /* a page without storage numbers afresh */ }
    return n;
  }

  // For each other page: the numbers seen, the highest, and those given up.
  const numeros = new Map();
  function anotarNumero(e) {
    if (!e.n || e.n.pagina === yo.pagina) return;
    let p = numeros.get(e.n.pagina);
    if (!p) numeros.set(e.n.pagina, (p = { vistos: new Set(), maximo: 0, perdidos: new Set() }));
    p.vistos.add(e.n.numero);
    p.maximo = Math.max(p.maximo, e.n.numero);
    if (estado.status === "connected" && faltan(p) > 0) pedirRelleno();
  }
  function faltan(p) {
    return p.maximo - p.vistos.size - p.perdidos.size;
  }
  // Numbers missing under each page's highest, as "pagina.numero".
  function huecos() {
    const claves = new Set();
    for (const [pagina, p] of numeros) {
      if (faltan(p) <= 0) continue;
      for (let k = 1; k < p.maximo; k++) if (!p.vistos.has(k) && !p.perdidos.has(k)) claves.add(`${pagina}.${k}`);
    }
    return claves;
  }
  // A replay holds the whole board: what it lacks, no replay brings.
  function darPorPerdidos(claves) {
    for (const clave of claves) {
      const [pagina, k] = clave.split(".");
      const p = numeros.get(pagina);
      if (p && !p.vistos.has(Number(k))) p.perdidos.add(Number(k));
    }
  }

  let ultimoRelleno = -Infinity;
  let ultimoTamano = 0;        // bytes of the last replay, of either kind
  let porRellenar = null;
  let rellenando = null;       // the background socket

  function pedirRelleno() {
    if (porRellenar || rellenando || ultimoTamano > RELLENO_MAXIMO) return;
    const espera = Math.max(RELLENO_TRAS_HUECO, ultimoRelleno + RELLENO_CADA - Date.now());
    porRellenar = setTimeout(rellenar, espera);
  }

  // A session of its own replays the board; of it, only the numbered lines
  // this page lacks are drawn, each after the line it follows there.
  function rellenar() {
    porRellenar = null;
    if (!puedeDibujar()) return;
    const buscadas = huecos();
    if (buscadas.size === 0) return;
    ultimoRelleno = Date.now();
    const socket = new WebSocket(direccion());
    socket.binaryType = "arraybuffer";
    rellenando = socket;
    const llegadas = [];
    let bytes = 0;
    let silencio = null;
    const limite = setTimeout(() => acabar(), RELLENO_DURACION);
    const acabar = (evento) => {
      if (rellenando !== socket) return;
      rellenando = null;
      clearTimeout(silencio);
      clearTimeout(limite);
      socket.onmessage = socket.onclose = null;
      socket.close(1000, "relleno");
      // Refused for now (this address's pages all taken, the server full):
      // nothing was replayed, so nothing is given up; tried again later.
      if (evento && evento.code === 1013 && llegadas.length === 0) {
        estado.fills.push({ lines: 0, bytes: 0, found: 0, lost: 0, refused: evento.reason });
        pedirRelleno();
        return;
      }
      ultimoTamano = bytes;
      const halladas = insertar(llegadas, buscadas);
      const perdidas = [...buscadas].filter((clave) => !halladas.has(clave));
      darPorPerdidos(perdidas);
      estado.fills.push({ lines: llegadas.length, bytes, found: halladas.size, lost: perdidas.length });
      if (huecos().size > 0) pedirRelleno();
    };
    const esperar = () => {
      clearTimeout(silencio);
      silencio = setTimeout(acabar, SILENCIO_DE_REPLAY);
    };
    socket.onopen = esperar;
    socket.onmessage = (evento) => {
      if (typeof evento.data === "string") return;
      bytes += evento.data.byteLength;
      llegadas.push(new Uint8Array(evento.data));
      if (bytes > RELLENO_MAXIMO) acabar();
      else esperar();
    };
    socket.onclose = acabar;
  }

  function claveDe(e) {
    return e.n ? `${e.n.pagina}.${e.n.numero}` : null;
  }

  function insertar(llegadas, buscadas) {
    const tengo = new Set(entradas.map(claveDe).filter((c) => c));
    const tras = new Map();   // the key of the line a found one follows ("" for the start)
    const halladas = new Set();
    const anclas = new Map();
    let anterior = "";
    for (const bytes of llegadas) {
      const e = entradaDe(bytes, decodificador.decode(bytes));
      const clave = claveDe(e);
      if (!clave) continue;
      if (buscadas.has(clave) && !tengo.has(clave) && !halladas.has(clave)) {
        // After a line found here too, it goes where that one goes.
        const ancla = halladas.has(anterior) ? anclas.get(anterior) : anterior;
        if (!tras.has(ancla)) tras.set(ancla, []);
        tras.get(ancla).push(e);
        anclas.set(clave, ancla);
        halladas.add(clave);
      }
      anterior = clave;
    }
    if (halladas.size === 0) return halladas;
    const nuevas = [...(tras.get("") || [])];
    for (const e of entradas) {
      nuevas.push(e);
      const clave = claveDe(e);
      if (clave && tras.has(clave)) nuevas.push(...tras.get(clave));
    }
    entradas = nuevas;
    for (const lista of tras.values()) for (const e of lista) anotarNumero(e);
    rehacer();
    contar();
    return halladas;
  }

  // ---- the connection ----

  const decodificador = new TextDecoder("utf-8"); // invalid bytes become U+FFFD
  let ws = null;
  let intentos = 0;
  let reintento = null;
  let silencio = null;
  let porVaciar = false;     // the old drawing stays until the new replay starts
  let siguienteCortada = false;
  let bytesDeReplay = 0;

  function direccion() {
    const url = new URL("ws", location.href);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    url.search = "";
    url.hash = "";
    return url.href;
  }

  // The bridge's own text messages: `cortada` (the next message is the start
  // of a line of more than 1 MiB, the rest of which it dropped) and
  // `paginas N` (pages on this bridge now).
  function avisoDelPuente(texto) {
    if (texto === "cortada") {
      siguienteCortada = true;
    } else if (/^paginas \d+$/.test(texto)) {
      estado.pages = Number(texto.slice(8));
      // This page's own background replay is a page of the bridge too.
      elPaginas.textContent = T.paginas(Math.max(1, estado.pages - (rellenando ? 1 : 0)));
    }
  }

  function conectar() {
    reintento = null;
    ponerEstado(estado.replays === 0 && intentos === 0 ? "connecting" : "reconnecting");
    const socket = new WebSocket(direccion());
    socket.binaryType = "arraybuffer";
    ws = socket;
    socket.onopen = () => {
      if (ws !== socket) return;
      estado.replays += 1;
      porVaciar = true;
      siguienteCortada = false;
      bytesDeReplay = 0;
      ponerEstado("replaying");
      esperarSilencio();
    };
    socket.onmessage = (evento) => {
      if (ws !== socket) return;
      if (typeof evento.data === "string") {
        avisoDelPuente(evento.data);
        return;
      }
      if (porVaciar) {
        porVaciar = false;
        vaciar();
      }
      if (estado.status === "replaying") {
        estado.replayed += 1;
        bytesDeReplay += evento.data.byteLength;
        esperarSilencio();
      }
      const bytes = new Uint8Array(evento.data);
      const linea = decodificador.decode(bytes);
      if (siguienteCortada) {
        siguienteCortada = false;
        recibir({ linea, bytes, figura: null, borrado: null, n: null, quitada: false, cortada: true });
        return;
      }
      recibir(entradaDe(bytes, linea));
    };
    socket.onclose = (evento) => {
      if (ws !== socket) return;
      ws = null;
      clearTimeout(silencio);
      estado.closes.push({ code: evento.code, reason: evento.reason });
      if (recargando) {
        recargando = false;
        conectar();
        return;
      }
      const espera = Math.min(ESPERA_MAXIMA, ESPERA_MINIMA * 2 ** intentos) * (0.75 + Math.random() * 0.5);
      intentos += 1;
      const motivo = evento.reason ? T.motivos[evento.reason] || evento.reason : evento.code === 1006 ? T.sinRespuesta : "";
      ponerEstado("disconnected", motivo, Date.now() + espera);
      reintento = setTimeout(conectar, espera);
    };
  }

  // The protocol has no end of the replay: it is over when the lines stop.
  function esperarSilencio() {
    clearTimeout(silencio);
    silencio = setTimeout(() => {
      if (porVaciar) {
        porVaciar = false;
        vaciar();
      }
      intentos = 0;
      ultimoTamano = bytesDeReplay;
      darPorPerdidos(huecos());
      ponerEstado("connected");
      contar();
    }, SILENCIO_DE_REPLAY);
  }

  let recargando = false;
  document.getElementById("recargar").addEventListener("click", () => {
    nota("");
    if (ws) {
      recargando = true;
      ws.close(1000, "recarga");
    } else {
      clearTimeout(reintento);
      intentos = 0;
      conectar();
    }
  });

  // ---- the tools ----

  let herramienta = "trazo";
  const botones = document.querySelectorAll("#herramientas button");
  function elegir(nombre) {
    herramienta = nombre;
    for (const b of botones) b.setAttribute("aria-pressed", String(b.dataset.herramienta === nombre));
  }
  for (const boton of botones) boton.addEventListener("click", () => elegir(boton.dataset.herramienta));

  const elColor = document.getElementById("color");
  const elGrosor = document.getElementById("grosor");
  const elTexto = document.getElementById("texto");
  const elTamano = document.getElementById("tamano");
  const elMuestras = document.getElementById("muestras");
  for (const [nombre, hex] of Object.entries(COLORES)) {
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.color = nombre;
    b.title = nombre;
    b.setAttribute("aria-label", nombre);
    b.style.background = hex;
    b.addEventListener("click", () => {
      elColor.value = hex;
      marcarMuestra();
    });
    elMuestras.appendChild(b);
  }
  function marcarMuestra() {
    for (const b of elMuestras.children) b.setAttribute("aria-pressed", String(COLORES[b.dataset.color] === elColor.value));
  }
  elColor.addEventListener("input", marcarMuestra);
  marcarMuestra();

  function puedeDibujar() {
    return ws !== null && ws.readyState === WebSocket.OPEN;
  }

  function aPizarra(evento) {
    const caja = lienzo.getBoundingClientRect();
    const [x, y] = enPizarraPixel((evento.clientX - caja.left) * ppp, (evento.clientY - caja.top) * ppp);
    return [Math.round(x * 100) / 100, Math.round(y * 100) / 100];
  }

  function numero(valor, porDefecto) {
    const n = Number(valor);
    return n > 0 && n <= 20 ? Math.round(n * 100) / 100 : porDefecto;
  }

  // A named colour goes by its name, which a person with nc reads.
  function atributos(deTexto) {
    const partes = [];
    const c = elColor.value.toLowerCase();
    const nombre = Object.keys(COLORES).find((k) => COLORES[k] === c);
    if (c !== COLORES.negro) partes.push(`color=${nombre || c}`);
    if (deTexto) {
      const t = numero(elTamano.value, TAMANO);
      if (t !== TAMANO) partes.push(`tamano=${t}`);
    } else {
      const g = numero(elGrosor.value, GROSOR);
      if (g !== GROSOR) partes.push(`grosor=${g}`);
    }
    return partes;
  }

  // A label's text is text: `--` goes before it when it would otherwise
  // read as an attribute (or as the `--` itself).
  function lineaDeTexto(punto, texto) {
    const primera = palabras(texto)[0] || "";
    const prueba = {};
    const ambigua = primera === "--" || atributo(prueba, primera, true);
    return ["texto", ...punto, numerar(), ...atributos(true), ...(ambigua ? ["--"] : []), texto].join(" ");
  }

  let enCurso = null; // {forma, puntos, tocadas}

  function lineaDe(trazo, numeracion) {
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
    return [trazo.forma, ...numeros, ...atributos(false), ...(numeracion ? [numeracion] : [])].join(" ");
  }

  function dibujarBoceto() {
    ctxBoceto.setTransform(1, 0, 0, 1, 0, 0);
    ctxBoceto.clearRect(0, 0, boceto.width, boceto.height);
    if (!enCurso) return;
    if (enCurso.forma === "borrador") {
      for (const e of enCurso.tocadas) trazar(ctxBoceto, e.figura, aqui(), "rgba(255, 160, 0, 0.6)");
      return;
    }
    const leida = leerLinea(lineaDe(enCurso, null));
    if (leida.figura) trazar(ctxBoceto, leida.figura);
  }

  // Sends one line, numbered just before, and takes it here at once; the
  // server never sends a line back to its sender.
  function mandar(linea) {
    const bytes = new TextEncoder().encode(linea);
    let motivo = null;
    if (/[\r\n]/.test(linea)) motivo = T.saltoDeLinea;
    else if (bytes.length > FIGURA_MAXIMA) motivo = T.demasiado(bytes.length);
    else if (!puedeDibujar()) motivo = T.sinConexion;
    if (motivo) {
      yo.siguiente -= 1;  // its number goes to the next line, so that no gap is left
      estado.refused.push(motivo);
      nota(T.noEnviada(motivo));
      return;
    }
    nota("");
    ws.send(linea);
    estado.sent.push(linea);
    recibir(entradaDe(bytes, linea));
  }

  function borrar(lista) {
    if (lista.length) mandar(["borrar", ...lista.map(huella), numerar()].join(" "));
  }

  // Undo takes back this page's newest figure still there (this tab's,
  // across reloads), whoever drew after it.
  function deshacer() {
    for (let i = entradas.length - 1; i >= 0; i--) {
      const e = entradas[i];
      if (e.figura && !e.quitada && e.n && e.n.pagina === yo.pagina) return borrar([e]);
    }
    nota(T.nadaQueDeshacer);
  }
  document.getElementById("deshacer").addEventListener("click", deshacer);
  document.getElementById("vaciar").addEventListener("click", () => {
    if (window.confirm(T.confirmarVaciar)) mandar(`borrar todo ${numerar()}`);
  });

  // ---- the eraser: what it passes near ----

  function distanciaASegmento(px, py, ax, ay, bx, by) {
    const dx = bx - ax, dy = by - ay;
    const largo = dx * dx + dy * dy;
    const t = largo ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / largo)) : 0;
    return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
  }

  function toca(f, x, y) {
    const v = f.numeros;
    const cerca = TOLERANCIA + f.grosor / 2;
    switch (f.forma) {
      case "punto": return Math.hypot(x - v[0], y - v[1]) <= cerca + f.grosor * 1.5;
      case "linea": return distanciaASegmento(x, y, v[0], v[1], v[2], v[3]) <= cerca;
      case "circulo": return Math.abs(Math.hypot(x - v[0], y - v[1]) - Math.abs(v[2])) <= cerca;
      case "rectangulo": {
        const [a, b, c, d] = [v[0], v[1], v[0] + v[2], v[1] + v[3]];
        return [[a, b, c, b], [c, b, c, d], [c, d, a, d], [a, d, a, b]]
          .some((s) => distanciaASegmento(x, y, ...s) <= cerca);
      }
      case "trazo":
        for (let i = 0; i + 3 < v.length; i += 2) if (distanciaASegmento(x, y, v[i], v[i + 1], v[i + 2], v[i + 3]) <= cerca) return true;
        return false;
      case "texto": {
        ctx.save();
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.font = `${f.tamano * 100}px "DejaVu Sans", sans-serif`;
        const ancho = ctx.measureText(f.texto).width / 100;
        ctx.restore();
        return x >= v[0] - TOLERANCIA && x <= v[0] + ancho + TOLERANCIA &&
          y >= v[1] - f.tamano - TOLERANCIA && y <= v[1] + 0.3 * f.tamano + TOLERANCIA;
      }
    }
    return false;
  }

  // Along the eraser's path, in steps no longer than its reach.
  function borrarHacia(punto) {
    const ultimo = enCurso.puntos[enCurso.puntos.length - 1];
    const pasos = Math.max(1, Math.ceil(Math.hypot(punto[0] - ultimo[0], punto[1] - ultimo[1]) / (TOLERANCIA / 2)));
    for (let i = 1; i <= pasos; i++) {
      const x = ultimo[0] + ((punto[0] - ultimo[0]) * i) / pasos;
      const y = ultimo[1] + ((punto[1] - ultimo[1]) * i) / pasos;
      for (const e of entradas) if (e.figura && !e.quitada && !enCurso.tocadas.has(e) && toca(e.figura, x, y)) enCurso.tocadas.add(e);
    }
    enCurso.puntos.push(punto);
  }

  // ---- mouse, pen and fingers: one draws, two zoom and move ----

  const punteros = new Map();  // pointerId -> [clientX, clientY]
  let gesto = null;            // {distancia, medio} while two fingers are down
  let arrastre = null;         // [clientX, clientY] while the middle button moves the view

  function dosDedos() {
    const [a, b] = [...punteros.values()];
    return { distancia: Math.hypot(a[0] - b[0], a[1] - b[1]), medio: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] };
  }

  function cancelar() {
    enCurso = null;
    dibujarBoceto();
  }

  lienzo.addEventListener("pointerdown", (evento) => {
    punteros.set(evento.pointerId, [evento.clientX, evento.clientY]);
    lienzo.setPointerCapture(evento.pointerId);
    if (punteros.size === 2) {
      cancelar();              // the first finger was not drawing after all
      gesto = dosDedos();
      return;
    }
    if (punteros.size > 2 || gesto) return;
    if (evento.button === 1) {
      arrastre = [evento.clientX, evento.clientY];
      return;
    }
    if (!evento.isPrimary || evento.button > 0) return;
    if (!puedeDibujar()) {
      nota(T.noDibujar);
      return;
    }
    const punto = aPizarra(evento);
    if (herramienta === "texto") {
      const texto = elTexto.value;
      if (texto.trim() === "") {
        nota(T.escribePrimero);
        return;
      }
      mandar(lineaDeTexto(punto, texto));
      return;
    }
    enCurso = { forma: herramienta, puntos: [punto], tocadas: new Set() };
    if (herramienta === "borrador") borrarHacia(punto);
    dibujarBoceto();
  });

  lienzo.addEventListener("pointermove", (evento) => {
    if (!punteros.has(evento.pointerId)) return;
    punteros.set(evento.pointerId, [evento.clientX, evento.clientY]);
    if (gesto && punteros.size === 2) {
      const ahora = dosDedos();
      const caja = lienzo.getBoundingClientRect();
      ampliar(gesto.distancia > 0 ? ahora.distancia / gesto.distancia : 1,
        (ahora.medio[0] - caja.left) * ppp, (ahora.medio[1] - caja.top) * ppp);
      desplazar((ahora.medio[0] - gesto.medio[0]) * ppp, (ahora.medio[1] - gesto.medio[1]) * ppp);
      gesto = ahora;
      return;
    }
    if (arrastre) {
      desplazar((evento.clientX - arrastre[0]) * ppp, (evento.clientY - arrastre[1]) * ppp);
      arrastre = [evento.clientX, evento.clientY];
      return;
    }
    if (!enCurso || !evento.isPrimary) return;
    const eventos = evento.getCoalescedEvents ? evento.getCoalescedEvents() : [];
    for (const e of eventos.length ? eventos : [evento]) {
      const punto = aPizarra(e);
      const ultimo = enCurso.puntos[enCurso.puntos.length - 1];
      if (enCurso.forma === "borrador") borrarHacia(punto);
      else if (enCurso.forma !== "trazo") enCurso.puntos[1] = punto;
      else if (Math.hypot(punto[0] - ultimo[0], punto[1] - ultimo[1]) >= 0.05) enCurso.puntos.push(punto);
    }
    dibujarBoceto();
  });

  function soltar(evento) {
    if (!punteros.delete(evento.pointerId)) return;
    if (gesto) {
      if (punteros.size === 0) gesto = null;  // the last finger up: the next touch draws
      return;
    }
    arrastre = null;
    if (!enCurso || !evento.isPrimary) return;
    if (evento.type === "pointerup" && enCurso.forma === "borrador") borrarHacia(aPizarra(evento));
    const trazo = enCurso;
    enCurso = null;
    dibujarBoceto();
    if (evento.type !== "pointerup") return;
    if (trazo.forma === "borrador") {
      borrar([...trazo.tocadas]);
      return;
    }
    const punto = aPizarra(evento);
    if (trazo.forma !== "trazo") trazo.puntos[1] = punto;
    else trazo.puntos.push(punto);
    mandar(lineaDe(trazo, numerar()));
  }
  lienzo.addEventListener("pointerup", soltar);
  lienzo.addEventListener("pointercancel", soltar);

  lienzo.addEventListener("wheel", (evento) => {
    evento.preventDefault();
    const caja = lienzo.getBoundingClientRect();
    ampliar(Math.exp(-evento.deltaY / 500), (evento.clientX - caja.left) * ppp, (evento.clientY - caja.top) * ppp);
  }, { passive: false });

  document.getElementById("acercar").addEventListener("click", () => ampliar(1.25));
  document.getElementById("alejar").addEventListener("click", () => ampliar(0.8));
  document.getElementById("ajustar").addEventListener("click", ajustar);

  const elLateral = document.getElementById("lateral");
  const elVerLista = document.getElementById("verLista");
  elVerLista.addEventListener("click", () => {
    const abierto = elLateral.classList.toggle("abierto");
    elVerLista.setAttribute("aria-expanded", String(abierto));
  });

  // Keys: a tool each, undo, zoom; Esc drops a stroke in progress. Not
  // while typing in a field of the bar.
  const TECLAS = { t: "trazo", l: "linea", r: "rectangulo", c: "circulo", x: "texto", b: "borrador" };
  document.addEventListener("keydown", (evento) => {
    const enCampo = evento.target instanceof HTMLInputElement && evento.target.type !== "color";
    if (evento.key === "Escape") {
      if (enCurso) cancelar();
      return;
    }
    if ((evento.ctrlKey || evento.metaKey) && !evento.shiftKey && evento.key.toLowerCase() === "z") {
      if (enCampo) return;
      evento.preventDefault();
      deshacer();
      return;
    }
    if (enCampo || evento.ctrlKey || evento.metaKey || evento.altKey) return;
    const tecla = evento.key.toLowerCase();
    if (propio(TECLAS, tecla)) elegir(TECLAS[tecla]);
    else if (tecla === "+" || tecla === "=") ampliar(1.25);
    else if (tecla === "-") ampliar(0.8);
    else if (tecla === "0") ajustar();
  });

  // ---- for tests and the curious: what the page shows, read-only ----

  const lectura = Object.freeze({
    get status() { return estado.status; },
    get figures() { return figuras.length; },
    get lines() { return entradas.filter((e) => e.figura && !e.quitada).map((e) => e.linea); },
    get listed() { return estado.listed.slice(); },
    get sent() { return estado.sent.slice(); },
    get replayed() { return estado.replayed; },
    get replays() { return estado.replays; },
    get fills() { return estado.fills.map((f) => ({ ...f })); },
    get closes() { return estado.closes.map((c) => ({ ...c })); },
    get refused() { return estado.refused.slice(); },
    get pages() { return estado.pages; },
    get page() { return yo.pagina; },
    get language() { return idioma; },
    get zoom() { return vista.zoom; },
    get board() { return { width: ANCHO, height: ALTO }; },
    get drawing() { return enCurso !== null; },
    // Where a board point falls on the canvas, in its own pixels.
    canvasPoint(x, y) {
      return { x: Math.round(margenX + x * escala), y: Math.round(margenY + y * escala) };
    },
    parse(linea) {
      const leida = leerLinea(String(linea));
      return leida.figura || leida.borrado ? JSON.parse(JSON.stringify(leida.figura || leida.borrado)) : null;
    },
    fingerprint(linea) { return huellaDe(new TextEncoder().encode(String(linea))); },
    svg() { return svg(); },
    png() { return pngLienzo().toDataURL("image/png"); },
  });
  Object.defineProperty(window, "pizarra", { value: lectura, writable: false, configurable: false });

  medir();
  fondo(ctx, aqui());
  contar();
  conectar();
})();
