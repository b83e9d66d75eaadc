#pragma once

#if defined(__linux__)

#include <functional>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// A network namespace joined to this one by a veth pair, made with iproute2 and removed again,
// for faults of a real path: a cable pulled at the far end, an address whose packets are
// dropped. Only the pair's own addresses are used: an IPv4 /30 out of 10.231.0.0/16 and an IPv6
// /64 out of a unique local prefix, picked so that no address of this machine is in them.
class NetNamespace
{
public:
    // Empty when this process can make one; otherwise why not (not root, no `ip`).
    static std::string unavailableReason();

    // Throws std::runtime_error, having removed what it made, when a step fails.
    NetNamespace();
    ~NetNamespace();

    const std::string& name() const { return nsName; }
    // The namespace's end of the pair.
    const std::string& insideIpv4() const { return inside4; }
    const std::string& insideIpv6() const { return inside6; }
    // This namespace's end.
    const std::string& outsideIpv4() const { return outside4; }

    // The namespace's end of the pair set up or down. Down, nothing crosses, and from this side
    // the far end has simply gone quiet.
    void setInsideLinkUp(bool up);
    // Whatever the namespace would send from this address of its own is dropped, so that a
    // connect to it goes unanswered, as to a filtered address.
    void blackHole(const std::string& insideAddress);

    // Runs fn on a thread that has entered the namespace, and waits for it: sockets made there
    // belong to the namespace. An exception from fn is thrown here.
    void runInside(const std::function<void()>& fn);

    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

private:
    void insideIp(std::vector<std::string> args);
    void remove() noexcept;

    std::string nsName, outsideLink, insideLink;
    std::string inside4, outside4, inside6, outside6;
    bool blackHoleTables[2] = {false, false}; // IPv4, IPv6
};

} // namespace tessarin::ombrant

#endif
