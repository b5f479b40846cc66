// Common base of the server's threads, the stream board's follower and
// listener of failovers among them: run() is the thread body.
#pragma once

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread() = default;

    // Starts run() on a new detached thread; nothing joins the server's
    // threads, so the object must outlive it. Throws std::runtime_error.
    void start();

protected:
    virtual void run() = 0;

private:
    static void* body(void* self);
};
