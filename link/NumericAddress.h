#pragma once

#include <string>

namespace tessarin::ombrant
{

// True for an IPv4 or IPv6 address ("192.0.2.1", "::1", "fe80::1%2"): a host that needs no
// lookup. A scope with nothing after the '%' is no address.
bool isNumericAddress(const std::string& host);
} // namespace tessarin::ombrant
