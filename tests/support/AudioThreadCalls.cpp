/*
 * Defines libc and pthread functions under their own names so calls from this process land here
 * first. Each forwards to the next definition found through dlsym and, on a thread with an
 * AudioThreadCalls open, counts the call as a mutex lock, a write or a blocking call. counts()
 * reports totals since construction, with allocations taken from an AllocationCounter member.
 */
#include "support/AudioThreadCalls.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

using tessarin::ombrant::AudioThreadCalls;

namespace
{
// Per thread, so calls made by other threads while a scope is open leave these totals alone.
thread_local bool counting = false;
thread_local AudioThreadCalls::Counts totals;

// The real function behind an interposed one, looked up on first use. No function-local static:
// its guard could itself lock and come back here.
template <typename Function> Function next(std::atomic<void*>& slot, const char* name)
{
    // Two threads racing on first use both look up and store the same address, so no lock is
    // needed.
    void* found = slot.load(std::memory_order_acquire);
    if (found == nullptr)
    {
        // RTLD_NEXT finds the definition after this one in lookup order, so the call does not loop
        // back here.
        found = ::dlsym(RTLD_NEXT, name);
        slot.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function>(found);
}

// Takes a pointer to a Counts field so every wrapper names its own category; nothing is counted
// outside a scope.
void count(std::uint64_t AudioThreadCalls::Counts::*field)
{
    if (counting)
        ++(totals.*field);
}
} // namespace

namespace tessarin::ombrant
{
// The snapshot makes counts() relative to this moment, not to the thread's lifetime.
AudioThreadCalls::AudioThreadCalls() : start(totals)
{
    counting = true;
}

// Allocations are AllocationCounter's to count; it interposes the allocator already.

AudioThreadCalls::~AudioThreadCalls()
{
    counting = false;
}

AudioThreadCalls::Counts AudioThreadCalls::counts() const
{
    // Each field is the total minus the snapshot; allocations come from the AllocationCounter
    // opened with this object.
    return {allocations.count(), totals.mutexLocks - start.mutexLocks, totals.writes - start.writes,
            totals.blocking - start.blocking};
}
} // namespace tessarin::ombrant

extern "C"
{
    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        // A constant-initialized atomic needs no guard, unlike a static set from the dlsym result.
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(pthread_mutex_t*)>(slot, "pthread_mutex_lock");
        // Counted before the real call, so a lock that then waits still shows.
        count(&AudioThreadCalls::Counts::mutexLocks);
        return real(mutex);
    }

    int pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(pthread_mutex_t*)>(slot, "pthread_mutex_trylock");
        // A trylock is counted as a mutex lock even though it never waits.
        count(&AudioThreadCalls::Counts::mutexLocks);
        return real(mutex);
    }

    ssize_t write(int fd, const void* data, size_t size)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<ssize_t (*)(int, const void*, size_t)>(slot, "write");
        // write has its own count, apart from send and the blocking calls.
        count(&AudioThreadCalls::Counts::writes);
        return real(fd, data, size);
    }

    ssize_t read(int fd, void* data, size_t size)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<ssize_t (*)(int, void*, size_t)>(slot, "read");
        // read is counted as blocking regardless of the descriptor's mode.
        count(&AudioThreadCalls::Counts::blocking);
        return real(fd, data, size);
    }

    int poll(struct pollfd* fds, nfds_t n, int timeout)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(struct pollfd*, nfds_t, int)>(slot, "poll");
        count(&AudioThreadCalls::Counts::blocking);
        return real(fds, n, timeout);
    }

    int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real =
            next<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>(slot, "select");
        count(&AudioThreadCalls::Counts::blocking);
        return real(n, r, w, e, timeout);
    }

    ssize_t send(int fd, const void* data, size_t size, int flags)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<ssize_t (*)(int, const void*, size_t, int)>(slot, "send");
        // send is counted as blocking, not as a write.
        count(&AudioThreadCalls::Counts::blocking);
        return real(fd, data, size, flags);
    }

    ssize_t recv(int fd, void* data, size_t size, int flags)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<ssize_t (*)(int, void*, size_t, int)>(slot, "recv");
        count(&AudioThreadCalls::Counts::blocking);
        return real(fd, data, size, flags);
    }

    int nanosleep(const struct timespec* wanted, struct timespec* left)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real =
            next<int (*)(const struct timespec*, struct timespec*)>(slot, "nanosleep");
        // Sleeps of any length count as blocking.
        count(&AudioThreadCalls::Counts::blocking);
        return real(wanted, left);
    }

    int usleep(useconds_t microseconds)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(useconds_t)>(slot, "usleep");
        count(&AudioThreadCalls::Counts::blocking);
        return real(microseconds);
    }

    int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real =
            next<int (*)(pthread_cond_t*, pthread_mutex_t*)>(slot, "pthread_cond_wait");
        // Condition waits, timed or not, count as blocking.
        count(&AudioThreadCalls::Counts::blocking);
        return real(condition, mutex);
    }

    int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                               const struct timespec* until)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
            slot, "pthread_cond_timedwait");
        count(&AudioThreadCalls::Counts::blocking);
        return real(condition, mutex, until);
    }

    int sem_wait(sem_t* semaphore)
    {
        static std::atomic<void*> slot{nullptr};
        const auto real = next<int (*)(sem_t*)>(slot, "sem_wait");
        // Semaphore waits count as blocking.
        count(&AudioThreadCalls::Counts::blocking);
        return real(semaphore);
    }
}
