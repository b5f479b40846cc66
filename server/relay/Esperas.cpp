#include "relay/Esperas.h"

#include <algorithm>

#include "session/Buzon.h"
#include "session/Pausa.h"

void Esperas::apuntar(Buzon& buzon, const Pausa& pausa) {
    if (!buzon.apuntar()) return;
    const Guard guard(lock);
    apuntados.push_back({&buzon, &pausa, {}});
    cuantos.store(apuntados.size());
}

// Raising a thousand mailboxes takes some milliseconds: those whose
// clients' pauses end first are raised first, so that none is raised
// after its pause has ended.
void Esperas::despertar(Reloj::time_point tomada) {
    despiertos.clear();
    {
        const Guard guard(lock);
        despiertos.swap(apuntados);
        cuantos.store(0);
    }
    if (despiertos.empty()) return;
    for (Esperando& esperando : despiertos) esperando.entrega = esperando.pausa->finTras(tomada);
    std::sort(despiertos.begin(), despiertos.end(),
              [](const Esperando& a, const Esperando& b) { return a.entrega < b.entrega; });
    for (const Esperando& esperando : despiertos) {
        esperando.buzon->desapuntar();
        esperando.buzon->poner(tomada);
    }
}
