#pragma once

namespace tessarin::ombrant
{

// A time bound that is itself the behaviour under test ("gone within a second") is stretched by
// this much in a sanitizer build, where every thread runs 5 to 15 times slower. Waits for a
// condition need none of it: they take generous deadlines everywhere.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double timingHeadroom = 4.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr double timingHeadroom = 4.0;
#else
constexpr double timingHeadroom = 1.0;
#endif
#else
constexpr double timingHeadroom = 1.0;
#endif
} // namespace tessarin::ombrant
