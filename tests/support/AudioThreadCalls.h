#pragma once

#include "support/AllocationCounter.h"

#include <cstdint>

namespace tessarin::ombrant
{

// Counts, on the calling thread while a scope is open, the calls a real-time audio callback must
// not make: heap allocation (through AllocationCounter), mutex locks, and calls that can block.
// The test binary interposes the C library's functions, so calls from a loaded plug-in bundle
// are counted as well as the binary's own. Not built with the sanitizers, which interpose the
// same functions.
class AudioThreadCalls
{
public:
    struct Counts
    {
        std::uint64_t allocations = 0; // malloc, calloc, realloc, aligned allocation
        std::uint64_t mutexLocks = 0;  // pthread_mutex_lock and trylock
        std::uint64_t writes = 0;      // write(): the only blocking-capable call allowed (a wake)
        std::uint64_t blocking = 0;    // waits, sleeps, polls, reads, sends, receives
    };

    AudioThreadCalls();
    ~AudioThreadCalls();
    Counts counts() const;

    AudioThreadCalls(const AudioThreadCalls&) = delete;
    AudioThreadCalls& operator=(const AudioThreadCalls&) = delete;

private:
    AllocationCounter allocations;
    Counts start;
};
} // namespace tessarin::ombrant
