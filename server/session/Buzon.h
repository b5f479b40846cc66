// A worker's mailbox: the newest figure the relay posted to it.
#pragma once

#include <atomic>

#include "common/Fd.h"
#include "board/Figura.h"
#include "common/Locks.h"
#include "common/Reloj.h"

// One slot, not a queue: a newer figure replaces one not yet delivered,
// newer by the order in which the board stored them. A
// descriptor of its own is readable exactly while the slot is full, so
// that a session asleep on its socket also wakes for its mail.
class Buzon {
public:
    // Throws std::runtime_error when the system refuses the descriptor.
    Buzon();

    // `tomada`: when the relay took the figure from its sender, so that the
    // session delivers it at the end of the pause it came in.
    void poner(Figura figura, Reloj::time_point tomada);
    bool hayCorreo() const { return cambiosOtrosHilos.load(); }
    // When the relay took the figure now waiting; only while hayCorreo().
    Reloj::time_point llegada() const;
    // Takes the figure out and leaves the slot empty.
    Figura tomar();
    void vaciar() { tomar(); }
    // Readable while the slot is full.
    int aviso() const noexcept { return avisoCorreo.get(); }

private:
    // Written by the relay (poner), the worker (tomar) and the accept loop
    // (vaciar, while the worker is idle); read alone by the worker.
    std::atomic<bool> cambiosOtrosHilos{false};
    // Pairs the figure with its flag and its descriptor's state.
    mutable Mutex lock;
    Figura stringOtrosHilos GUARDED_BY(lock);
    Reloj::time_point llegadaCorreo GUARDED_BY(lock);
    const Fd avisoCorreo;  // an eventfd
};
