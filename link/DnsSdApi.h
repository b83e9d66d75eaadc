#pragma once

#include "link/SocketPlatform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessarin::ombrant
{

// The DNS-SD operations the link needs, behind one seam: avahi's own client library on Linux,
// dns_sd.h (Bonjour) elsewhere, and a scripted backend in tests.
//
// Single-threaded by contract: every call, and every handler, runs on the thread that calls
// wait(). Handlers are invoked from inside wait() only, and must not call back into the seam;
// they record what they were told and the caller acts after wait() returns.
class DnsSdApi
{
public:
    // Names one running operation; 0 is never a valid operation.
    using Operation = std::uint64_t;

    struct BrowseEvent
    {
        enum class Kind
        {
            added,
            removed,
            // The browse has ended for good: an error reply, or the daemon closed its connection.
            // No further events follow; the caller cancels the operation and starts a new one.
            failed,
        };
        Kind kind = Kind::added;
        std::string name;
        std::string domain; // as the reply carried it; may be empty
    };
    using BrowseHandler = std::function<void(const BrowseEvent&)>;

    // At most one call per resolve.
    struct ResolveAnswer
    {
        bool ok = false;
        std::string hostTarget;
        std::uint16_t port = 0; // host byte order
    };
    using ResolveHandler = std::function<void(const ResolveAnswer&)>;

    // One call per numeric address found ("192.0.2.1", "fe80::1%2"), in the order the daemon
    // gives them; a call with `finished` set says no more will come (it may carry no address).
    struct AddressAnswer
    {
        std::string address;
        bool finished = false;
    };
    using AddressHandler = std::function<void(const AddressAnswer&)>;

    // A descriptor of the caller's, waited on together with the DNS-SD traffic.
    struct ExtraFd
    {
        SocketHandle fd = invalidSocket;
        bool ready = false; // set by wait(): readable, hung up or in error
    };

    virtual ~DnsSdApi() = default;

    // Each returns 0 when the operation could not be started (no daemon, bad arguments).
    virtual Operation browse(const std::string& serviceType, BrowseHandler handler) = 0;
    virtual Operation resolve(const std::string& name, const std::string& serviceType,
                              const std::string& domain, ResolveHandler handler) = 0;
    // IPv4 and IPv6 addresses of a host name from a resolve, looked up over DNS-SD so that the
    // lookup can be abandoned (the system resolver cannot, and blocks for seconds on .local).
    virtual Operation lookupAddresses(const std::string& hostName, AddressHandler handler) = 0;
    // Ends an operation; its handler is not called again. Unknown or 0 is ignored.
    virtual void cancel(Operation operation) = 0;

    // Waits up to timeoutMs for DNS-SD replies or for one of `extra` to become ready, then
    // delivers every reply that has arrived. Returns early as soon as anything is ready.
    virtual void wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount) = 0;

    // A new instance of the platform's backend. The discovery service makes one on its own
    // thread, the one that then waits on it.
    static std::unique_ptr<DnsSdApi> makeSystem();
};
} // namespace tessarin::ombrant
