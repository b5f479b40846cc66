// The relay's thread: wakes the sessions asleep in the room once something
// is posted. The post itself is made by the thread that sends the figure
// (Sala::mandarCambios), one store whatever the number of sessions.
#pragma once

#include <string_view>

#include "common/Thread.h"
#include "relay/Sala.h"

class Controlador : public Thread {
public:
    explicit Controlador(Sala& sala) : sala(sala) {}

    // Wakes the sessions asleep if something was posted since the last
    // pass; true when something was.
    bool pasada() { return sala.despertar(); }

protected:
    void run() override;

private:
    [[noreturn]] static void detenerServidor(std::string_view descripcion);

    Sala& sala;
};
