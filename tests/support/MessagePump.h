#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace tessarin::ombrant
{

// The tests' main thread is the message thread: these run its loop while they wait, so that
// notifications posted by worker threads are delivered.
inline void pumpMessages(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        pumpMessages(5);
    }
    return true;
}
} // namespace tessarin::ombrant
