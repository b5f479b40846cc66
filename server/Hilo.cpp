#include "Hilo.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include <pthread.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

// A thousand threads at the default 8 MiB would reserve 8 GiB of address
// space; a session needs a few KiB of stack. Sanitizers need more room.
#ifdef SANITIZED_BUILD
constexpr std::size_t stackSize = 1024 * 1024;
#else
constexpr std::size_t stackSize = 256 * 1024;
#endif

struct ThreadAttributes {
    pthread_attr_t attr;
    ThreadAttributes() {
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackSize);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attr); }
};

}  // namespace

void Hilo::start() {
    ThreadAttributes attributes;
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attributes.attr, &Hilo::body, this))
        throw std::runtime_error(std::string("pthread_create: ") + std::strerror(error));
}

void* Hilo::body(void* self) {
    static_cast<Hilo*>(self)->run();
    return nullptr;
}
