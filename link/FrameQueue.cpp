#include "link/FrameQueue.h"

namespace tessarin::ombrant
{

FrameQueue::FrameQueue()
{
    // Room for a full queue plus the arrival that evicts, so the audio thread never reallocates.
    frames.reserve(maxQueuedFrames + 1);
    spareStorage.reserve(2 * maxQueuedFrames + spareStorageTarget + 2);
    while (spareStorage.size() < spareStorageTarget)
    {
        spareStorage.emplace_back();
        spareStorage.back().reserve(payloadCapacity);
    }
}

void FrameQueue::push(OpusQueuedFrame&& frame)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.size() >= maxQueuedFrames)
    {
        // The oldest frame is never sent; its storage goes back to the pool instead of being
        // freed on this thread.
        auto evicted = std::move(frames.front().payload);
        frames.erase(frames.begin());
        if (spareStorage.size() < spareStorage.capacity())
            spareStorage.push_back(std::move(evicted));
    }
    frames.push_back(std::move(frame));

    frame.payload.clear();
    if (!spareStorage.empty())
    {
        frame.payload = std::move(spareStorage.back());
        spareStorage.pop_back();
        frame.payload.clear();
    }
}

bool FrameQueue::takeSpareStorage(std::vector<std::uint8_t>& storage)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (spareStorage.empty())
        return false;
    storage.swap(spareStorage.back());
    spareStorage.pop_back();
    storage.clear();
    return true;
}

void FrameQueue::drain(std::vector<OpusQueuedFrame>& into)
{
    into.clear();
    std::lock_guard<std::mutex> lock(mutex);
    frames.swap(into);
}

void FrameQueue::recycle(std::vector<OpusQueuedFrame>& sent)
{
    std::vector<std::vector<std::uint8_t>> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& frame : sent)
            if (frame.payload.capacity() >= payloadCapacity &&
                spareStorage.size() < spareStorage.capacity())
                spareStorage.push_back(std::move(frame.payload));
        if (spareStorage.size() < spareStorageTarget)
            fresh.resize(spareStorageTarget - spareStorage.size());
    }
    sent.clear();
    if (fresh.empty())
        return;
    for (auto& storage : fresh)
        storage.reserve(payloadCapacity);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& storage : fresh)
        if (spareStorage.size() < spareStorage.capacity())
            spareStorage.push_back(std::move(storage));
}

std::size_t FrameQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
}

} // namespace tessarin::ombrant
