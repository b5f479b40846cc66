#include "common/Thread.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

#include <pthread.h>

#include "common/Sanitizers.h"

namespace {

// A thousand threads at the default 8 MiB would reserve 8 GiB of address
// space; a session needs a few KiB of stack. Sanitizers need more room.
constexpr std::size_t stackSize = sanitizedBuild ? 1024 * 1024 : 256 * 1024;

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

void Thread::start() {
    ThreadAttributes attributes;
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attributes.attr, &Thread::body, this))
        throw std::runtime_error(std::string("pthread_create: ") + std::generic_category().message(error));
}

void* Thread::body(void* self) {
    static_cast<Thread*>(self)->run();
    return nullptr;
}
