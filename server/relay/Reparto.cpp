#include "relay/Reparto.h"

#include "common/Reloj.h"
#include "relay/Ultima.h"

// Posted before the look at the list, as a session lists itself before it
// looks at the posts again: one of the two sees the other.
void Reparto::publicar(Ultima& ranura) {
    recientes.mandarCambios(ranura.leerCambios(), &ranura);
    if (esperas.hayApuntados()) novedades.anunciar(Reloj::now());
}
