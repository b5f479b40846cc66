// The relay's room: every figure posted, the sessions asleep until one is,
// and their waking.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/Figura.h"
#include "common/Fd.h"
#include "common/Locks.h"
#include "common/Clock.h"
#include "relay/Pausa.h"

// A post is one store here, whatever the number of sessions: the newest
// figure posted and, since its own sender must not get it, the newest from
// any other sender, each with its post's number. A session keeps the number
// it has looked at, so that it is given only what was posted after it
// became busy and after its last look, and nothing twice. A session that
// keeps receiving looks at each of its pause ends by itself; one that finds
// nothing new sleeps, and the relay's thread wakes it after the next post:
// the relay's work is in proportion to the sessions it wakes, not to the
// pool.
class Sala {
public:
    // A sender's and a receiver's place in the room: each worker has one,
    // and the follower of a board in Redis one for the other servers'
    // figures. No session is given a figure posted from its own place.
    class Puesto {
    public:
        // Throws std::runtime_error when the system refuses the mailbox.
        explicit Puesto(Clock::duration periodo);

        // The session's rhythm; the room reads it to wake first those whose
        // pauses end first.
        Pausa pausa;
        // When to look at the posts: the end of the pause in which the post
        // that raised the mailbox came; none while the mailbox is lowered.
        std::optional<Clock::time_point> correoHasta() const EXCLUDES(lock);
        // Readable while the mailbox is raised, so that a session asleep on
        // its socket also wakes for it.
        int aviso() const noexcept { return buzon.get(); }

    private:
        friend class Sala;
        void poner(Clock::time_point tomada) EXCLUDES(lock);
        void vaciar() EXCLUDES(lock);

        // Raised by the relay's thread, lowered by the session's and by the
        // hand-over; read alone by the session.
        std::atomic<bool> cambiosOtrosHilos{false};
        // On the list of those to wake; changed under the room's lock.
        std::atomic<bool> apuntado{false};
        // Pairs the time with its flag and its descriptor's state.
        mutable Mutex lock;
        Clock::time_point llegada GUARDED_BY(lock);
        Figura stringCambios GUARDED_BY(lock);  // the newest figure posted from here
        const Fd buzon;                         // an eventfd
        // The last post looked at: set by the hand-over while the worker is
        // idle, then only the session's thread.
        std::uint64_t visto = 0;
    };

    // The hand-over, while the worker is idle: what was posted before is not
    // this client's; what is posted from now on wakes the session, also
    // while it greets and replays.
    void entrar(Puesto& puesto) EXCLUDES(lock);
    // The session's end: it receives nothing more.
    void salir(Puesto& puesto);

    // The sending thread: posts `figura`, the newest of `remitente`'s. An
    // older figure than the newest one (by the board's order) is kept only
    // as the newest from another sender, or not at all.
    void mandarCambios(Puesto& remitente, Figura figura) EXCLUDES(lock);
    // The newest figure from another sender posted since the session's last
    // look, which lowers its mailbox.
    Figura tomar(Puesto& puesto) EXCLUDES(lock);
    // The session found nothing new: it is woken after the next post. True
    // when something was posted since its last look, which it then looks at
    // by itself at its next pause end.
    bool dormir(Puesto& puesto) EXCLUDES(lock);

    // The newest figure posted from `puesto`, until its session ends.
    static Figura leerCambios(const Puesto& puesto) EXCLUDES(puesto.lock);
    // The number of the last post.
    std::uint64_t numero() const noexcept { return posts.load(); }

    // The relay's thread: wakes the sessions asleep if something was posted
    // since the last call; true when something was.
    bool despertar() EXCLUDES(lock);
    // The relay's thread: returns once something is posted while sessions
    // sleep, at once if it was since despertar() last looked.
    void esperar() const noexcept { novedades.wait(vistas); }

private:
    struct Reciente {
        Figura figura;
        const Puesto* remitente = nullptr;
        std::uint64_t numero = 0;  // of its post, from 1
    };
    struct Dormido {
        Puesto* puesto;
        Clock::time_point entrega;
    };
    bool guardar(Reciente nueva) REQUIRES(lock);
    void apuntar(Puesto& puesto) REQUIRES(lock);

    mutable Mutex lock;
    Reciente primera GUARDED_BY(lock);  // the newest posted
    Reciente segunda GUARDED_BY(lock);  // the newest from another sender than primera's
    // Written under the lock, read alone by the hand-over.
    std::atomic<std::uint64_t> posts{0};
    std::vector<Dormido> apuntados GUARDED_BY(lock);
    // The first post since the relay last woke anyone, while sessions sleep.
    std::optional<Clock::time_point> novedad GUARDED_BY(lock);
    // Raised by each post made while sessions sleep, waited on by the relay.
    std::atomic<std::uint32_t> novedades{0};
    // Only the relay's thread: the count it last saw, and those it wakes,
    // kept between posts.
    std::uint32_t vistas = 0;
    std::vector<Dormido> despiertos;
};
