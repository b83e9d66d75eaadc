#include "link/NumericAddress.h"

#include "link/SocketPlatform.h"

namespace tessarin::ombrant
{

// Tries IPv4 first, then IPv6 with any '%' scope suffix cut off before inet_pton; an empty scope
// is refused.
bool isNumericAddress(const std::string& host)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return true;
    const auto scope = host.find('%');
    if (scope != std::string::npos && scope + 1 == host.size())
        return false;
    in6_addr v6{};
    // With no '%' in the string, substr(0, npos) keeps all of it.
    return ::inet_pton(AF_INET6, host.substr(0, scope).c_str(), &v6) == 1;
}
} // namespace tessarin::ombrant
