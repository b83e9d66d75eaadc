#include "link/DnsSdApi.h"

#if defined(__linux__)
#include "link/AvahiDnsSd.h"
#else
#include "link/BonjourDnsSd.h"
#endif
#if defined(_WIN32)
#include "link/WindowsDnsSd.h"
#endif

namespace tessarin::ombrant
{

std::unique_ptr<DnsSdApi> DnsSdApi::makeSystem()
{
    // On Linux avahi's own library: its dns_sd.h compatibility layer warns on every use and
    // gives each reference a thread of its own.
#if defined(__linux__)
    return std::make_unique<AvahiDnsSd>();
#elif defined(_WIN32)
    // Bonjour where it is installed, else Windows' own DNS-SD. Where neither is there, Bonjour's
    // backend starts nothing: no host is listed, and nothing else changes.
    if (!BonjourDnsSd::isAvailable() && WindowsDnsSd::isAvailable())
        return std::make_unique<WindowsDnsSd>();
    return std::make_unique<BonjourDnsSd>();
#else
    return std::make_unique<BonjourDnsSd>();
#endif
}
} // namespace tessarin::ombrant
