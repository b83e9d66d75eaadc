/*
 * Keeps received bytes packed at the front of a vector whose size is the capacity: append grows
 * it, consume shifts the rest forward and may shrink it, and clear frees it.
 */
#include "link/ReceiveBuffer.h"

#include <algorithm>
#include <cstring>

namespace tessarin::ombrant
{

void ReceiveBuffer::append(const void* data, std::size_t size)
{
    if (size == 0)
        return;
    if (used + size > bytes.size())
    {
        // Doubling, at least 4096 and capped at limit, but never below what is needed: 6000 used
        // plus 4096 new in 8192 bytes gives max(10096, 16384) = 16384.
        const std::size_t wanted =
            std::max(used + size, std::min(limit, std::max<std::size_t>(4096, bytes.size() * 2)));
        bytes.resize(wanted);
    }
    std::memcpy(bytes.data() + used, data, size);
    used += size;
    largest = std::max(largest, bytes.size());
}

void ReceiveBuffer::consume(std::size_t count)
{
    count = std::min(count, used);
    if (count == 0)
        return;
    std::memmove(bytes.data(), bytes.data() + count, used - count);
    used -= count;
    if (bytes.size() > keptCapacity && used < bytes.size() / 4)
    {
        bytes.resize(std::max(keptCapacity, used * 2));
        bytes.shrink_to_fit();
    }
}

void ReceiveBuffer::clear()
{
    std::vector<std::uint8_t>().swap(bytes);
    used = 0;
}

} // namespace tessarin::ombrant
