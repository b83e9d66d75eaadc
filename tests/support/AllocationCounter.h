#pragma once

#include <cstddef>

// Counts heap allocations made by the calling thread while a scope is open. The test binary
// replaces the global operator new for this; other threads are not counted.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    std::size_t count() const;

private:
    std::size_t start;
};
