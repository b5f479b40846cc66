// A painter's thread: draws the tiles of the board it is sent, one job at a
// time, and sends each tile back as a bitmap. The page's thread keeps
// reading the board and the person's hand meanwhile.

import { pintarTrabajo } from "./dibujo.js";

const estilos = [];  // [colour, width], as the page numbers them
let lienzo = null;

self.onmessage = ({ data: trabajo }) => {
  for (const [indice, estilo] of trabajo.estilosNuevos) estilos[indice] = estilo;
  if (!lienzo || lienzo.width !== trabajo.ancho || lienzo.height !== trabajo.alto)
    lienzo = new OffscreenCanvas(trabajo.ancho, trabajo.alto);
  pintarTrabajo(lienzo.getContext("2d"), trabajo, estilos);
  const bitmap = lienzo.transferToImageBitmap();
  // The job's buffer goes back to be used again.
  const buffer = trabajo.numeros.buffer;
  self.postMessage({ id: trabajo.id, bitmap, buffer }, [bitmap, buffer]);
};
