#include "relay/Novedades.h"

void Novedades::anunciar(Ultima& ranura) {
    {
        const Guard guard(lock);
        llenas.push_back(&ranura);
    }
    cuenta.fetch_add(1);
    cuenta.notify_one();
}

void Novedades::tomar(std::vector<Ultima*>& ranuras) {
    ranuras.clear();
    const Guard guard(lock);
    ranuras.swap(llenas);
}
