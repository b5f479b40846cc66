// A mutex and its guards that clang's thread-safety analysis can check:
// libstdc++'s std::mutex and std::lock_guard carry no capability
// attributes. With g++ the attributes expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PIZARRA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PIZARRA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PIZARRA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PIZARRA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PIZARRA_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) PIZARRA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PIZARRA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PIZARRA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PIZARRA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PIZARRA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

private:
    friend class WaitGuard;
    std::mutex mutex;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY Guard {
public:
    explicit Guard(Mutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() RELEASE() { mutex.unlock(); }

private:
    Mutex& mutex;
};

// Holds the mutex for its scope, and lends it to a condition variable's
// wait, which gives it back before returning. Predicates are written as
// loops around the wait, so that the analysis sees the guarded reads.
class SCOPED_CAPABILITY WaitGuard {
public:
    explicit WaitGuard(Mutex& mutex) ACQUIRE(mutex) : held(mutex.mutex) {}
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    ~WaitGuard() RELEASE() = default;

    std::unique_lock<std::mutex>& forWaiting() noexcept { return held; }

private:
    std::unique_lock<std::mutex> held;
};
