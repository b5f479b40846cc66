// The page's words, after the browser's language: Spanish for a browser
// whose first language is Spanish, English for any other. The figure
// language's own words are the same in both.

const TEXTOS = {
  es: {
    herramienta: "Herramienta", trazo: "Trazo", linea: "Línea", rectangulo: "Rectángulo", circulo: "Círculo",
    texto: "Texto", borrador: "Borrador", deshacer: "Deshacer", vaciar: "Borrar todo", color: "Color",
    grosor: "Grosor", textoEtiqueta: "Texto", textoAyuda: "escribe y pulsa en la pizarra", tamano: "Tamaño",
    ajustar: "Ajustar", guardarImagen: "Guardar imagen", lista: "Lista", mas: "Más", cerrar: "Cerrar",
    pizarra: "La pizarra", noFiguras: "Líneas que no son figuras", herramientas: "Herramientas",
    tTrazo: "Mano alzada (T)", tLinea: "Línea (L)", tRectangulo: "Rectángulo (R)", tCirculo: "Círculo (C)",
    tTexto: "Texto (X)", tBorrador: "Borrador: borra lo que toca (B)", tDeshacer: "Deshace tu última figura (Ctrl+Z)",
    tVaciar: "Borra toda la pizarra", tAlejar: "Alejar (-)", tAcercar: "Acercar (+)",
    tAjustar: "Toda la pizarra en la ventana (0)", tGuardar: "Guardar imagen de la pizarra",
    tMas: "Más herramientas y opciones",
    connecting: "Conectando…", replaying: "Recibiendo la pizarra…", connected: "Conectado",
    disconnected: "Desconectado", reconnecting: "Reconectando…",
    sinEscritura: "el servidor no está: lo que dibujes espera",
    reintento: (s) => `Nuevo intento en ${s} s`, sinRespuesta: "sin respuesta de la pasarela",
    figuras: (n) => `${n} ${n === 1 ? "figura" : "figuras"}`, repeticion: (n) => `repetición: ${n}`,
    pendientes: (n) => `${n} ${n === 1 ? "pendiente" : "pendientes"}`,
    paginas: (n) => `${n} ${n === 1 ? "página" : "páginas"} aquí`,
    cortada: "[línea de más de 1 MiB, cortada]",
    saltoDeLinea: "la figura tiene un salto de línea, que el servidor tomaría por varias",
    demasiado: (b) => `la figura ocupa ${b} bytes, más de 1 MiB, el límite del servidor`,
    colaLlena: (n) => `hay ya ${n} figuras esperando al servidor, el máximo que la página guarda`,
    noEnviada: (m) => `No se ha enviado: ${m}.`,
    esperando: "El servidor no está: tus figuras se ven tenues y se enviarán en cuanto vuelva.",
    sinConexion: "Sin conexión con la pizarra: tus figuras se ven tenues y se enviarán en cuanto vuelva.",
    perdidas: (n) => `${n} ${n === 1 ? "figura tuya no llegó" : "figuras tuyas no llegaron"} a la pizarra.`,
    otraPestana: "Esta pestaña es copia de otra abierta: dibuja con un nombre propio.",
    escribePrimero: "Escribe primero el texto en la barra, y pulsa luego donde va.",
    nadaQueDeshacer: "No hay figuras tuyas que deshacer.", confirmarVaciar: "¿Borrar toda la pizarra para todos?",
    motivos: {},
  },
  en: {
    herramienta: "Tool", trazo: "Stroke", linea: "Line", rectangulo: "Rectangle", circulo: "Circle",
    texto: "Text", borrador: "Eraser", deshacer: "Undo", vaciar: "Clear all", color: "Colour",
    grosor: "Width", textoEtiqueta: "Text", textoAyuda: "type, then tap the board", tamano: "Size",
    ajustar: "Fit", guardarImagen: "Save image", lista: "List", mas: "More", cerrar: "Close",
    pizarra: "The board", noFiguras: "Lines that are not figures", herramientas: "Tools",
    tTrazo: "Freehand (T)", tLinea: "Line (L)", tRectangulo: "Rectangle (R)", tCirculo: "Circle (C)",
    tTexto: "Text (X)", tBorrador: "Eraser: removes what it touches (B)", tDeshacer: "Takes back your last figure (Ctrl+Z)",
    tVaciar: "Clears the whole board", tAlejar: "Zoom out (-)", tAcercar: "Zoom in (+)",
    tAjustar: "The whole board in the window (0)", tGuardar: "Save an image of the board",
    tMas: "More tools and options",
    connecting: "Connecting…", replaying: "Receiving the board…", connected: "Connected",
    disconnected: "Disconnected", reconnecting: "Reconnecting…",
    sinEscritura: "the server is away: what you draw waits",
    reintento: (s) => `Trying again in ${s} s`, sinRespuesta: "no answer from the bridge",
    figuras: (n) => `${n} ${n === 1 ? "figure" : "figures"}`, repeticion: (n) => `replay: ${n}`,
    pendientes: (n) => `${n} pending`,
    paginas: (n) => `${n} ${n === 1 ? "page" : "pages"} here`,
    cortada: "[line of more than 1 MiB, cut]",
    saltoDeLinea: "the figure holds a line break, which the server would take as several",
    demasiado: (b) => `the figure takes ${b} bytes, over 1 MiB, the server's limit`,
    colaLlena: (n) => `${n} figures are already waiting for the server, as many as the page keeps`,
    noEnviada: (m) => `Not sent: ${m}.`,
    esperando: "The server is away: your figures show faint and go as soon as it is back.",
    sinConexion: "No connection to the board: your figures show faint and go as soon as it is back.",
    perdidas: (n) => `${n} ${n === 1 ? "figure of yours did not reach" : "figures of yours did not reach"} the board.`,
    otraPestana: "This tab is a copy of another one open: it draws under a name of its own.",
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
export const idioma = String(idiomas[0]).toLowerCase().startsWith("es") ? "es" : "en";
export const T = TEXTOS[idioma];

export function traducirPagina(documento) {
  documento.documentElement.lang = idioma;
  for (const el of documento.querySelectorAll("[data-t]")) el.textContent = T[el.dataset.t];
  for (const el of documento.querySelectorAll("[data-t-title]")) el.title = T[el.dataset.tTitle];
  for (const el of documento.querySelectorAll("[data-t-aria]")) el.setAttribute("aria-label", T[el.dataset.tAria]);
  for (const el of documento.querySelectorAll("[data-t-placeholder]")) el.placeholder = T[el.dataset.tPlaceholder];
}
