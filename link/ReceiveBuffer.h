#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarin::ombrant
{

// Bytes received from the host and not yet cut into frames. Grows geometrically, so a frame of
// several MiB arriving in 4 KiB reads is not copied over and over, and gives memory back once
// such a frame has been handled.
class ReceiveBuffer
{
public:
    // Never more than the largest legal frame plus one read.
    static constexpr std::size_t limit = 4 + 0x800000 + 4096;
    static constexpr std::size_t keptCapacity = 65536;

    void append(const void* data, std::size_t size);
    // Drops the first `count` bytes (the frames handled so far).
    void consume(std::size_t count);
    // Empties the buffer and frees its memory.
    void clear();

    const std::uint8_t* data() const noexcept { return bytes.data(); }
    std::size_t size() const noexcept { return used; }
    std::size_t capacity() const noexcept { return bytes.size(); }
    // The largest capacity reached, for tests.
    std::size_t highWater() const noexcept { return largest; }

private:
    std::vector<std::uint8_t> bytes; // its size is the capacity; the first `used` are data
    std::size_t used = 0;
    std::size_t largest = 0;
};

} // namespace tessarin::ombrant
