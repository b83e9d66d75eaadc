#pragma once

#include <cstddef>

namespace tessarin::ombrant
{

// Counts heap allocations made by the calling thread while a scope is open: every call into the
// C allocator (malloc, calloc, realloc, the aligned forms), which operator new reaches too, so C
// libraries are counted alongside C++ code. Other threads are not counted.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    std::size_t count() const;

private:
    std::size_t start;
};
} // namespace tessarin::ombrant
