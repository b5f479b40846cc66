// The board in the browser: draws the figure language the pizarra server
// carries, and sends what its user draws, through pizarra-web's WebSocket.
// Figure text is data: it reaches the page only through canvas fillText and
// textContent, never as markup.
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
  const NUMERO = /^[-+]?(?:\d+(?:\.\d*)?|\.\d+)$/;
  const HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

  // ---- the figure language ----

  function color(valor) {
    if (Object.prototype.hasOwnProperty.call(COLORES, valor)) return COLORES[valor];
    return HEX.test(valor) ? valor : null;
  }

  // key=value: color (a name or #rgb/#rrggbb), grosor and, for labels,
  // tamano (positive numbers). False when it is not one of them.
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
    const medida = clave === (deTexto ? "tamano" : "grosor");
    if (!medida || !NUMERO.test(valor)) return false;
    const n = Number(valor);
    if (!(n > 0 && n <= 20)) return false;
    figura[clave] = n;
    return true;
  }

  const ARIDAD = { punto: 2, linea: 4, rectangulo: 4, circulo: 3 };

  // The figure a line describes, or null when it is not of the language.
  function leerFigura(linea) {
    const cabeza = /^\s*(\S+)/.exec(linea);
    if (!cabeza) return null;
    const forma = FORMAS[cabeza[1]];
    if (!forma || !Object.prototype.hasOwnProperty.call(FORMAS, cabeza[1])) return null;
    let resto = linea.slice(cabeza[0].length);
    const figura = { forma, color: COLORES.negro, grosor: GROSOR, tamano: TAMANO, numeros: [] };
    if (forma === "texto") return leerTexto(figura, resto);
    const tokens = resto.split(/\s+/).filter((t) => t !== "");
    let atributos = false;
    for (const token of tokens) {
      if (NUMERO.test(token) && !atributos) {
        figura.numeros.push(Number(token));
      } else if (atributo(figura, token, false)) {
        atributos = true;
      } else {
        return null;
      }
    }
    const n = figura.numeros.length;
    if (forma === "trazo") {
      if (n < 4 || n % 2 !== 0) return null;
    } else if (n !== ARIDAD[forma]) {
      return null;
    }
    if (figura.numeros.some((v) => !Number.isFinite(v))) return null;
    return figura;
  }

  // texto x y [color=..] [tamano=..] the label, which runs to the end.
  function leerTexto(figura, resto) {
    let m = /^\s+(\S+)\s+(\S+)/.exec(resto);
    if (!m || !NUMERO.test(m[1]) || !NUMERO.test(m[2])) return null;
    figura.numeros = [Number(m[1]), Number(m[2])];
    resto = resto.slice(m[0].length);
    while ((m = /^\s+(\S+)/.exec(resto)) && atributo(figura, m[1], true)) resto = resto.slice(m[0].length);
    figura.texto = resto.replace(/^\s+/, "");
    return figura.texto === "" ? null : figura;
  }

  // ---- drawing ----

  const lienzo = document.getElementById("pizarra");
  const boceto = document.getElementById("boceto");
  const ctx = lienzo.getContext("2d");
  const ctxBoceto = boceto.getContext("2d");
  let escala = 1, margenX = 0, margenY = 0, ppp = 1;

  // The board in the middle of the window, as large as it fits, keeping its
  // shape; the bands left over are the letterbox.
  function medir() {
    ppp = window.devicePixelRatio || 1;
    const ancho = Math.max(1, Math.round(lienzo.clientWidth * ppp));
    const alto = Math.max(1, Math.round(lienzo.clientHeight * ppp));
    for (const c of [lienzo, boceto]) {
      c.width = ancho;
      c.height = alto;
    }
    escala = Math.min(ancho / ANCHO, alto / ALTO);
    margenX = (ancho - ANCHO * escala) / 2;
    margenY = (alto - ALTO * escala) / 2;
  }

  function enPizarra(c) {
    c.setTransform(escala, 0, 0, escala, margenX, margenY);
    c.lineCap = "round";
    c.lineJoin = "round";
  }

  function fondo() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = "#c8ccd0";
    ctx.fillRect(0, 0, lienzo.width, lienzo.height);
    enPizarra(ctx);
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, ANCHO, ALTO);
  }

  function trazar(c, f) {
    enPizarra(c);
    c.save();
    c.beginPath();
    c.rect(0, 0, ANCHO, ALTO);
    c.clip();
    c.strokeStyle = f.color;
    c.fillStyle = f.color;
    c.lineWidth = f.grosor;
    const v = f.numeros;
    c.beginPath();
    switch (f.forma) {
      case "punto":
        c.arc(v[0], v[1], f.grosor * 1.5, 0, 2 * Math.PI);
        c.fill();
        break;
      case "linea":
        c.moveTo(v[0], v[1]);
        c.lineTo(v[2], v[3]);
        c.stroke();
        break;
      case "rectangulo":
        c.rect(v[0], v[1], v[2], v[3]);
        c.stroke();
        break;
      case "circulo":
        c.arc(v[0], v[1], Math.abs(v[2]), 0, 2 * Math.PI);
        c.stroke();
        break;
      case "trazo":
        c.moveTo(v[0], v[1]);
        for (let i = 2; i < v.length; i += 2) c.lineTo(v[i], v[i + 1]);
        c.stroke();
        break;
      case "texto":
        // In pixels, so that small letters keep their shape at any scale.
        c.setTransform(1, 0, 0, 1, 0, 0);
        c.font = `${f.tamano * escala}px "DejaVu Sans", sans-serif`;
        c.textBaseline = "alphabetic";
        c.fillText(f.texto, margenX + v[0] * escala, margenY + v[1] * escala);
        break;
    }
    c.restore();
  }

  let pendienteDeRedibujo = false;
  function redibujar() {
    pendienteDeRedibujo = false;
    medir();
    fondo();
    for (const f of figuras) trazar(ctx, f);
    if (enCurso) dibujarBoceto();
  }
  function pedirRedibujo() {
    if (pendienteDeRedibujo) return;
    pendienteDeRedibujo = true;
    requestAnimationFrame(redibujar);
  }
  new ResizeObserver(pedirRedibujo).observe(lienzo);

  // ---- what the page shows ----

  const estado = {
    status: "disconnected",   // connecting, replaying, connected, disconnected, reconnecting
    lines: [],                // figure lines drawn, in order
    listed: [],               // lines that are not figures, and cut lines, as listed
    sent: [],                 // figures this page sent
    replayed: 0,              // lines of the last replay
    replays: 0,               // replays started
    closes: [],               // {code, reason} of each WebSocket close
    refused: [],              // why figures of this page were not sent
  };
  let figuras = [];
  const elEstado = document.getElementById("estado");
  const elCuenta = document.getElementById("cuenta");
  const elLista = document.getElementById("lista");
  const elCuentaLista = document.getElementById("cuentaLista");
  const elNota = document.getElementById("nota");

  const NOMBRES = {
    connecting: ["conectando", "Conectando…"],
    replaying: ["reproduciendo", "Recibiendo la pizarra…"],
    connected: ["conectado", "Conectado"],
    disconnected: ["desconectado", "Desconectado"],
    reconnecting: ["reconectando", "Reconectando…"],
  };

  function ponerEstado(nuevo, detalle) {
    estado.status = nuevo;
    const [clave, texto] = NOMBRES[nuevo];
    elEstado.dataset.estado = clave;
    elEstado.textContent = detalle ? `${texto} ${detalle}` : texto;
    lienzo.style.cursor = puedeDibujar() ? "crosshair" : "not-allowed";
  }

  function contar() {
    const n = figuras.length;
    const replay = estado.status === "replaying" ? ` (repetición: ${estado.replayed})` : "";
    elCuenta.textContent = `${n} ${n === 1 ? "figura" : "figuras"}${replay}`;
  }

  function nota(texto) {
    elNota.textContent = texto;
  }

  function listar(texto, cortada) {
    estado.listed.push(texto);
    const li = document.createElement("li");
    li.textContent = texto;
    if (cortada) li.className = "cortada";
    elLista.appendChild(li);
    while (elLista.childElementCount > LISTA_MAXIMA) elLista.firstElementChild.remove();
    elCuentaLista.textContent = `(${estado.listed.length})`;
  }

  function vaciar() {
    figuras = [];
    estado.lines = [];
    estado.listed = [];
    estado.replayed = 0;
    elLista.replaceChildren();
    elCuentaLista.textContent = "";
    fondo();
    contar();
  }

  // A line of the board: drawn, or listed beside the drawing.
  function recibirLinea(linea) {
    const figura = leerFigura(linea);
    if (figura) {
      figuras.push(figura);
      estado.lines.push(linea);
      trazar(ctx, figura);
    } else {
      listar(linea, false);
    }
    contar();
  }

  // ---- the connection ----

  const decodificador = new TextDecoder("utf-8"); // invalid bytes become U+FFFD
  let ws = null;
  let intentos = 0;
  let reintento = null;
  let silencio = null;
  let porVaciar = false;     // the old drawing stays until the new replay starts
  let siguienteCortada = false;

  function direccion() {
    const url = new URL("ws", location.href);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    url.search = "";
    url.hash = "";
    return url.href;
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
      ponerEstado("replaying");
      esperarSilencio();
    };
    socket.onmessage = (evento) => {
      if (ws !== socket) return;
      if (porVaciar) {
        porVaciar = false;
        vaciar();
      }
      if (estado.status === "replaying" && typeof evento.data !== "string") {
        estado.replayed += 1;
        esperarSilencio();
      }
      if (typeof evento.data === "string") {
        // The bridge's one notice: the next message is the start of a line
        // of more than 1 MiB, the rest of which it dropped.
        if (evento.data === "cortada") siguienteCortada = true;
        return;
      }
      const linea = decodificador.decode(evento.data);
      if (siguienteCortada) {
        siguienteCortada = false;
        listar(`[línea de más de 1 MiB, cortada] ${linea.slice(0, CABEZA_VISIBLE)}…`, true);
        contar();
        return;
      }
      recibirLinea(linea);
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
      const motivo = evento.reason ? `: ${evento.reason}` : evento.code === 1006 ? ": sin respuesta de la pasarela" : "";
      ponerEstado("disconnected", `${motivo}. Nuevo intento en ${(espera / 1000).toFixed(1)} s`);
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

  // ---- drawing with mouse, pen or finger ----

  let herramienta = "trazo";
  for (const boton of document.querySelectorAll("#herramientas button")) {
    boton.addEventListener("click", () => {
      herramienta = boton.dataset.herramienta;
      for (const otro of document.querySelectorAll("#herramientas button"))
        otro.setAttribute("aria-pressed", String(otro === boton));
    });
  }
  const elColor = document.getElementById("color");
  const elGrosor = document.getElementById("grosor");
  const elTexto = document.getElementById("texto");
  const elTamano = document.getElementById("tamano");

  function puedeDibujar() {
    return ws !== null && ws.readyState === WebSocket.OPEN;
  }

  function aPizarra(evento) {
    const caja = lienzo.getBoundingClientRect();
    const x = ((evento.clientX - caja.left) * ppp - margenX) / escala;
    const y = ((evento.clientY - caja.top) * ppp - margenY) / escala;
    return [Math.round(x * 100) / 100, Math.round(y * 100) / 100];
  }

  function numero(valor, porDefecto) {
    const n = Number(valor);
    return n > 0 && n <= 20 ? Math.round(n * 100) / 100 : porDefecto;
  }

  function atributos(deTexto) {
    const partes = [];
    const c = elColor.value.toLowerCase();
    if (c !== COLORES.negro) partes.push(`color=${c}`);
    if (deTexto) {
      const t = numero(elTamano.value, TAMANO);
      if (t !== TAMANO) partes.push(`tamano=${t}`);
    } else {
      const g = numero(elGrosor.value, GROSOR);
      if (g !== GROSOR) partes.push(`grosor=${g}`);
    }
    return partes;
  }

  let enCurso = null; // {forma, puntos}

  function lineaDe(trazo) {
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
    return [trazo.forma, ...numeros, ...atributos(false)].join(" ");
  }

  function dibujarBoceto() {
    ctxBoceto.setTransform(1, 0, 0, 1, 0, 0);
    ctxBoceto.clearRect(0, 0, boceto.width, boceto.height);
    if (!enCurso) return;
    const figura = leerFigura(lineaDe(enCurso));
    if (figura) trazar(ctxBoceto, figura);
  }

  // Sends one figure line and draws it here at once; the server never sends
  // a figure back to its sender.
  function mandar(linea) {
    const bytes = new TextEncoder().encode(linea).length;
    let motivo = null;
    if (/[\r\n]/.test(linea)) motivo = "la figura tiene un salto de línea, que el servidor tomaría por varias";
    else if (bytes > FIGURA_MAXIMA) motivo = `la figura ocupa ${bytes} bytes, más de 1 MiB, el límite del servidor`;
    else if (!puedeDibujar()) motivo = "no hay conexión con la pizarra";
    if (motivo) {
      estado.refused.push(motivo);
      nota(`No se ha enviado: ${motivo}.`);
      return;
    }
    nota("");
    ws.send(linea);
    estado.sent.push(linea);
    recibirLinea(linea);
  }

  lienzo.addEventListener("pointerdown", (evento) => {
    if (!evento.isPrimary || evento.button > 0) return;
    if (!puedeDibujar()) {
      nota("No se puede dibujar sin conexión con la pizarra.");
      return;
    }
    const punto = aPizarra(evento);
    if (herramienta === "texto") {
      const texto = elTexto.value;
      if (texto.trim() === "") {
        nota("Escribe primero el texto en la barra, y pulsa luego donde va.");
        return;
      }
      mandar(["texto", ...punto, ...atributos(true), texto].join(" "));
      return;
    }
    lienzo.setPointerCapture(evento.pointerId);
    enCurso = { forma: herramienta, puntos: [punto] };
    dibujarBoceto();
  });

  lienzo.addEventListener("pointermove", (evento) => {
    if (!enCurso || !evento.isPrimary) return;
    const eventos = evento.getCoalescedEvents ? evento.getCoalescedEvents() : [evento];
    for (const e of eventos.length ? eventos : [evento]) {
      const punto = aPizarra(e);
      const ultimo = enCurso.puntos[enCurso.puntos.length - 1];
      if (enCurso.forma !== "trazo") {
        enCurso.puntos[1] = punto;
      } else if (Math.hypot(punto[0] - ultimo[0], punto[1] - ultimo[1]) >= 0.05) {
        enCurso.puntos.push(punto);
      }
    }
    dibujarBoceto();
  });

  function acabar(evento) {
    if (!enCurso || !evento.isPrimary) return;
    if (evento.type === "pointerup") {
      const punto = aPizarra(evento);
      if (enCurso.forma !== "trazo") enCurso.puntos[1] = punto;
      else enCurso.puntos.push(punto);
    }
    const trazo = enCurso;
    enCurso = null;
    dibujarBoceto();
    if (evento.type === "pointerup") mandar(lineaDe(trazo));
  }
  lienzo.addEventListener("pointerup", acabar);
  lienzo.addEventListener("pointercancel", acabar);

  // ---- for tests and the curious: what the page shows, read-only ----

  const vista = Object.freeze({
    get status() { return estado.status; },
    get figures() { return figuras.length; },
    get lines() { return estado.lines.slice(); },
    get listed() { return estado.listed.slice(); },
    get sent() { return estado.sent.slice(); },
    get replayed() { return estado.replayed; },
    get replays() { return estado.replays; },
    get closes() { return estado.closes.map((c) => ({ ...c })); },
    get refused() { return estado.refused.slice(); },
    get board() { return { width: ANCHO, height: ALTO }; },
    // Where a board point falls on the canvas, in its own pixels.
    canvasPoint(x, y) {
      return { x: Math.round(margenX + x * escala), y: Math.round(margenY + y * escala) };
    },
    parse(linea) {
      const f = leerFigura(String(linea));
      return f && JSON.parse(JSON.stringify(f));
    },
  });
  Object.defineProperty(window, "pizarra", { value: vista, writable: false, configurable: false });

  medir();
  fondo();
  contar();
  conectar();
})();
