// A worker's mailbox: how the relay wakes a session that sleeps until
// something is posted.
#pragma once

#include <atomic>

#include "common/Fd.h"
#include "common/Locks.h"
#include "common/Reloj.h"

// Holds no figure, only that one was posted and when: the session then
// reads the newest one at the end of the pause it came in. A descriptor of
// its own is readable exactly while the mailbox is raised, so that a session
// asleep on its socket also wakes for it.
class Buzon {
public:
    // Throws std::runtime_error when the system refuses the descriptor.
    Buzon();

    // The relay: something was posted at `tomada`. A mailbox already raised
    // keeps the earlier time.
    void poner(Reloj::time_point tomada) EXCLUDES(lock);
    bool hayCorreo() const { return cambiosOtrosHilos.load(); }
    // When the post that raised it came; only while hayCorreo().
    Reloj::time_point llegada() const EXCLUDES(lock);
    // Lowers it.
    void tomar() EXCLUDES(lock);
    void vaciar() { tomar(); }
    // Readable while raised.
    int aviso() const noexcept { return avisoCorreo.get(); }

    // Whether the session is on the relay's list of those to wake: the
    // session sets it, the relay clears it as it wakes the session.
    bool apuntar() noexcept { return !apuntado.exchange(true); }
    void desapuntar() noexcept { apuntado.store(false); }

private:
    // Written by the relay (poner), the worker (tomar) and the accept loop
    // (vaciar, while the worker is idle); read alone by the worker.
    std::atomic<bool> cambiosOtrosHilos{false};
    std::atomic<bool> apuntado{false};
    // Pairs the time with its flag and its descriptor's state.
    mutable Mutex lock;
    Reloj::time_point llegadaCorreo GUARDED_BY(lock);
    const Fd avisoCorreo;  // an eventfd
};
