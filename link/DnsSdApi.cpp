#include "link/DnsSdApi.h"

#if defined(__linux__)
#include "link/AvahiDnsSd.h"
#else
#include "link/BonjourDnsSd.h"
#endif

namespace tessarin::ombrant
{

std::unique_ptr<DnsSdApi> DnsSdApi::makeSystem()
{
    // On Linux avahi's own library: its dns_sd.h compatibility layer warns on every use and
    // gives each reference a thread of its own.
#if defined(__linux__)
    return std::make_unique<AvahiDnsSd>();
#else
    return std::make_unique<BonjourDnsSd>();
#endif
}
} // namespace tessarin::ombrant
